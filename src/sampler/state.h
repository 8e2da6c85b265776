// The sampler's arguments and its one state struct, shared by every step.
#ifndef KORVELIN_STATE_H
#define KORVELIN_STATE_H

#include "numeric/numeric.h"
#include <Rinternals.h>
#include <cstddef>
#include <vector>

// A coefficient design seen transposed, one row of N per coefficient: that is
// the order of R's own column-major storage, so the view reads the argument
// in place. The designs are by far the largest inputs; a copy would double
// the memory of a large fit, and the argument outlives the call.
struct DesignView {
  const double* data = nullptr;
  int rows = 0, cols = 0;
};

// The 42 arguments of a call, converted.
struct ModelArgs {
  int nUnits = 0, nObs = 0, nComponents = 0, nFixed = 0, effectDim = 0;
  ColumnVector unitSizes, response, fixedFit, centringFit, penalizedFit,
      effectFit;
  DesignView fixedDesignT, penalizedDesignT;
  Matrix effectDesign;
  int nPenalized = 0;
  Matrix penaltyMatrix;
  int burnin = 0, nKeep = 0, thin = 1, printEvery = 1;
  double errorShape = 0, errorRate = 0, fixedVarShape = 0, fixedVarRate = 0,
         fixedMeanPriorMean = 0, fixedMeanPriorVar = 0;
  int penaltyRankDeficiency = 0;
  double penalizedVarShape = 0, penalizedVarRate = 0, effectVarShape = 0,
         effectVarRate = 0, baseVarShape = 0, baseVarRate = 0,
         baseMeanPriorMean = 0, baseMeanPriorVar = 0, alpha = 0;
  int alphaMode = 1;
  double alphaShape = 0, alphaRate = 0;
  ColumnVector alphaGrid, alphaGridProb;
  double errorVar = 0;
};

// The non-zeros of a design by observation: spline bases have a few per row,
// and their products then cost the non-zeros instead of N p. Adding the
// skipped zeros changes no finite sum, so both forms give the same numbers.
struct SparseDesign {
  bool used = false;
  std::vector<int> start;     // N + 1 offsets into index and value
  std::vector<int> index;     // coefficient of each non-zero
  std::vector<double> value;
};

// A further grouping factor's random effects: u_k ~ N(0, D_f) for each of
// its levels, q_f columns of design, read in place from the caller's R
// objects. Its covariance has the same priors as the mixture's D.
struct FactorOptions {
  int levels = 0, q = 0;
  const int* index = nullptr;       // N, each row's level, 1-based
  const double* design = nullptr;   // N x q, column-major
  bool halfT = false, full = false;
  double dof = 2.0, shape = 1.0;     // half-t degrees of freedom; IG shape
  const double* scales = nullptr;   // q half-t scales
  const double* rates = nullptr;    // q inverse-gamma rates
};
const int maxFactors = 16;

// The map of a draw to the data's scale, as the R interface reads it: the
// fixed coefficients beta = fixedScale' b + fixedShift (nF x nF, column-
// major), the effects and locations of dimension r as x scale[r] + shift[r],
// less beta' fixedCross in dimension lendColumn (1-based; 0 for none). Null
// pointers: scale 1, shift 0, the identity.
struct DrawMap {
  const double* fixedScale = nullptr;
  const double* fixedShift = nullptr;
  const double* fixedCross = nullptr;
  const double* scale = nullptr;
  const double* shift = nullptr;
  int lendColumn = 0;
};

