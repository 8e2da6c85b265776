// Labels drawn with the unit effects integrated out, just before the effects are drawn given them.
//
// Given the labels, unit i's effects have the normal conditional the effects
// step draws from; given everything else, u_i ~ N(mu_k, D) can be integrated
// out of the unit's data. In canonical form, with A_i = D^-1 + Z_i'Z_i / s2
// and h_i = Z_i' r_i / s2 (r_i the unit's residual without its effects),
//   log p(label k) = log w_k - mu_k' D^-1 mu_k / 2
//                    + (D^-1 mu_k + h_i)' A_i^-1 (D^-1 mu_k + h_i) / 2 + c_i,
// the determinants being the same for every k. This step followed by the
// effects step draws (labels, effects) jointly: a unit then changes component
// by its data alone, not only through an effect vector drawn around its
// current component's location. The unit's projection is the effects step's
// own, so the effects step right after sees the same numbers.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void allocateIntegrated(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  const int threads = s.options.threads;
  if (n > 0 && K < 1) throw ModelError("sample: the grid is empty");
  const double* loc = s.componentLocations.Store();  // q x K
  const double* ev = s.effectVar.Store();
  const double* w = s.weights.Store();
  const double* grid = s.componentGrid.Store();
  const double err = s.errorVar;
  const double errWeight = 1.0 / err;  // the units' precisions' Z_i'Z_i factor
  double* lab = s.labels.Store();
  // Per component: D^-1 mu_k (a row of q) and log w_k - mu_k' D^-1 mu_k / 2.
  double* scaled = s.locT.data();
  double* base = s.logWeights.data();
  double* dinv = s.effectPrec.data();
  for (int d = 0; d < q; d++) dinv[d] = 1.0 / ev[d];
  // A full covariance's D^-1 is the whole matrix, kept with D.
  const double* Di = s.options.fullCovariance ? s.effectCovInv.data() : nullptr;
  for (int k = 0; k < K; k++) {
    double quad = 0.0;
    for (int d = 0; d < q; d++) {
      const double m = loc[d * K + k];
      if (Di) {
        double acc = 0.0;
        for (int j = 0; j < q; j++) acc += Di[d * q + j] * loc[j * K + k];
        scaled[k * q + d] = acc;
        quad += m * acc;
      } else {
        scaled[k * q + d] = m * dinv[d];
        quad += m * m * dinv[d];
      }
    }
    base[k] = std::log(w[k]) - 0.5 * quad;
  }

  double* u = s.uniforms.data();
  for (int i = 0; i < n; i++) u[i] = Rf_runif(0.0, 1.0);

  // The units' projections as the coefficients now give them.
  settleUnitProjections(s);
  const int t = threadsFor(threads, (double)n * K * (q * q / 2 + q + 4));
  double* lpAll = s.logProb.data();
  const int stride = s.logProbStride;
  const int scratchStride = q * q + 2 * q + 1;
  double* scratchAll = s.integratedScratch.data();
  for (int h = 0; h < t; h++) scratchAll[(size_t)h * scratchStride + q * q + 2 * q] = 0.0;
  parallelRanges(t, n, 256, [&](long long i0, long long i1, int me) {
    double* lp = lpAll + (size_t)me * stride;
    double* L = scratchAll + (size_t)me * scratchStride;
    double* g = L + q * q;
    double* v = g + q;
    double& failed = v[q];
    for (long long i = i0; i < i1; i++) {
      unitPrecision(s, i, L, errWeight);
      unitResponse(s, i, g);
      if (!choleskyLower(L, q)) {
        // Reported after the loop, from the thread that called the step.
        if (failed == 0.0) failed = (double)i + 1.0;
        lab[i] = 1.0;
        continue;
      }
      // g = L^-1 h, so that L^-1 (D^-1 mu_k + h) = L^-1 D^-1 mu_k + g; the
      // factor's diagonal inverted once, as every component divides by it.
      for (int l = 0; l < q; l++) L[l * q + l] = 1.0 / L[l * q + l];
      for (int l = 0; l < q; l++) {
        double acc = g[l] / err;
        for (int m = 0; m < l; m++) acc -= L[l * q + m] * g[m];
        g[l] = acc * L[l * q + l];
      }
      double maxLp = -INFINITY;
      for (int k = 0; k < K; k++) {
        const double* a = scaled + k * q;
        double quad = 0.0;
        for (int l = 0; l < q; l++) {
          double acc = a[l];
          for (int m = 0; m < l; m++) acc -= L[l * q + m] * v[m];
          v[l] = acc * L[l * q + l];
          const double e = v[l] + g[l];
          quad += e * e;
        }
        lp[k] = base[k] + 0.5 * quad;
        if (lp[k] > maxLp) maxLp = lp[k];
      }
      double sum = 0.0;
      if (maxLp == -INFINITY || std::isnan(maxLp)) {
        // No component has positive probability: the first one, as in the
        // allocation given the effects.
        for (int k = 0; k < K; k++) lp[k] = 0.0;
      } else {
        for (int k = 0; k < K; k++) {
          lp[k] = std::exp(lp[k] - maxLp);
          sum += lp[k];
        }
      }
      lab[i] = sampleSummed(grid, lp, K, u[i], sum);
    }
  });
  for (int h = 0; h < t; h++)
    if (scratchAll[(size_t)h * scratchStride + q * q + 2 * q] != 0.0)
      notPositiveDefinite("a unit's effects", s.iteration);

  countLabels(s);
  updateUnitMeans(s);
}
