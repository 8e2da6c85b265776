// Builds the chain's state before the first iteration; draws nothing.
#include "sampler/state.h"
#include "blocks/blocks.h"
#include <algorithm>
#include <cmath>

// The chain's copy of an initial value; the argument's copy is freed.
static void take(ColumnVector& to, ColumnVector& from) {
  to = from;
  from.CleanUp();
}

static void sized(ColumnVector& v, int n, double value) {
  v.ReSize(n);
  v = value;
}

// A per-element prior from the run options, else the scalar argument.
static void prior(ColumnVector& v, int n, const double* given, double value) {
  sized(v, n, value);
  if (given)
    for (int i = 0; i < n; i++) v.element(i) = given[i];
}

static void sized(Matrix& m, int rows, int cols, double value) {
  m.ReSize(rows, cols);
  m = value;
}

// X'X from the transposed design (one row per coefficient) into C (p x p,
// row-major). Four sums of a row at once, each over the observations in
// order: the same numbers as one sum at a time, without waiting on each
// addition. Rows i0 to i1 of the lower triangle, mirrored.
static void crossRows(const DesignView& XT, double* C, int i0, int i1) {
  const int p = XT.rows, N = XT.cols;
  const double* x = XT.data;
  for (int i = i0; i < i1; i++) {
    const double* xi = x + (size_t)i * N;
    int j = 0;
    for (; j + 4 <= i + 1; j += 4) {
      const double* x0 = x + (size_t)j * N;
      const double *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int r = 0; r < N; r++) {
        s0 += xi[r] * x0[r];
        s1 += xi[r] * x1[r];
        s2 += xi[r] * x2[r];
        s3 += xi[r] * x3[r];
      }
      const double sums[4] = {s0, s1, s2, s3};
      for (int b = 0; b < 4; b++) {
        C[(size_t)i * p + j + b] = sums[b];
        C[(size_t)(j + b) * p + i] = sums[b];
      }
    }
    // The last one to three sums of the row in one pass as well: each on
    // its own would wait on every addition (12 of the 28 sums at p = 7).
    // Rows past the row's end repeat its last, unused.
    const int rest = i + 1 - j;
    if (rest > 0) {
      const double* x0 = x + (size_t)j * N;
      const double* x1 = rest > 1 ? x0 + N : x0;
      const double* x2 = rest > 2 ? x1 + N : x1;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0;
      for (int r = 0; r < N; r++) {
        s0 += xi[r] * x0[r];
        s1 += xi[r] * x1[r];
        s2 += xi[r] * x2[r];
      }
      const double sums[3] = {s0, s1, s2};
      for (int b = 0; b < rest; b++) {
        C[(size_t)i * p + j + b] = sums[b];
        C[(size_t)(j + b) * p + i] = sums[b];
      }
    }
  }
}

static Matrix crossFromTransposed(const DesignView& XT) {
  Matrix C(XT.rows, XT.rows);
  crossRows(XT, C.Store(), 0, XT.rows);
  return C;
}

// Entry (k, m) of X'X_pen, its terms in row order.
static double fixedPenalizedEntry(const double* XF, const double* XP, int N, int k, int m) {
  const double* x = XF + (size_t)k * N;
  const double* z = XP + (size_t)m * N;
  double v = 0.0;
  for (int j = 0; j < N; j++) v += x[j] * z[j];
  return v;
}

// Z_i'x on rows start to end for one column x, added to out[l * stride]:
// each entry's terms in row order. For one or two random columns the sums
// are held in registers (the stores through `out` could alias the designs
// and would otherwise wait on each other row by row).
static void unitColumnCross(const double* Z, const double* x, int q, int start, int end,
                            double* out, int stride) {
  if (q == 1) {
    double v = out[0];
    for (int j = start; j < end; j++) v += Z[j] * x[j];
    out[0] = v;
    return;
  }
  if (q == 2) {
    double v0 = out[0], v1 = out[stride];
    for (int j = start; j < end; j++) {
      v0 += Z[2 * (size_t)j] * x[j];
      v1 += Z[2 * (size_t)j + 1] * x[j];
    }
    out[0] = v0;
    out[stride] = v1;
    return;
  }
  for (int j = start; j < end; j++)
    for (int l = 0; l < q; l++) out[l * stride] += Z[(size_t)j * q + l] * x[j];
}