// How a run differs from the plain sampler.
struct RunOptions {
  // Draw the base distribution from the component locations, not from the
  // units' means.
  bool baseFromComponents = false;
  // After every sweep, draw a fresh response from the model given the state
  // (the successive-conditional simulator of a joint-distribution test).
  bool redrawResponse = false;
  // Append the mixture to every kept draw: the K weights, then the q x K
  // component locations dimension by dimension. With the effect variances
  // that defines the random-effects distribution of the draw.
  bool recordMixture = false;
  // Leave the units' means out of every kept draw: each is the location of
  // the unit's component, which the labels and the recorded mixture give.
  bool omitUnitMeans = false;
  // Called between sweeps every `progressEvery` iterations with the
  // iteration number, when not null (an R function of the caller's, alive
  // for the run).
  SEXP progress = nullptr;
  int progressEvery = 0;
  // Prior hyperparameters per fixed coefficient (nFixed each) and per effect
  // dimension (effectDim each), in place of the one scalar argument that
  // serves them all; null keeps the scalar. They point into the caller's R
  // vectors, which outlive the run, so the options stay plain data.
  const double* fixedMeanPriorMeans = nullptr;
  const double* fixedMeanPriorVars = nullptr;
  const double* fixedVarRates = nullptr;
  const double* effectVarRates = nullptr;
  const double* baseVarRates = nullptr;
  const double* baseMeanPriorMeans = nullptr;
  const double* baseMeanPriorVars = nullptr;
  // Mixture moves of the default sampler of the R interface, each off in the
  // plain sampler: alpha drawn given the labels with the fractions
  // integrated out (then the fractions given alpha), label-switching moves
  // and split-merge moves after the allocation.
  bool alphaGivenLabels = false;
  bool labelSwaps = false;
  bool splitMerge = false;
  // Draw the labels with the unit effects integrated out, right before the
  // effects are drawn given them.
  bool integratedLabels = false;
  // After the allocation, each label drawn given the others' with the
  // locations and the fractions integrated out, the locations then drawn
  // again given the labels.
  bool collapsedLabels = false;
  // After the split-merge moves, splits and merges of a component around a
  // proposed location (satelliteMerge), which reach small components.
  bool satelliteMoves = false;
  // The labels of the first iteration (n, 1-based), or null for every unit
  // in component 1.
  const int* startLabels = nullptr;
  // Where the mixture starts, or null for the plain sampler's start: every
  // unit's mean and every component's location at startLocation, with
  // effect variances startEffectVar and the base distribution's mean and
  // variance startBaseMean, startBaseVar (effectDim each, into the
  // caller's R vectors). The coefficients start from the fits passed in.
  const double* startLocation = nullptr;
  const double* startEffectVar = nullptr;
  const double* startBaseMean = nullptr;
  const double* startBaseVar = nullptr;
  // With both of the above: each component's own location (q x K, a
  // component per column) and weight, every unit's mean its component's.
  const double* startLocations = nullptr;
  const double* startWeights = nullptr;
  // Draw the fixed coefficients with every unit's effects integrated out,
  // the effects then given them as usual: one draw of both together, which
  // crosses the direction along which a column shared with the units'
  // designs (a between-unit covariate) trades off against their effects.
  // Needs uncentred effects; the log link's steps have no such form.
  bool integratedFixed = false;
  // Move each occupied component's location with its units' effects.
  bool translateComponents = false;
  // Each further factor's effects drawn jointly with a translation of the
  // mixture's level, the translation first with the effects integrated
  // out; a mixture without an intercept column keeps the plain draw.
  bool collapsedFactors = false;
  // A factor's intercepts translated against those of the factor its
  // levels nest in, level by level of that one.
  bool translateFactors = false;
  // Scale each dimension's deviations from the locations with its variance.
  bool scaleEffects = false;
  // Fixed columns that lie, unit by unit, in or near the span of the unit's
  // effect design: column shiftColumns[c] (1-based) is Z_i g_i plus a
  // residual r on the rows of unit i, with g read from shiftLoadings + c q n
  // in the layout of the unit effects. Along each such direction the
  // coefficient and the unit effects trade off while the fit moves only by
  // r, which the blocked updates cross only slowly; a draw along it after
  // the unit effects fixes that.
  int nShift = 0;
  const int* shiftColumns = nullptr;
  const double* shiftLoadings = nullptr;
  // Threads of the parallel loops. R's generators run on thread 0 alone,
  // in the stream's order, while the others compute, and every sum keeps
  // its serial order, so the draws are the same for every count.
  int threads = 1;

  // R's normal kind is "Inversion" (the R interface tells): the unit
  // effects' normals then come from their uniforms, drawn in order, and
  // their quantiles, computed in parallel; the same normals as norm_rand().
  bool normalInversion = false;
  // Iterations between two passes over the rows that form the residual
  // and the blocks' projections afresh; in between, cross products carry
  // every change. Any value gives the same draws up to rounding.
  int residualEvery = 64;
  // The moves beyond the blocked sweep on a schedule by iteration number:
  // the label swaps, alpha given the labels, the collapsed labels,
  // split-merge, the shifts and the translations in the iterations that are
  // multiples of movesEvery; the scales of the deviations with their
  // variances, which buy the variances' mixing, in those of scaleEvery; the
  // rest is the blocked sweep. Each kernel leaves the
  // posterior alone, so any fixed schedule does too; on a small model a
  // blocked sweep costs a few microseconds and the moves' fixed costs would
  // dominate it.
  int movesEvery = 1;
  int scaleEvery = 1;

  // The effects' covariance prior. Off: each variance d_l ~ IG(effectVarShape,
  // effectVarRates[l]). On: each sd is half-t with effectSdDf degrees of
  // freedom and scale effectSdScales[l], as the scale mixture d_l | a_l ~
  // IG(nu / 2, nu / a_l), a_l ~ IG(1 / 2, 1 / A_l^2).
  bool halfT = false;
  const double* effectSdScales = nullptr;
  double effectSdDf = 2.0;
  // A full q x q covariance D within the components, with the hierarchical
  // inverse-Wishart of Huang and Wand: D | a ~ IW(nu + q - 1, 2 nu diag(1 /
  // a)), each a_l as above, so that every sd is half-t and, for nu = 2,
  // every correlation uniform. Needs halfT; each kept draw then ends with
  // D's q (q - 1) / 2 covariances above the diagonal, column by column.
  bool fullCovariance = false;
  // Further grouping factors, each a block of normal effects drawn level by
  // level given the rest, its covariance after; each kept draw then ends
  // with, per factor, its variances, its covariances (full D_f) and its
  // effects dimension by dimension.
  int nFactors = 0;
  FactorOptions factors[maxFactors];

