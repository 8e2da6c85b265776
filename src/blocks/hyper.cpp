// Base-distribution mean and variance and the effect variances, per dimension.
//
// The effect variances have inverse-gamma priors, or half-t priors on their
// sds, or form a full covariance; the last two are drawn in covariance.cpp.
// The base distribution is drawn either from the units' means (each occupied
// location once per member) or from all K component locations, which is the
// full conditional under the locations' own prior; the effect variances are
// the same in both.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

static double sumSquaredDeviations(const double* x, const double* m, int n) {
  double ss = 0.0;
  for (int i = 0; i < n; i++) {
    const double d = x[i] - m[i];
    ss += d * d;
  }
  return ss;
}

void updateEffectHyperparameters(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int n = s.n, q = s.q, K = s.K;
  const double* um = s.unitMeans.Store();
  const double* ue = s.unitEffects.Store();
  const double* loc = s.componentLocations.Store();
  double* bv = s.baseVar.Store();
  double* bm = s.baseMean.Store();
  double* ev = s.effectVar.Store();
  const double* priorMean = s.baseMeanPriorMeans.Store();
  const double* priorVar = s.baseMeanPriorVars.Store();
  const double* baseRate = s.baseVarRates.Store();
  const double* effectRate = s.effectVarRates.Store();

  // What the base distribution is drawn from: n unit means or K locations.
  const bool fromComponents = s.options.baseFromComponents;
  const int count = fromComponents ? K : n;
  const double* source = fromComponents ? loc : um;

  // Each dimension's sum of squared deviations of the effects from their
  // means, one chain of additions in unit order; the dimensions' chains at
  // once on threads of their own (nothing drawn below changes them).
  double ssbs[kStackedSums];
  const bool early = !s.options.fullCovariance && q > 1 && q <= kStackedSums;
  if (early)
    parallelRanges(threadsFor(s.options.threads, 2.0 * n * q), q, 1,
                   [&](long long l0, long long l1, int) {
                     for (long long l = l0; l < l1; l++)
                       ssbs[l] = sumSquaredDeviations(ue + (size_t)l * n, um + (size_t)l * n, n);
                   });
  for (int l = 0; l < q; l++) {
    const double pm = priorMean[l], pv = priorVar[l];
    const double* src = source + (size_t)l * count;
    double ssm = 0.0;
    for (int i = 0; i < count; i++) {
      const double d = src[i] - bm[l];
      ssm += d * d;
    }
    bv[l] = 1.0 / Rf_rgamma(a.baseVarShape + count * 0.5,
                            1.0 / (baseRate[l] + 0.5 * ssm));
    const double v = 1.0 / (1.0 / pv + count / bv[l]);
    double sum = 0.0;
    for (int i = 0; i < count; i++) sum += src[i];
    bm[l] = Rf_rnorm(v * (sum / bv[l] + pm / pv), std::sqrt(v));

    // A full covariance is drawn whole after the base distribution.
    if (s.options.fullCovariance) continue;
    const double ssb =
        early ? ssbs[l] : sumSquaredDeviations(ue + (size_t)l * n, um + (size_t)l * n, n);
    if (s.options.halfT) {
      updateHalfTVariance(s, l, ssb);
      continue;
    }
    ev[l] = 1.0 / Rf_rgamma(a.effectVarShape + n * 0.5,
                            1.0 / (effectRate[l] + 0.5 * ssb));
  }
  if (s.options.fullCovariance) updateEffectCovariance(s);
}
