// Fixed-effect coefficients, then each coefficient's prior variance and mean.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

void updateFixed(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nFixed;
  double* h = s.rhs.data();
  fixedResponse(s, h);

  const double err = s.errorVar;
  const double* C = s.fixedCross.Store();
  double* m = s.fixedMean.Store();
  double* v = s.fixedVar.Store();
  double* P = s.prec.data();
  for (int i = 0; i < p; i++) {
    for (int j = 0; j < p; j++) P[i * p + j] = C[i * p + j] / err;
    const double qi = 1.0 / v[i];
    P[i * p + i] = qi + P[i * p + i];
    h[i] = qi * m[i] + h[i] / err;
  }

  double* beta = s.betaFixed.Store();
  double* old = s.oldCoef.data();
  std::copy(beta, beta + p, old);
  if (!drawFromPrecision(P, h, s.mean.data(), beta, p))
    notPositiveDefinite("the fixed-effect coefficients", s.iteration);
  if (s.fixedFromArg) {
    afterDraw(s, s.fixedFromArg);
  } else {
    for (int k = 0; k < p; k++) old[k] = beta[k] - old[k];
    addFixedChange(s, old);
    settleChanges(s);
  }
  drawFixedPrior(s);
}

void drawFixedPrior(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nFixed;
  const double* beta = s.betaFixed.Store();
  double* m = s.fixedMean.Store();
  double* v = s.fixedVar.Store();
  const double shape = a.fixedVarShape + 0.5;
  const double* priorMean = s.fixedMeanPriorMeans.Store();
  const double* priorVar = s.fixedMeanPriorVars.Store();
  const double* varRate = s.fixedVarRates.Store();
  for (int k = 0; k < p; k++) {
    const double pm = priorMean[k], pv = priorVar[k];
    const double d = beta[k] - m[k];
    const double rate = varRate[k] + 0.5 * d * d;
    v[k] = 1.0 / Rf_rgamma(shape, 1.0 / rate);
    const double w = 1.0 / (1.0 / pv + 1.0 / v[k]);
    const double u = w * (pm / pv + beta[k] / v[k]);
    m[k] = Rf_rnorm(u, std::sqrt(w));
  }
}