  // A run that goes on from where another left off: the chain's state as
  // a named list (stateFields), read in place and restored before the
  // first sweep, which is then an iteration like any other; and the
  // iteration after which the run stops (0: thin * nKeep + burnin), which
  // lets a run end and start anywhere, burn-in included.
  SEXP startState = nullptr;
  int lastIteration = 0;
  // Hand the chain's state at the end back with the draws.
  bool returnState = false;

  // Record only what the R interface's fit keeps (needs omitUnitMeans and
  // recordMixture): of the unit effects only those of the units in
  // keptUnits (nKept, 1-based, ascending), dimension by dimension; the
  // labels not in the draws but in the result's attribute "labels", one
  // byte each when K <= 255 (integers otherwise); and every unit's effects
  // summed over the kept draws on the data's scale (drawMeans, the map in
  // `sums`) into the attribute "effectSums", starting from sumStart (q x n,
  // or null for zeros). Every unit's draws would take q n doubles a draw.
  bool compactRecord = false;
  int nKept = 0;
  const int* keptUnits = nullptr;
  const double* sumStart = nullptr;
  DrawMap sums;
  // The labels' column names (n), or null: set as the matrix is made, they
  // cost no copy of it later.
  SEXP unitNames = nullptr;

  // Binary outcomes under the probit link: `outcomes` holds each row's 0 or
  // 1 (N, into the caller's R vector), the response is the latent normal,
  // drawn at the start of every iteration, and the error variance stays 1.
  // `latentOffset` (N, or null for none) is a part of the link's predictor
  // outside the model: the outcome is 1 when response plus offset is
  // positive.
  bool probit = false;
  const int* outcomes = nullptr;
  const double* latentOffset = nullptr;
  // Binary outcomes under the logit link, in `outcomes` and `latentOffset`
  // as for the probit: each iteration starts with Polya-Gamma weights
  // omega_j given the predictor, and the blocks then see the normal model
  // of response (y_j - 1/2) / omega_j and precision omega_j, its rows scaled
  // by sqrt(omega_j) so that the error variance is 1.
  bool logit = false;
  // Counts under the negative binomial of mean exp(eta_j) and size r, with
  // `logit` on as well: psi_j = eta_j - log r is the logit of a binomial
  // likelihood with y_j + r "trials", so the weights are omega_j ~ PG(y_j
  // + r, psi_j), the response (y_j - r) / 2 / omega_j and the link's offset
  // latentOffset - log r. r is drawn first given the predictor, the weights
  // integrated out, under a gamma(sizeShape, sizeRate) prior; each kept draw
  // then ends with it.
  bool negbin = false;
  const double* counts = nullptr;
  double sizeShape = 0.01, sizeRate = 0.01, sizeStart = 1.0;
  // Counts under the log link: `counts` holds each row's count (N, whole
  // numbers >= 0, into the caller's R vector) and `latentOffset` the
  // offset, as for the binary links. The penalized and the fixed
  // coefficients and each unit's effects are then Metropolis-Hastings steps
  // whose proposals are their normal conditionals under the working (IWLS)
  // model; the unit effects are not centred, and the error variance stays
  // 1.
  bool poisson = false;
};

// A further factor's state: its levels' rows, Z'Z per level, effects (q x
// levels), fit (N) and covariance.
struct FactorState {
  std::vector<int> start, rows;
  std::vector<double> cross, effects, fit, cov, covInv, aux, var;
  // Its column that is one constant on every row, and that constant (-1
  // and 0 when it has none).
  int interceptColumn = -1;
  double interceptValue = 0.0;
  // When the factor nests in the mixture's units (each level within one
  // unit) or the units in it: per group (a unit, or a level) its levels and
  // its units, as offsets into members (groups + 1 each).
  int nesting = 0;  // 0 crossed, 1 levels in units, 2 units in levels
  std::vector<int> groupLevels, levelMembers, groupUnits, unitMembers;
  // The design in the levels' row order (q per row), so that a level's
  // sums read it in sequence; per level the precision's factor (q x q), the
  // mean, the draw and whether the factor exists, so that the levels are
  // solved on every thread around normals drawn in level order.
  std::vector<double> levelDesign, levelFactors, levelMeans, levelDraws;
  std::vector<char> levelOk;
  // The joint draw with the mixture's level: per level Z_k'1 and P_k^-1
  // Z_k'1 (q each) and its two terms of the level's marginal (2).
  std::vector<double> levelOnes, levelGain, levelTerms;
  // The translation's change of the intercept column's effects, b t,
  // carried to the fit in the pass that forms the blocks' response.
  double shiftScale = 0.0, shift = 0.0;
  // Another factor whose levels each hold whole levels of this one (-1 if
  // none), and per level of it the levels of this one it holds.
  int parent = -1;
  std::vector<int> parentStart, parentMembers;
  // Per level, the nested translations' change of its intercept, which the
  // fit takes in the pass that forms the blocks' response (L, or empty).
  std::vector<double> levelShift;
  bool levelShiftPending = false;
};