// Z_i'X_pen,i and Z_i'X_i on rows start to end, added to up (q x pP) and uf
// (q x pF).
static void unitDesignCrosses(const double* Z, const double* XF, const double* XP, int N,
                              int q, int pF, int pP, int start, int end, double* up,
                              double* uf) {
  for (int m = 0; m < pP; m++)
    unitColumnCross(Z, XP + (size_t)m * N, q, start, end, up + m, pP);
  for (int k = 0; k < pF; k++)
    unitColumnCross(Z, XF + (size_t)k * N, q, start, end, uf + k, pF);
}

// The cross products that hand a block's change on to the blocks after it.
static void crossProducts(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int N = s.N, q = s.q, n = q > 0 ? s.n : 0;
  const int pF = a.nFixed, pP = a.nPenalized;
  const double* XF = a.fixedDesignT.data;
  const double* XP = a.penalizedDesignT.data;
  s.fixedPenalizedCross.assign((size_t)pF * pP, 0.0);
  for (int k = 0; k < pF; k++)
    for (int m = 0; m < pP; m++)
      s.fixedPenalizedCross[(size_t)k * pP + m] = fixedPenalizedEntry(XF, XP, N, k, m);
  s.unitPenalizedCross.assign((size_t)n * q * pP, 0.0);
  s.unitFixedCross.assign((size_t)n * q * pF, 0.0);
  const double* Z = a.effectDesign.Store();
  for (int i = 0; i < n; i++) {
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    unitDesignCrosses(Z, XF, XP, N, q, pF, pP, start, end,
                      s.unitPenalizedCross.data() + (size_t)i * q * pP,
                      s.unitFixedCross.data() + (size_t)i * q * pF);
  }
}

// sum_i of the units' cross products, transposed: X'Z and Z_pen'Z.
static void effectCross(const std::vector<double>& unit, int n, int q, int p,
                        std::vector<double>& out) {
  out.assign((size_t)p * q, 0.0);
  for (int i = 0; i < n; i++)
    for (int l = 0; l < q; l++)
      for (int k = 0; k < p; k++)
        out[(size_t)k * q + l] += unit[((size_t)i * q + l) * p + k];
}

