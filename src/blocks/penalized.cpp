// Penalized coefficients and their variance, given the other fits.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>

void updatePenalized(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nPenalized, N = s.N;
  const double* y = a.response.Store();
  const double* ff = s.fixedFit.Store();
  const double* ef = s.effectFit.Store();
  double* r = s.resid.data();
  const int threads = s.options.threads;
  parallelRanges(threadsFor(threads, N), N, 16384,
                 [&](long long j0, long long j1, int) {
                   for (long long j = j0; j < j1; j++) r[j] = (y[j] - ff[j]) - ef[j];
                 });

  double* h = s.rhs.data();
  projectDesign(a.penalizedDesignT, s.penalizedSparse, r, h, threads);

  const double err = s.errorVar, t = s.penalizedVar;
  const double* C = s.penalizedCross.Store();
  const double* Kp = a.penaltyMatrix.Store();
  double* P = s.prec.data();
  for (int i = 0; i < p * p; i++) P[i] = C[i] / err + Kp[i] / t;
  for (int k = 0; k < p; k++) h[k] /= err;

  double* beta = s.betaPenalized.Store();
  if (!drawFromPrecision(P, h, s.mean.data(), beta, p))
    notPositiveDefinite("the penalized coefficients", s.iteration);
  fitDesign(a.penalizedDesignT, s.penalizedSparse, beta, s.penalizedFit.Store(),
            threads);

  const double shape = (double)(p - a.penaltyRankDeficiency) * 0.5 +
                        a.penalizedVarShape;
  double quad = 0.0;
  for (int i = 0; i < p; i++) {
    double row = 0.0;
    for (int j = 0; j < p; j++) row += Kp[i * p + j] * beta[j];
    quad += beta[i] * row;
  }
  const double rate = 0.5 * quad + a.penalizedVarRate;
  s.penalizedVar = 1.0 / Rf_rgamma(shape, 1.0 / rate);
}