struct SamplerState {
  ModelArgs a;
  RunOptions options;

  // Sizes: N observations, n units, q effect dimensions, K components.
  int N = 0, n = 0, q = 0, K = 0;

  // Constants of the run.
  Matrix fixedCross, penalizedCross;  // X'X and Z'Z
  SparseDesign fixedSparse, penalizedSparse;
  ColumnVector fixedMeanPriorMeans, fixedMeanPriorVars, fixedVarRates;
  ColumnVector baseMeanPriorMeans, baseMeanPriorVars, baseVarRates;
  ColumnVector effectVarRates;
  ColumnVector componentGrid;
  int nIterations = 0;
  std::vector<int> unitStart, unitSize;  // rows of each unit
  std::vector<double> shiftCross;        // nShift x q: sum_i g_il^2
  std::vector<double> shiftCrossFull;    // nShift x q x q: sum_i g_i g_i' (full D)
  // nShift: r'r for r = X_j - Z_i g_i on each unit's rows, the part of the
  // column outside the units' spans; 0 for a column that lies in them.
  std::vector<double> shiftOutside;
  std::vector<double> unitCross;         // Z_i'Z_i, q x q per unit
  // Cross products that carry a block's change of coefficients to the
  // projections of the blocks after it: X'Z (nFixed x nPenalized), and per
  // unit Z_i'Z_pen,i (q x nPenalized) and Z_i'X_i (q x nFixed).
  std::vector<double> fixedPenalizedCross, unitPenalizedCross, unitFixedCross;
  // sum_i X_i'Z_i (nFixed x q) and sum_i Z_pen,i'Z_i (nPenalized x q): the
  // centring fit Z a seen by the coefficients.
  std::vector<double> fixedEffectCross, penalizedEffectCross;
  // X' and X_pen' centringFit, when the centring fit is a constant offset.
  std::vector<double> fixedCentring, penalizedCentring;
  // Z_i' centringFit on unit i (n x q), when the centring fit is a constant
  // offset that is not zero; else empty.
  std::vector<double> unitCentring;
  // Whether the centring fit is Z times the effects' average, formed in
  // every iteration (penalized block and unit effects both on).
  bool centringLive = false;
  // Whether the residual pass writes the four fit vectors (only the
  // response redraw reads them). Otherwise they hold the fits passed in,
  // and those the blocks replace are freed after the first iteration.
  bool keepFits = false;
  // The residual pass's pieces: rows of whole units, chunkRow and chunkUnit
  // the first row and unit of each (nChunks + 1), so that its sums never
  // depend on the thread count.
  std::vector<int> chunkRow, chunkUnit;
  int maxChunkRows = 0;

  // Chain quantities.
  double errorVar = 0, errorPrecision = 0;
  ColumnVector fixedFit, centringFit, penalizedFit, effectFit;
  ColumnVector betaFixed, fixedMean, fixedVar;
  ColumnVector betaPenalized;
  double penalizedVar = 1.0;
  Matrix unitEffects, unitMeans;  // q x n
  ColumnVector effectAverage, effectVar, baseMean, baseVar;
  // With a full covariance: D and D^-1 (q x q, row-major; effectVar holds
  // D's diagonal), and the half-t auxiliaries a_l of either prior (q).
  std::vector<double> effectCov, effectCovInv, effectAux;
  Matrix componentLocations;  // q x K
  ColumnVector labels, componentCounts, stickFractions, weights;
  // Projections on the designs, X_pen'v, X'v and per unit Z_i'v_i (n x q):
  // in the first iteration, while a block still holds the fit passed in,
  // of each block's working response (v = y - fixedFit - effectFit, y -
  // penalizedFit - effectFit, y - fixedFit - penalizedFit), formed afresh
  // after every draw; after it, of the full residual e, carried forward
  // through the cross products by every change and formed afresh by the
  // residual pass every few iterations. residualSquares is e'e, alike.
  std::vector<double> penalizedProj, fixedProj, unitProj;
  double residualSquares = 0;
  double changeSize = 0;  // sizes of the terms added to it since the pass
  bool fixedFromArg = false, penalizedFromArg = false, effectsFromArg = false;
  // Changes of the units' fits Z_i d_i (n x q) not yet carried to the
  // coefficients' projections, which the next block that reads them takes.
  std::vector<double> unitChange;
  bool unitChangePending = false;
  // The coefficient blocks' last changes not yet carried to the units'
  // projections: the unit effects' step carries them piece by piece while
  // it reads the pieces' cross products anyway, and every other reader
  // first carries them to all units (settleUnitProjections).
  std::vector<double> pendingPenalized, pendingFixed;
  bool penalizedPending = false, fixedPending = false;
  // The effects' change carried to the coefficients' projections piece by
  // piece of the pipeline, nFixed + nPenalized per piece, then its change
  // of e'e and the size of its terms; summed in piece order.
  std::vector<double> pieceFlush;
  // 1 - stickFractions, drawn directly so that it stays accurate when a
  // fraction lies within rounding of 1.
  ColumnVector stickComplements;
  double alpha = 0;

