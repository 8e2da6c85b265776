// Penalized coefficients and their variance, given the other fits.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>

// Draws the coefficients jointly from their normal conditional, with precision C / err + Kp / t,
// then the variance from its inverse-gamma conditional given those new coefficients.
void updatePenalized(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nPenalized;
  double* h = s.rhs.data();
  penalizedResponse(s, h);

  const double err = s.errorVar, t = s.penalizedVar;
  const double* C = s.penalizedCross.Store();
  const double* Kp = a.penaltyMatrix.Store();
  double* P = s.prec.data();
  for (int i = 0; i < p * p; i++) P[i] = C[i] / err + Kp[i] / t;
  for (int k = 0; k < p; k++) h[k] /= err;

  double* beta = s.betaPenalized.Store();
  double* old = s.oldCoef.data();
  // The draw overwrites beta, so the previous values are kept to form the change below.
  std::copy(beta, beta + p, old);
  if (!drawFromPrecision(P, h, s.mean.data(), beta, p))
    notPositiveDefinite("the penalized coefficients", s.iteration);
  if (s.penalizedFromArg) {
    afterDraw(s, s.penalizedFromArg);
  } else {
    for (int k = 0; k < p; k++) old[k] = beta[k] - old[k];
    addPenalizedChange(s, old);
    settleChanges(s);
  }

  // Directions the penalty leaves free carry no information on the variance: p = 10 with
  // deficiency 2 adds 4, not 5.
  const double shape = (double)(p - a.penaltyRankDeficiency) * 0.5 +
                        a.penalizedVarShape;
  double quad = 0.0;
  for (int i = 0; i < p; i++) {
    double row = 0.0;
    for (int j = 0; j < p; j++) row += Kp[i * p + j] * beta[j];
    quad += beta[i] * row;
  }
  const double rate = 0.5 * quad + a.penalizedVarRate;
  // Rf_rgamma takes a scale, hence the inverted rate.
  s.penalizedVar = 1.0 / Rf_rgamma(shape, 1.0 / rate);
}
