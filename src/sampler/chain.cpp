// The run: R's random-number state held around the whole schedule of sweeps.
#include "sampler/state.h"
#include "host/rcall.h"
#include "blocks/blocks.h"
#include "sampler/satellites.h"
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <cmath>

// Built with -DKORVELIN_STEP_TIMES (bench/steps.sh), the run prints the
// wall time of each step per iteration when it ends; otherwise the steps
// are plain calls.
#ifdef KORVELIN_STEP_TIMES
#include <chrono>
namespace {
const char* const stepNames[] = {"fixed", "effects", "errorVar", "hyper+locations",
                                 "allocation", "swaps", "collapsed", "splitMerge",
                                 "locations", "alpha+weights", "unitMeans", "record",
                                 "translate+scale"};
const int nSteps = sizeof(stepNames) / sizeof(stepNames[0]);
double stepMs[nSteps];
double nowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace
void printRangeShares();
namespace {
void printSteps(const SamplerState& s) {
  Rprintf("steps, ms per iteration on %d threads:", s.options.threads);
  for (int k = 0; k < nSteps; k++) {
    Rprintf(" %s %.2f", stepNames[k], stepMs[k] / s.nIterations);
    stepMs[k] = 0.0;
  }
  Rprintf("\n");
  printRangeShares();
}
}  // namespace
#define TIMED(k, call)              \
  do {                              \
    const double t0_ = nowMs();     \
    call;                           \
    stepMs[k] += nowMs() - t0_;     \
  } while (0)
#else
#define TIMED(k, call) call
#endif
// Built with -DKORVELIN_SATELLITES (bench/satellites.sh), the run tallies
// the births and deaths of components by the step that made them.
#ifdef KORVELIN_SATELLITES
#define TALLIED(k, call)       \
  do {                         \
    satelliteBefore(s);        \
    call;                      \
    satelliteAfter(s, k);      \
  } while (0)
#else
#define TALLIED(k, call) call
#endif

// GetRNGstate and PutRNGstate can raise R errors (a corrupt .Random.seed, no
// memory), and the interrupt check can raise errors of its own (a time limit)
// besides the interrupt; none of them may jump across C++ frames.
static void getState(void*) { GetRNGstate(); }
static void putState(void*) { PutRNGstate(); }
static void checkInterrupt(void*) { R_CheckUserInterrupt(); }

// The caller's progress function, given the iteration number.
struct ProgressCall {
  SEXP fn;
  int iteration;
};
static void reportProgress(void* p) {
  ProgressCall* c = static_cast<ProgressCall*>(p);
  SEXP it = Rf_protect(Rf_ScalarInteger(c->iteration));
  SEXP call = Rf_protect(Rf_lang2(c->fn, it));
  Rf_eval(call, R_GlobalEnv);
  Rf_unprotect(2);
}

HeldRNG::HeldRNG() { protectedRCall(getState, nullptr); }
// A destructor cannot throw: a failure to store the state is dropped.
HeldRNG::~HeldRNG() { R_ToplevelExec(putState, nullptr); }

// A fresh response from the model given the state, for joint-distribution
// tests: the four fits plus a normal error of the iteration's variance.
void redrawResponse(SamplerState& s) {
  double* y = s.a.response.Store();
  const double* ff = s.fixedFit.Store();
  const double* pf = s.penalizedFit.Store();
  const double* cf = s.centringFit.Store();
  const double* ef = s.effectFit.Store();
  const double sd = std::sqrt(1.0 / s.errorPrecision);
  for (int j = 0; j < s.N; j++)
    y[j] = ff[j] + pf[j] + cf[j] + ef[j] + Rf_rnorm(0.0, sd);
  // With further factors the blocks see the response less their fits.
  if (s.options.nFactors > 0)
    for (int j = 0; j < s.N; j++) {
      double fit = 0.0;
      for (int f = 0; f < s.options.nFactors; f++) fit += s.factors[f].fit[j];
      s.baseResponse[j] = y[j] + fit;
    }
  // The blocks' projections of the new response.
  residualPass(s);
}

void runChain(SamplerState& s) {
  HeldRNG held;
  if (s.nIterations <= 0) return;
  const ModelArgs& a = s.a;
  // A run from a state goes on with its counters and variances.
  if (!s.options.startState) {
    s.penalizedVar = 1.0;
    s.thinCounter = 1 - a.burnin;
    s.iteration = 1;
  }
  s.keepRow = 1;
  for (;;) {
    // By the iteration's number alone, so that a run continued from a state
    // keeps the schedule of the run it continues.
    const bool moves = s.iteration % s.options.movesEvery == 0;
    const bool scales = s.iteration % s.options.scaleEvery == 0;
    if (s.options.probit) drawLatent(s);
    if (s.options.logit) drawWeights(s);
    // Under the log link the regression's steps are its own; the moves of
    // a normal likelihood are off (the options refuse them).
    if (s.options.poisson) {
      updatePoisson(s);
      if (moves && s.options.nShift > 0) shiftFixedAndEffects(s);
    } else {
      if (a.nPenalized > 0) updatePenalized(s);
      // The integrated draw and the effects' draw are one joint draw:
      // the labels in between integrate the effects out as well.
      if (a.nFixed > 0 && s.options.integratedFixed)
        TIMED(0, updateFixedIntegrated(s));
      else if (a.nFixed > 0)
        TIMED(0, updateFixed(s));
      if (a.effectDim > 0 && s.options.integratedLabels) allocateIntegrated(s);
      if (a.effectDim > 0) TIMED(1, updateUnitEffects(s));
      if (moves && s.options.nShift > 0) shiftFixedAndEffects(s);
      if (moves && a.effectDim > 0 && s.options.translateComponents)
        TIMED(12, translateComponents(s));
      if (scales && a.effectDim > 0 && s.options.scaleEffects) TIMED(12, scaleEffects(s));
      if (s.options.nFactors > 0) updateFactors(s);
    }
    // The binary links fix the error variance at 1: the probit's latent
    // normal, and the logit's rows scaled by their weights; the counts have
    // none.
    if (!s.options.probit && !s.options.logit && !s.options.poisson) TIMED(2, updateErrorVariance(s));
    if (a.effectDim > 0) {
      TIMED(3, updateEffectHyperparameters(s));
      TIMED(3, updateComponentLocations(s));
      TALLIED(0, TIMED(4, allocateUnits(s)));
      if (moves && s.options.labelSwaps) TIMED(5, swapLabels(s));
      // With the fractions integrated out, right before they are drawn.
      const bool collapsed = moves && s.options.collapsedLabels;
      const bool split = moves && s.options.splitMerge;
      const bool satellites = moves && s.options.satelliteMoves;
      const bool mapped = s.options.fullCovariance && (collapsed || split || satellites);
      if (mapped) enterDiagonalBasis(s);
      // The effects are final from here on, unless mapped to the basis and
      // back; the scan's threads without a range may record them.
      const bool kept = s.iteration > a.burnin && s.thinCounter % a.thin == 0;
      s.effectsEarlyRow = kept && !mapped && !s.options.compactRecord ? s.keepRow : 0;
      if (collapsed) TALLIED(1, TIMED(6, collapsedLabels(s)));
      s.effectsEarlyRow = 0;
      // Tallied every iteration: the components present are counted there.
      TALLIED(2, if (split) TIMED(7, splitMerge(s)));
      if (satellites) TALLIED(3, TIMED(7, satelliteMerge(s)));
      if (mapped) leaveDiagonalBasis(s);
      if (collapsed) TIMED(8, updateComponentLocations(s));
      if (moves && s.options.alphaGivenLabels) {
        TIMED(9, updateAlphaGivenLabels(s));
        TIMED(9, updateWeights(s));
      } else {
        TIMED(9, updateWeights(s));
        TIMED(9, updateAlpha(s));
      }
      TIMED(10, updateUnitMeans(s));
    }
    if (s.options.redrawResponse) {
      if (s.options.probit)
        redrawOutcomes(s);
      else if (s.options.logit)
        redrawLogitOutcomes(s);
      else if (s.options.poisson)
        redrawCounts(s);
      else
        redrawResponse(s);
    }
    const double e = 1.0 / s.errorPrecision;
    if (s.iteration > a.burnin && s.thinCounter % a.thin == 0) {
      TIMED(11, recordDraw(s, s.keepRow, e));
      s.keepRow++;
    }
    if (s.iteration % a.printEvery == 0)
      Rprintf("Iteration:  %d\n", s.iteration);
    // Between sweeps, so that a stopped run leaves nothing half-updated.
    protectedRCall(checkInterrupt, nullptr);
    if (s.options.progress &&
        (s.iteration % s.options.progressEvery == 0 ||
         s.iteration == s.nIterations)) {
      ProgressCall pc = {s.options.progress, s.iteration};
      protectedRCall(reportProgress, &pc);
    }
    // Compared before the increment, which cannot then pass INT_MAX.
    if (s.iteration >= s.nIterations) {
#ifdef KORVELIN_STEP_TIMES
      printSteps(s);
#endif
#ifdef KORVELIN_SATELLITES
      satellitePrint(s);
#endif
      break;
    }
    s.iteration++;
    s.thinCounter++;
    s.errorVar = e;
  }
}