  // Further factors: their states, the response without their fits (the
  // blocks see y minus them in a.response), and the residual per row that
  // the residual pass writes for their step (N each, else empty).
  std::vector<FactorState> factors;
  std::vector<double> baseResponse, rowResidual;
  // The unit effects' column that is one constant on every row, and that
  // constant, for the factors' translations (-1 and 0 when none).
  int interceptColumn = -1;
  double interceptValue = 0.0;

  // Under the probit link: each row's outcome (a copy, which a
  // joint-distribution run redraws) and the latent step's uniforms (N each).
  std::vector<unsigned char> outcome;
  std::vector<double> latentUniforms;
  // Under the logit link: the rows' scales sqrt(omega_j) and predictors
  // (N each), the designs as the blocks see them, scaled (fixed and
  // penalized transposed, as the arguments), with the designs as given
  // (the effects' a copy; the others stay the caller's) and the given
  // non-zeros of sparse ones.
  std::vector<double> rowScale, logitPredictor;
  std::vector<double> scaledFixed, scaledPenalized, givenEffects;
  DesignView givenFixed, givenPenalized;
  SparseDesign givenFixedSparse, givenPenalizedSparse;
  // The further factors' designs under the logit link, given and scaled
  // (N x q_f each, one after another; the factors' options point at the
  // scaled ones).
  std::vector<double> givenFactors, scaledFactors;
  // Under the negative binomial: the size r (the counts are in `counts`
  // below).
  double size = 1.0;

  // Under the log link: the counts (a copy, which a joint-distribution run
  // redraws; the negative binomial's too), the predictor's fixed, effects
  // and penalized parts, the predictor, a proposal's part and predictor, a
  // proposal's Newton step's part and predictor, the working weights and
  // responses, the further factors' summed fits (N each), the steps'
  // systems (2 p^2 + 8 p, p the larger block), and the proposals tried and
  // accepted by the fixed step, the units' steps and the penalized step.
  std::vector<double> counts, countFixed, countEffects, countPenalized, countEta, countTry,
      countTryEta, countStep, countStepEta, countWeight, countWork, countScratch, countFactors;
  long long countTried[3] = {0, 0, 0}, countAccepted[3] = {0, 0, 0};
  // The log acceptance ratio of the penalized count step's last proposal,
  // which the tests compare with one formed in R.
  double lastLogRatio = 0.0;

  // Run counters.
  int iteration = 1, thinCounter = 1, keepRow = 1;

  // Result: the R matrix's column-major storage, nKeep x width.
  double* result = nullptr;
  int width = 0;
  // The kept row whose unit effects the collapsed scan's threads may write
  // while they wait for its largest range (0: none this iteration), and the
  // row they did write, which recordDraw then leaves alone.
  int effectsEarlyRow = 0, effectsWrittenRow = 0;
  // With compactRecord: the labels' matrix (nKeep x n, bytes or integers,
  // column-major) and the running sums (q x n, dimension by dimension), in
  // the result's attributes; per draw the fixed coefficients and the means
  // of G on the data's scale (nF + q).
  unsigned char* labelBytes = nullptr;
  int* labelInts = nullptr;
  double* effectSums = nullptr;
  std::vector<double> drawScratch;

