// Allocation of every unit to a component, in the log domain.
//
// Products of raw densities underflow for a unit far from every location,
// which would then fall to component 1; log weights plus log densities,
// shifted by their maximum, give the same probabilities without that.
// The n uniforms are drawn first, in unit order, so that the distances,
// exponentials and choices can then run on any number of threads.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void allocateUnits(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  const double* ue = s.unitEffects.Store();
  const double* loc = s.componentLocations.Store();
  const double* ev = s.effectVar.Store();
  const double* w = s.weights.Store();
  const double* grid = s.componentGrid.Store();
  double* lab = s.labels.Store();
  double* logW = s.logWeights.data();
  double* half = s.invVar2.data();
  if (n > 0 && K < 1) throw ModelError("sample: the grid is empty");

  // The log standard deviations are the same for every component and cancel
  // in the normalisation; only the scaled squared distances remain.
  for (int k = 0; k < K; k++) logW[k] = std::log(w[k]);
  for (int d = 0; d < q; d++) half[d] = 0.5 / ev[d];

  double* u = s.uniforms.data();
  for (int i = 0; i < n; i++) u[i] = Rf_runif(0.0, 1.0);

  // A weight below 2^-54 / K of the largest one changes neither the sum of
  // the K weights nor any partial sum the draw compares with beyond
  // rounding, so its exponential is left out.
  const double negligible = std::log(std::ldexp(1.0, -54)) - std::log((double)K);
  const int t = threadsFor(s.options.threads, (double)n * K * (q + 4));
  double* lpAll = s.logProb.data();
  const int stride = s.logProbStride;
  parallelRanges(t, n, 256, [&](long long i0, long long i1, int me) {
    double* lp = lpAll + (size_t)me * stride;
    for (long long i = i0; i < i1; i++) {
      // Dimension by dimension over all components, so that the components
      // fill vector lanes; each distance still adds its dimensions in order.
      for (int k = 0; k < K; k++) lp[k] = 0.0;
      for (int d = 0; d < q; d++) {
        const double x = ue[(size_t)d * n + i], h = half[d];
        const double* c = loc + (size_t)d * K;
#pragma omp simd
        for (int k = 0; k < K; k++) {
          const double e = x - c[k];
          lp[k] += e * e * h;
        }
      }
      double maxLp = -INFINITY;
      for (int k = 0; k < K; k++) {
        lp[k] = logW[k] - lp[k];
        if (lp[k] > maxLp) maxLp = lp[k];
      }
      // The weights' sum, in the order the draw adds them, formed while the
      // exponentials are computed.
      double sum = 0.0;
      if (maxLp == -INFINITY || std::isnan(maxLp)) {
        // No component has positive probability: the first one, as a sum of
        // zeros gives.
        for (int k = 0; k < K; k++) lp[k] = 0.0;
      } else {
        for (int k = 0; k < K; k++) {
          const double z = lp[k] - maxLp;
          lp[k] = z < negligible ? 0.0 : std::exp(z);
          sum += lp[k];
        }
      }
      lab[i] = sampleSummed(grid, lp, K, u[i], sum);
    }
  });
}