void designCrosses(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int N = s.N, q = s.q, n = q > 0 ? s.n : 0;
  const int pF = a.nFixed, pP = a.nPenalized;
  const int threads = s.options.threads;
  // Each entry is one thread's sum, its terms in row order: the same
  // numbers for every thread count.
  if (pF > 0)
    parallelRanges(threadsFor(threads, 0.5 * N * pF * pF), pF, 1,
                   [&](long long i0, long long i1, int) {
                     crossRows(a.fixedDesignT, s.fixedCross.Store(), (int)i0, (int)i1);
                   });
  if (pP > 0)
    parallelRanges(threadsFor(threads, 0.5 * N * pP * pP), pP, 1,
                   [&](long long i0, long long i1, int) {
                     crossRows(a.penalizedDesignT, s.penalizedCross.Store(), (int)i0,
                               (int)i1);
                   });
  const double* XF = a.fixedDesignT.data;
  const double* XP = a.penalizedDesignT.data;
  if (pF > 0 && pP > 0)
    parallelRanges(threadsFor(threads, (double)N * pF * pP), pF, 1,
                   [&](long long k0, long long k1, int) {
                     for (long long k = k0; k < k1; k++)
                       for (int m = 0; m < pP; m++)
                         s.fixedPenalizedCross[(size_t)k * pP + m] =
                             fixedPenalizedEntry(XF, XP, N, (int)k, m);
                   });
  const double* Z = a.effectDesign.Store();
  parallelRanges(
      threadsFor(threads, (double)N * q * (q + pF + pP)), n, 64,
      [&](long long u0, long long u1, int) {
        for (long long i = u0; i < u1; i++) {
          const int start = s.unitStart[i], end = start + s.unitSize[i];
          double* c = s.unitCross.data() + (size_t)i * q * q;
          double* up = s.unitPenalizedCross.data() + (size_t)i * q * pP;
          double* uf = s.unitFixedCross.data() + (size_t)i * q * pF;
          std::fill(c, c + (size_t)q * q, 0.0);
          std::fill(up, up + (size_t)q * pP, 0.0);
          std::fill(uf, uf + (size_t)q * pF, 0.0);
          for (int r = start; r < end; r++) {
            const double* z = Z + (size_t)r * q;
            for (int l = 0; l < q; l++)
              for (int m = 0; m < q; m++) c[l * q + m] += z[l] * z[m];
          }
          unitDesignCrosses(Z, XF, XP, N, q, pF, pP, start, end, up, uf);
        }
      });
  effectCross(s.unitFixedCross, n, q, pF, s.fixedEffectCross);
  effectCross(s.unitPenalizedCross, n, q, pP, s.penalizedEffectCross);
  const RunOptions& o = s.options;
  for (int c = 0; c < o.nShift; c++)
    s.shiftOutside[c] = outsideSquares(
        XF + (size_t)(o.shiftColumns[c] - 1) * N, Z, o.shiftLoadings + (size_t)c * q * s.n,
        s.unitStart.data(), s.unitSize.data(), s.n, q);
}

// Pieces of the residual pass: about 1,024 rows each, of whole units.
static void chunkRows(SamplerState& s) {
  const int N = s.N;
  const int target = 1024;
  s.chunkRow.assign(1, 0);
  s.chunkUnit.assign(1, 0);
  s.maxChunkRows = 1;
  if (s.q > 0) {
    int rows = 0;
    for (int i = 0; i < s.n; i++) {
      rows += s.unitSize[i];
      if (rows >= target || i == s.n - 1) {
        s.chunkRow.push_back(s.unitStart[i] + s.unitSize[i]);
        s.chunkUnit.push_back(i + 1);
        s.maxChunkRows = std::max(s.maxChunkRows, rows);
        rows = 0;
      }
    }
  } else {
    for (int j = 0; j < N; j += target) {
      s.chunkRow.push_back(std::min(N, j + target));
      s.chunkUnit.push_back(0);
      s.maxChunkRows = std::max(s.maxChunkRows, std::min(N, j + target) - j);
    }
  }
}

// The mixture at a given start: the effect variances, the base
// distribution, and every location, so every unit's mean, at one point.
static void startMixture(SamplerState& s) {
  const RunOptions& o = s.options;
  const int q = s.q, K = s.K, n = q > 0 ? s.n : 0;
  for (int l = 0; l < q; l++) {
    s.effectVar.element(l) = o.startEffectVar[l];
    // A full covariance starts diagonal with these variances.
    s.effectCov[(size_t)l * s.q + l] = o.startEffectVar[l];
    s.effectCovInv[(size_t)l * s.q + l] = 1.0 / o.startEffectVar[l];
    s.baseMean.element(l) = o.startBaseMean[l];
    s.baseVar.element(l) = o.startBaseVar[l];
    for (int k = 0; k < K; k++) s.componentLocations.element(l, k) = o.startLocation[l];
    for (int i = 0; i < n; i++) s.unitMeans.element(l, i) = o.startLocation[l];
  }
}