  // Scratch, sized once so that no iteration allocates.
  std::vector<double> resid;  // N, for the first projections, then freed
  std::vector<double> oldCoef;                // p: coefficients before a draw
  std::vector<double> effectsBefore;          // q x n: effects before a draw
  // The residual pass: per thread four rows of maxChunkRows, per chunk its
  // partial sums (nFixed + nPenalized + 1).
  std::vector<double> chunkScratch, chunkSums;
  // The effects' changes: per chunk of units the two sums, per thread a
  // unit's change (q).
  std::vector<double> effectChunkSums, effectChangeScratch;
  std::vector<double> prec, rhs, mean, draw;  // p x p and p
  std::vector<double> effectPrec;             // q: 1 / effectVar
  // With a full covariance: the effects and the locations whitened by D's
  // Cholesky factor for the allocation's distances (q x n and q x K), and
  // q x q scratch for the factor and the covariance draw.
  std::vector<double> whiteEffects, whiteLocations, covScratch;
  // The diagonal basis of the moves that integrate the locations out: T,
  // T^-1 and Lambda with a q-vector (2 q^2 + 2 q), and the state it maps
  // (effects, locations, mapped locations, three q-vectors).
  std::vector<double> basisMaps, basisSaved;
  std::vector<double> logWeights, locT, sums, invVar2;
  // K per thread, each thread's row a whole number of cache lines apart, so
  // that no two threads write to the same line.
  std::vector<double> logProb;
  int logProbStride = 0;
  std::vector<double> uniforms;  // n: the allocation's, drawn in unit order
  // The label counts' per thread, K each, probStride(K) apart.
  std::vector<double> labelCounts;
  std::vector<int> unitPieces;
  // A batch of units' factorised precisions (q x q) and solved means (q),
  // and whether each factorisation succeeded.
  int unitBatch = 1;
  std::vector<double> unitFactors, unitSolves;
  std::vector<char> unitOk;
  std::vector<double> gridScratch;
  // The mixture moves': each label's old component and new place (K), the
  // units of a split or merge and their sides (n), the sides' sums and two
  // more effect vectors (4 q),
  // the closed form's constants (3 q), count terms (n + 1) and lgamma(1 + c)
  // (n + 1).
  std::vector<int> holder, place, members;
  std::vector<unsigned char> side;
  // The parallel restricted scans': the sides drawn from the last ones (n)
  // and per piece of members a count and two sums (2 q + 2 each).
  std::vector<unsigned char> sideNext;
  std::vector<double> scanPieces;
  std::vector<double> sideSums, closedScratch, countTerms;
  // The located splits and merges': each component's effect sums (K q), then
  // theta, mu and four more vectors (6 q), a partner's joined sum (q) and
  // scores (K).
  std::vector<double> satelliteScratch;
  std::vector<double> translateCross, translateLinear;  // K q q and K q
  std::vector<int> translateMembers;                    // K
  // The translation's sums by stream (q q + q of K each, probStride(K)
  // apart), and the moves' terms of the sum of squares per unit (2 n).
  std::vector<double> translateStreams, unitTerms;
  // The collapsed labels' per-component predictives, with and without one
  // member, and prior probabilities per current component (4 K q + 4 K +
  // 7 q + K^2, or + K for a large K); each prior's last component and
  // version (2 K).
  std::vector<double> collapsedScratch;
  std::vector<int> collapsedIndex;
  // The scan within ranges of components: per thread rangedStride(q, K) of
  // scratch, per range its units and the units after it (2 (K + 1)), its
  // first component, its units' offset and a fill counter, each component's
  // range (4 (K + 1)), and the units' new labels in the order of their
  // ranges (n).
  std::vector<double> rangedScratch, rangedTotals;
  std::vector<int> rangedIndex, rangedLabels;
  // Per piece of kRangedPiece units, its units in each range, then where
  // they go (rangedPieceStride(K) each).
  std::vector<int> rangedPieces;

  // Parallel draws around the serial stream: a batch's inversion arguments
  // (q per unit) and which units take them in parallel.
  std::vector<double> normalArguments;
  std::vector<char> unitParallel;
  // The integrated allocation's, per thread: a factor, two q-vectors and a
  // failure flag.
  std::vector<double> integratedScratch;

  // The fixed coefficients with the effects integrated out: per chunk of
  // units its sums (jointFixedSums each), their total, and per thread
  // jointStride doubles of a unit's factor and solves.
  std::vector<double> jointSums, jointTotal, jointScratch;
  size_t jointStride = 0;

  // The serial stream alongside the threads' work: per piece of unitPiece
  // units of a batch of unit effects, whether its systems are solved.
  std::vector<int> pieceSolved;
};

// Units of a piece of the unit effects' pipeline: the work a thread takes
// at once, a few microseconds, and the step by which the draws in order
// hand on to the threads.
const int unitPiece = 256;

// Holds R's random-number state while alive and hands it back on every way
// out, exceptions included.
struct HeldRNG {
  HeldRNG();
  ~HeldRNG();
  HeldRNG(const HeldRNG&) = delete;
  HeldRNG& operator=(const HeldRNG&) = delete;
};

// Doubles between two threads' rows of K: K rounded up to whole 64-byte
// cache lines, plus one line.
inline int probStride(int K) { return (K + 7) / 8 * 8 + 8; }

// Number of columns of the result for the given sizes (64-bit, unchecked),
// the units' means included unless `unitMeans` is false.
long long resultWidth(int nFixed, int nPenalized, int effectDim, int nUnits,
                      bool unitMeans = true);
// Columns the recorded mixture adds to each draw.
long long mixtureWidth(int effectDim, int nComponents);
// Columns a full covariance adds to each draw: q (q - 1) / 2.
long long covarianceWidth(int effectDim);
// D^-1 and its diagonal from the covariance in `effectCov`; false when D is
// not positive definite.
bool invertCovariance(SamplerState& s);

void initState(SamplerState& s);
// The chain's state as a list: the R objects allocated to the sizes of the
// checked arguments (outside any C++ frame; may raise R errors), the check
// of a given one against them, filling one after the run, and the restore
// after initState.
SEXP allocState(const SEXP* args, const RunOptions& o);
void checkState(SEXP state, const SEXP* args, const RunOptions& o);
void saveState(const SamplerState& s, SEXP state);
void restoreState(SamplerState& s);
// The last iteration run of a checked state.
int stateIteration(SEXP state);
// Draws kept in iterations 1 to `last` of a schedule.
long long keptUpTo(long long last, int burnin, int thin);
// Sizes the scratch of every step from the sizes held in `s`.
void sizeScratch(SamplerState& s);
void runChain(SamplerState& s);

