// The probit link's latent normal response (Albert and Chib 1993), drawn
// given the binary outcomes and the current linear predictor.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// Inversion of u in the side's own tail, so that a truncation point far out
// in it keeps its accuracy; on the log scale only where the tail's
// probability would underflow, which costs half as much again.
double truncatedDeviate(double a, bool above, double u) {
  const int lower = above ? 0 : 1;
  const double tail = Rf_pnorm5(a, 0.0, 1.0, lower, 0);
  const double x = tail > 1e-280
                       ? Rf_qnorm5(u * tail, 0.0, 1.0, lower, 0)
                       : Rf_qnorm5(std::log(u) + Rf_pnorm5(a, 0.0, 1.0, lower, 1), 0.0,
                                   1.0, lower, 1);
  // Rounding at the point itself can land on the wrong side of it.
  if (above) return x > a ? x : a;
  return x <= a ? x : a;
}

void drawLatent(SamplerState& s) {
  const int N = s.N;
  // The residual per row, latent response less the predictor, of the state
  // as it is; a fresh pass, as the predictor changed since the last one.
  residualPass(s);
  const double* e = s.rowResidual.data();
  double* u = s.latentUniforms.data();
  for (int j = 0; j < N; j++) u[j] = unif_rand();
  const unsigned char* y = s.outcome.data();
  double* z = s.a.response.Store();
  double* base = s.options.nFactors > 0 ? s.baseResponse.data() : nullptr;
  const double* off = s.options.latentOffset;
  // With eta_j = z_j - e_j the new latent response is eta_j + x_j, x_j
  // truncated to x_j > -eta_j for a success; the response the blocks see
  // (less the factors' fits) moves by the same x_j - e_j. An offset adds
  // to eta_j alone: the response is the latent normal less it.
  const int t = threadsFor(s.options.threads, (double)N * 64.0);
  parallelRanges(t, N, 4096, [&](long long j0, long long j1, int) {
    for (long long j = j0; j < j1; j++) {
      const double zj = base ? base[j] : z[j];
      const double eta = zj - e[j] + (off ? off[j] : 0.0);
      const double x = truncatedDeviate(-eta, y[j] != 0, u[j]);
      const double step = x - e[j];
      z[j] += step;
      if (base) base[j] += step;
    }
  });
  // The blocks' projections of the new response.
  residualPass(s);
}

void redrawOutcomes(SamplerState& s) {
  // eta plus a unit normal, its sign the outcome: the probit model's
  // Bernoulli draw given the state. The pass writes the fits afresh.
  residualPass(s);
  const double* ff = s.fixedFit.Store();
  const double* pf = s.penalizedFit.Store();
  const double* cf = s.centringFit.Store();
  const double* ef = s.effectFit.Store();
  for (int j = 0; j < s.N; j++) {
    double eta = ff[j] + pf[j] + cf[j] + ef[j];
    for (int f = 0; f < s.options.nFactors; f++) eta += s.factors[f].fit[j];
    if (s.options.latentOffset) eta += s.options.latentOffset[j];
    s.outcome[j] = eta + norm_rand() > 0.0 ? 1 : 0;
  }
}