void initState(SamplerState& s) {
  ModelArgs& a = s.a;
  s.N = a.response.Nrows();
  s.n = a.nUnits;
  s.q = a.effectDim;
  s.K = a.nComponents;
  const int q = s.q, K = s.K;
  const int n = q > 0 ? s.n : 0;

  s.errorVar = a.errorVar;
  s.alpha = a.alpha;
  take(s.fixedFit, a.fixedFit);
  take(s.centringFit, a.centringFit);
  take(s.penalizedFit, a.penalizedFit);
  take(s.effectFit, a.effectFit);

  // Fixed effects.
  const int pF = a.nFixed;
  if (pF > 0) {
    s.fixedCross = crossFromTransposed(a.fixedDesignT);
    s.fixedSparse = sparseRows(a.fixedDesignT);
  }
  sized(s.betaFixed, pF, 0.0);
  sized(s.fixedMean, pF, 0.0);
  sized(s.fixedVar, pF, 1.0);
  const RunOptions& o = s.options;
  prior(s.fixedMeanPriorMeans, pF, o.fixedMeanPriorMeans, a.fixedMeanPriorMean);
  prior(s.fixedMeanPriorVars, pF, o.fixedMeanPriorVars, a.fixedMeanPriorVar);
  prior(s.fixedVarRates, pF, o.fixedVarRates, a.fixedVarRate);

  // Penalized effects.
  const int pP = a.nPenalized;
  if (pP > 0) {
    s.penalizedCross = crossFromTransposed(a.penalizedDesignT);
    s.penalizedSparse = sparseRows(a.penalizedDesignT);
  }
  sized(s.betaPenalized, pP, 0.0);
  s.penalizedVar = 1.0;

  // Unit effects and the base distribution.
  sized(s.unitEffects, q, n, 0.0);
  sized(s.unitMeans, q, n, 0.0);
  sized(s.componentLocations, q, K, 0.0);
  sized(s.effectAverage, q, 0.0);
  sized(s.effectVar, q, 1.0);
  sized(s.baseMean, q, 0.0);
  sized(s.baseVar, q, 1.0);
  prior(s.baseMeanPriorMeans, q, o.baseMeanPriorMeans, a.baseMeanPriorMean);
  prior(s.baseMeanPriorVars, q, o.baseMeanPriorVars, a.baseMeanPriorVar);
  prior(s.baseVarRates, q, o.baseVarRates, a.baseVarRate);
  prior(s.effectVarRates, q, o.effectVarRates, a.effectVarRate);
  // D starts as the identity, the auxiliaries at their prior's scale.
  s.effectCov.assign((size_t)q * q, 0.0);
  s.effectCovInv.assign((size_t)q * q, 0.0);
  for (int l = 0; l < q; l++) s.effectCov[(size_t)l * q + l] = s.effectCovInv[(size_t)l * q + l] = 1.0;
  s.effectAux.assign(q, 1.0);
  if (o.halfT)
    for (int l = 0; l < q; l++) s.effectAux[l] = 1.0 / (o.effectSdScales[l] * o.effectSdScales[l]);

  // Mixture: every unit starts in component 1.
  sized(s.labels, n, 1.0);
  sized(s.componentCounts, K, 0.0);
  s.componentCounts(1) = (double)s.n;
  if (o.startLabels) {
    for (int i = 0; i < n; i++) s.labels(i + 1) = o.startLabels[i];
    countLabels(s);
  }
  if (o.startLocation) startMixture(s);
  sized(s.stickFractions, K, 1.0);
  sized(s.stickComplements, K, 0.0);
  sized(s.weights, K, 1.0 / (double)K);
  if (o.startLocations) {
    for (int k = 0; k < K; k++) {
      s.weights.element(k) = o.startWeights[k];
      for (int l = 0; l < q; l++) s.componentLocations.element(l, k) = o.startLocations[(size_t)k * q + l];
    }
    for (int i = 0; i < n; i++) {
      const int k = (int)s.labels.element(i) - 1;
      for (int l = 0; l < q; l++) s.unitMeans.element(l, i) = o.startLocations[(size_t)k * q + l];
    }
  }
  s.componentGrid = seq(1, K);

  s.nIterations = a.thin * a.nKeep + a.burnin;

  // Per between-unit direction and effect dimension, sum_i g_il^2: a
  // constant of its draw's precision.
  s.shiftCross.assign((size_t)o.nShift * q, 0.0);
  for (int c = 0; c < o.nShift; c++)
    for (int l = 0; l < q; l++) {
      const double* gl = o.shiftLoadings + ((size_t)c * q + l) * n;
      double pp = 0.0;
      for (int i = 0; i < n; i++) pp += gl[i] * gl[i];
      s.shiftCross[(size_t)c * q + l] = pp;
    }

  s.shiftCrossFull.assign(o.fullCovariance ? (size_t)o.nShift * q * q : 0, 0.0);
  for (int c = 0; c < o.nShift && o.fullCovariance; c++)
    for (int l = 0; l < q; l++)
      for (int m = 0; m < q; m++) {
        const double* gl = o.shiftLoadings + ((size_t)c * q + l) * n;
        const double* gm = o.shiftLoadings + ((size_t)c * q + m) * n;
        double pp = 0.0;
        for (int i = 0; i < n; i++) pp += gl[i] * gm[i];
        s.shiftCrossFull[((size_t)c * q + l) * q + m] = pp;
      }

  // Rows of each unit and the constant Z_i'Z_i.
  s.unitStart.assign(n, 0);
  s.unitSize.assign(n, 0);
  s.unitCross.assign((size_t)n * q * q, 0.0);
  int offset = 0;
  const double* Z = a.effectDesign.Store();
  for (int i = 0; i < n; i++) {
    s.unitStart[i] = offset;
    s.unitSize[i] = (int)a.unitSizes(i + 1);
    // The argument check sums the same truncated sizes; a unit reaching past
    // the last row would read and write outside every observation vector.
    if (q > 0 && (s.unitSize[i] < 0 || s.unitSize[i] > s.N - offset))
      throw ModelError("internal error: the unit sizes do not partition the observations");
    double* c = s.unitCross.data() + (size_t)i * q * q;
    for (int r = offset; r < offset + s.unitSize[i]; r++) {
      const double* z = Z + (size_t)r * q;
      for (int l = 0; l < q; l++)
        for (int m = 0; m < q; m++) c[l * q + m] += z[l] * z[m];
    }
    offset += s.unitSize[i];
  }
  if (q > 0 && offset != s.N)
    throw ModelError("internal error: the unit sizes do not partition the observations");

  // Per between-unit direction, the square of the column's part outside the
  // units' spans; none below the interface's tolerance of a column in
  // them, so that such a shift draws as before.
  s.shiftOutside.assign(o.nShift, 0.0);
  for (int c = 0; c < o.nShift; c++)
    s.shiftOutside[c] = outsideSquares(
        a.fixedDesignT.data + (size_t)(o.shiftColumns[c] - 1) * s.N, Z,
        o.shiftLoadings + (size_t)c * q * n, s.unitStart.data(), s.unitSize.data(), n, q);

  // The counts' steps leave the effects uncentred: the centring fit is a
  // part of the normal model's residual alone, and moving the average
  // there would change the log link's predictor.
  s.centringLive = q > 0 && pP > 0 && !o.poisson;
  s.keepFits = o.redrawResponse;
  crossProducts(s);
  effectCross(s.unitFixedCross, n, q, pF, s.fixedEffectCross);
  effectCross(s.unitPenalizedCross, n, q, pP, s.penalizedEffectCross);
  chunkRows(s);

  sizeScratch(s);
  initFactors(s);
  if (o.logit) initLogit(s);
  if (o.poisson) initPoisson(s);
  if (o.probit) {
    s.errorVar = s.errorPrecision = 1.0;
    s.outcome.assign(o.outcomes, o.outcomes + s.N);
    s.latentUniforms.assign(s.N, 0.0);
    s.rowResidual.assign(s.N, 0.0);
  }
  initProjections(s);
  // Only the first projections needed an N-vector of scratch.
  std::vector<double>().swap(s.resid);
}