void recordDraw(SamplerState& s, int keepRow, double e);
// Values [j0, j1) of the unit effects (q x n, row-major) into their columns
// of result row keepRow: copies only, on any thread.
void recordEffects(const SamplerState& s, int keepRow, long long j0, long long j1);
// One draw on the data's scale as the R interface maps it: from the fixed
// coefficients b (nF), the weights w (K) and the locations loc (q x K,
// dimension by dimension) the fixed coefficients (beta, nF), the part lent
// to the intercepts (returned; 0 without lendColumn) and the mean of G per
// dimension (gmean, q). The sums and products go in the order of R's
// reference BLAS and rowSums(), so that the R side reads the same numbers.
double drawMeans(const DrawMap& m, int nF, int q, int K, const double* b, const double* w,
                 const double* loc, double* beta, double* gmean);
// Columns the compact record leaves out of a draw.
long long compactSaving(const RunOptions& o, int effectDim, int nUnits);
// The result after the run: the draws were written into it in place, so this
// only makes sure that every row was.
void assembleResult(const SamplerState& s);

// Update steps, in the order of an iteration.
void updatePenalized(SamplerState& s);
void updateFixed(SamplerState& s);
// In place of updateFixed: the coefficients with the unit effects
// integrated out, right before updateUnitEffects; and the doubles of one
// chunk's sums for nFixed coefficients.
void updateFixedIntegrated(SamplerState& s);
size_t jointFixedSums(int nFixed);
void updateUnitEffects(SamplerState& s);
void shiftFixedAndEffects(SamplerState& s);
void translateComponents(SamplerState& s);
void scaleEffects(SamplerState& s);
void updateErrorVariance(SamplerState& s);
void updateEffectHyperparameters(SamplerState& s);
void updateComponentLocations(SamplerState& s);
void allocateUnits(SamplerState& s);
// lp[k] = exp(lp[k] - top) for k < K (top the largest lp[k]), 0 where
// lp[k] - top lies below `floor` (-700 <= floor), NaN where it is NaN.
void shiftedExp(double* lp, int K, double top, double floor);
void updateWeights(SamplerState& s);
void updateAlpha(SamplerState& s);
void updateUnitMeans(SamplerState& s);
// The mixture moves, in the order of an iteration: after allocateUnits, in
// place of updateWeights then updateAlpha when alpha is drawn given labels.
void splitMerge(SamplerState& s);
// Splits and merges of a component around a proposed location, the locations
// and fractions integrated out, so that small components can be merged whole.
void satelliteMerge(SamplerState& s);
// Split-merge's launch: side 1 for each of the m members nearer unit i
// than unit j in the effect variances' metric, 0 otherwise.
void launchSides(const SamplerState& s, const int* members, int m, int i, int j,
                 unsigned char* side);
// Largest K whose collapsed labels keep their prior probabilities per
// current component (K^2 doubles); above it they are formed for every unit,
// with the same sums.
const int kCollapsedKeptPriors = 512;
// From this many units on, the collapsed labels are drawn within ranges of
// components, the ranges in parallel (collapsed.cpp).
const int kRangedUnits = 50000;
// From this many units in a split or merge proposal on, its restricted scans
// draw every unit given the sides of the scan before, in parallel
// (splitmerge.cpp); the members go in pieces of kScanPiece.
const int kParallelScanUnits = 8192;
const int kScanPiece = 2048;
// The components per range, K / kRanges or more. More ranges would run on
// more threads, but a label that can reach only a few neighbours mixes the
// number of clusters and alpha slowly: on 5,000 units with 20 components
// (bench/ranges.R) 8 ranges halve their ESS per iteration, 3 cut it by a
// third, 2 keep it.
const int kRanges = 2;
// A thread's scratch of the ranged scan: 5 q, then a range's copy of its
// components' arrays (5 q + 5 per component) and its table of predictive
// terms by count (2 q + 2 per slot), rounded up to whole cache lines so
// that no two threads write one.
const int kCountSlots = 1024;
// Units of a piece of the ranged scan's sort by range.
const int kRangedPiece = 4096;
// A piece's row of counts by range: 16 ints beyond the K it may use, so
// that two pieces' counters, written once per unit by different threads,
// never share a cache line.
inline size_t rangedPieceStride(int K) { return (size_t)K + 16; }
inline size_t rangedStride(int q, int K) {
  return ((size_t)5 * q + (size_t)K * (5 * q + 5) + (size_t)kCountSlots * (2 * q + 2) + 7) /
             8 * 8 + 8;
}
void collapsedLabels(SamplerState& s);
void usePerUnitPriors(bool on);
void useRangedScan(int ranges);
void useCountSlots(int slots);
void useParallelScans(bool on);
void swapLabels(SamplerState& s);
void updateAlphaGivenLabels(SamplerState& s);
// Before updateUnitEffects: the labels given everything but the effects.
void allocateIntegrated(SamplerState& s);
// Shared by the moves: counts from the labels, a uniform index below m (one
// uniform variate) and a Metropolis-Hastings decision (one uniform variate).
void countLabels(SamplerState& s);
// Components up to which a thread of sumMembers keeps its sums on its stack.
const int kStackedSums = 256;
void sumMembers(const SamplerState& s, double* sums);
// Units of a piece of the selections below, and their scratch in s
// (unitPieces, n / kUnitPiece + 1).
const int kUnitPiece = 4096;
// The units i with keep(i), in unit order, into out; returns their number.
// Each piece's are counted, then written from the place the pieces before
// leave, both on the threads: the same list for every thread count.
// `keep` must not call R or throw.
template <class Keep>
int selectUnits(SamplerState& s, Keep keep, int* out) {
  const int n = s.n, pieces = (n + kUnitPiece - 1) / kUnitPiece;
  const int t = threadsFor(s.options.threads, 4.0 * n);
  int* at = s.unitPieces.data();
  if (t <= 1 || (int)s.unitPieces.size() < pieces) {
    int m = 0;
    for (int i = 0; i < n; i++)
      if (keep(i)) out[m++] = i;
    return m;
  }
  parallelRanges(t, pieces, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      const int i1 = std::min(n, (int)(c + 1) * kUnitPiece);
      int m = 0;
      for (int i = (int)c * kUnitPiece; i < i1; i++) m += keep(i) ? 1 : 0;
      at[c] = m;
    }
  });
  int m = 0;
  for (int c = 0; c < pieces; c++) {
    const int k = at[c];
    at[c] = m;
    m += k;
  }
  parallelRanges(t, pieces, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      const int i1 = std::min(n, (int)(c + 1) * kUnitPiece);
      int* o = out + at[c];
      for (int i = (int)c * kUnitPiece; i < i1; i++)
        if (keep(i)) *o++ = i;
    }
  });
  return m;
}
// The unit i with keep(i) that r others with keep come before (r below
// their number), on the threads as selectUnits counts; n if there is none.
template <class Keep>
int nthUnit(SamplerState& s, Keep keep, int r) {
  const int n = s.n, pieces = (n + kUnitPiece - 1) / kUnitPiece;
  const int t = threadsFor(s.options.threads, 4.0 * n);
  int* at = s.unitPieces.data();
  int c = 0;
  if (t > 1 && (int)s.unitPieces.size() >= pieces) {
    parallelRanges(t, pieces, 1, [&](long long c0, long long c1, int) {
      for (long long c = c0; c < c1; c++) {
        const int i1 = std::min(n, (int)(c + 1) * kUnitPiece);
        int m = 0;
        for (int i = (int)c * kUnitPiece; i < i1; i++) m += keep(i) ? 1 : 0;
        at[c] = m;
      }
    });
    while (c < pieces && r >= at[c]) r -= at[c++];
    if (c == pieces) return n;
  }
  for (int i = c * kUnitPiece; i < n; i++)
    if (keep(i) && r-- == 0) return i;
  return n;
}
int uniformIndex(int m);
bool acceptLog(double logRatio);
void redrawResponse(SamplerState& s);
// The probit link's latent response given the outcomes and the predictor,
// and, for joint-distribution runs, the outcomes given the state.
void drawLatent(SamplerState& s);
void redrawOutcomes(SamplerState& s);
// The logit link's Polya-Gamma weights given the outcomes and the
// predictor, the blocks' rows scaled by them; for joint-distribution runs
// the outcomes given the state. initLogit copies the designs as given.
void drawWeights(SamplerState& s);
void redrawLogitOutcomes(SamplerState& s);
void initLogit(SamplerState& s);
// The log link's steps: the penalized coefficients (then their variance),
// the fixed coefficients (then their prior's mean and variance,
// drawFixedPrior, as updateFixed ends) and the unit effects, each by
// Metropolis-Hastings given the rest; for joint-distribution runs the
// counts given the state.
void updatePoisson(SamplerState& s);
void updateCountPenalized(SamplerState& s);
// The predictor's parts from the coefficients, as every count step reads
// them; and where a block's step of p coefficients leaves its last proposal.
void formParts(SamplerState& s);
const double* countProposal(SamplerState& s, int p);
void updateCountFixed(SamplerState& s);
void updateCountEffects(SamplerState& s);
// Each level of further factor f by the same step, then its covariance.
void updateCountFactor(SamplerState& s, int f);
void drawFixedPrior(SamplerState& s);
void redrawCounts(SamplerState& s);
void initPoisson(SamplerState& s);
// The products of the designs that the blocks read, formed from the
// designs as they are (every iteration under the logit link).
void designCrosses(SamplerState& s);
// Around the collapsed labels and split-merge under a full covariance: the
// state mapped to a basis where D and the base covariance are diagonal, and
// back.
void enterDiagonalBasis(SamplerState& s);
void leaveDiagonalBasis(SamplerState& s);
// The further factors: each one's effects then its covariance, the blocks'
// response and projections after.
void updateFactors(SamplerState& s);
// A further factor's covariance given its effects.
void drawFactorCovariance(SamplerState& s, int f);
// The further factors' translations, which change no predictor.
void translateFactorEffects(SamplerState& s);
void initFactors(SamplerState& s);
long long factorsWidth(const RunOptions& o);
void recordFactors(const SamplerState& s, double* row, ptrdiff_t& col, int nKeep);

#endif