void sizeScratch(SamplerState& s) {
  const int N = s.N, q = s.q, K = s.K;
  int pMax = std::max(std::max(s.a.nFixed, s.a.nPenalized), q);
  for (int f = 0; f < s.options.nFactors; f++) pMax = std::max(pMax, s.options.factors[f].q);
  s.resid.assign(N, 0.0);
  s.oldCoef.assign(pMax, 0.0);
  s.effectsBefore.assign(q > 0 ? (size_t)s.n * q : 0, 0.0);
  s.unitChange.assign(q > 0 ? (size_t)s.n * q : 0, 0.0);
  s.penalizedProj.assign(std::max(s.a.nPenalized, 0), 0.0);
  s.fixedProj.assign(std::max(s.a.nFixed, 0), 0.0);
  s.unitProj.assign(q > 0 ? (size_t)s.n * q : 0, 0.0);
  {
    const int threadsP = std::max(1, s.options.threads);
    const size_t nChunks = s.chunkRow.empty() ? 0 : s.chunkRow.size() - 1;
    s.chunkScratch.assign((size_t)threadsP * 4 * std::max(1, s.maxChunkRows), 0.0);
    s.chunkSums.assign(nChunks * (size_t)(std::max(s.a.nFixed, 0) +
                                          std::max(s.a.nPenalized, 0) + 1),
                       0.0);
    s.effectChunkSums.assign(2 * nChunks, 0.0);
    s.effectChangeScratch.assign((size_t)threadsP * probStride(q), 0.0);
  }
  s.prec.assign((size_t)pMax * pMax, 0.0);
  s.rhs.assign(pMax, 0.0);
  s.mean.assign(pMax, 0.0);
  s.draw.assign(pMax, 0.0);
  s.effectPrec.assign(q, 0.0);
  s.drawScratch.assign(s.options.compactRecord ? (size_t)std::max(s.a.nFixed, 0) + q : 0, 0.0);
  const bool full = s.options.fullCovariance && q > 0;
  s.whiteEffects.assign(full ? (size_t)s.n * q : 0, 0.0);
  s.whiteLocations.assign(full ? (size_t)K * q : 0, 0.0);
  s.basisMaps.assign(full ? (size_t)2 * q * q + 2 * q : 0, 0.0);
  s.basisSaved.assign(full ? (size_t)q * (s.n + 2 * K + 3) : 0, 0.0);
  int qMax = q;
  for (int f = 0; f < s.options.nFactors; f++) qMax = std::max(qMax, s.options.factors[f].q);
  s.covScratch.assign((size_t)5 * qMax * qMax, 0.0);
  s.logWeights.assign(K, 0.0);
  s.locT.assign((size_t)K * q, 0.0);
  const int threads = std::max(1, s.options.threads);
  s.logProbStride = probStride(K);
  s.logProb.assign((size_t)s.logProbStride * threads, 0.0);
  s.uniforms.assign(std::max(s.n, 0), 0.0);
  s.labelCounts.assign((size_t)s.logProbStride * threads, 0.0);
  s.unitPieces.assign((size_t)std::max(s.n, 0) / kUnitPiece + 1, 0);
  // Batches of about 2 MB of factors, so that a large q does not need n of
  // them at once.
  const int perUnit = std::max(1, q * q + q);
  s.unitBatch = std::max(1, std::min(std::max(s.n, 1), std::max(256, (1 << 18) / perUnit)));
  s.unitFactors.assign(q > 0 ? (size_t)s.unitBatch * q * q : 0, 0.0);
  s.unitSolves.assign(q > 0 ? (size_t)s.unitBatch * q : 0, 0.0);
  s.unitOk.assign(q > 0 ? s.unitBatch : 0, 0);
  s.sums.assign((size_t)K * q, 0.0);
  s.invVar2.assign(q, 0.0);
  s.gridScratch.assign(s.a.alphaGrid.Nrows(), 0.0);
  const int nMoved = q > 0 ? s.n : 0;
  s.holder.assign(K, 0);
  s.place.assign(K, 0);
  s.members.assign(nMoved, 0);
  s.side.assign(nMoved, 0);
  s.sideNext.assign(s.options.splitMerge ? nMoved : 0, 0);
  s.scanPieces.assign(s.options.splitMerge ? ((size_t)nMoved / kScanPiece + 1) * (2 * q + 2) : 0, 0.0);
  s.sideSums.assign((size_t)4 * q, 0.0);
  s.closedScratch.assign((size_t)3 * q, 0.0);
  s.satelliteScratch.assign(s.options.satelliteMoves ? (size_t)K * q + 7 * q + K : 0, 0.0);
  // Then lgamma(1 + c), formed once each when first needed.
  s.countTerms.assign(2 * ((size_t)nMoved + 1), NAN);
  const bool collapsed = s.options.collapsedLabels && q > 0;
  const size_t priors = K <= kCollapsedKeptPriors ? (size_t)K * K : (size_t)K;
  s.collapsedScratch.assign(collapsed ? (size_t)4 * K * q + 4 * K + 7 * q + priors : 0, 0.0);
  s.collapsedIndex.assign(collapsed ? 2 * K : 0, 0);
  s.rangedScratch.assign(collapsed ? (size_t)threads * rangedStride(q, K) : 0, 0.0);
  s.rangedLabels.assign(collapsed ? (size_t)s.n : 0, 0);
  s.rangedPieces.assign(collapsed ? ((size_t)s.n / kRangedPiece + 1) * rangedPieceStride(K) : 0, 0);
  s.rangedTotals.assign(collapsed ? 2 * ((size_t)K + 1) : 0, 0.0);
  s.rangedIndex.assign(collapsed ? 4 * ((size_t)K + 1) : 0, 0);
  const bool translate = s.options.translateComponents;
  s.translateCross.assign(translate ? (size_t)K * q * q : 0, 0.0);
  s.translateLinear.assign(translate ? (size_t)K * q : 0, 0.0);
  s.translateMembers.assign(translate ? K : 0, 0);
  s.translateStreams.assign(translate ? (size_t)(q * q + q) * probStride(K) : 0, 0.0);
  const bool moved = translate || s.options.scaleEffects;
  s.unitTerms.assign(moved && q > 0 ? 2 * (size_t)s.n : 0, 0.0);

  s.normalArguments.assign(q > 0 ? (size_t)s.unitBatch * q : 0, 0.0);
  s.unitParallel.assign(q > 0 ? s.unitBatch : 0, 0);
  s.integratedScratch.assign(
      s.options.integratedLabels ? (size_t)threads * (q * q + 2 * q + 1) : 0, 0.0);

  {
    const bool joint = s.options.integratedFixed && q > 0 && s.a.nFixed > 0;
    const int p = joint ? s.a.nFixed : 0;
    const size_t nChunks = s.chunkUnit.empty() ? 0 : s.chunkUnit.size() - 1;
    s.jointSums.assign(joint ? nChunks * jointFixedSums(p) : 0, 0.0);
    s.jointTotal.assign(joint ? jointFixedSums(p) : 0, 0.0);
    // A unit's factor, solves, canonical mean and the factor's diagonal's
    // reciprocals, whole cache lines apart.
    s.jointStride = joint ? ((size_t)q * q + (size_t)q * p + 2 * q + 7) / 8 * 8 + 8 : 0;
    s.jointScratch.assign((size_t)threads * s.jointStride, 0.0);
  }

  s.pieceSolved.assign(q > 0 ? (s.unitBatch + unitPiece - 1) / unitPiece : 0, 0);
  const int pF = std::max(s.a.nFixed, 0), pP = std::max(s.a.nPenalized, 0);
  s.pendingFixed.assign(pF, 0.0);
  s.pendingPenalized.assign(pP, 0.0);
  size_t slots = 0;
  for (int i0 = 0; q > 0 && i0 < s.n; i0 += s.unitBatch)
    slots += (std::min(s.n - i0, s.unitBatch) + unitPiece - 1) / unitPiece;
  s.pieceFlush.assign(slots * (pF + pP + 2), 0.0);
}
