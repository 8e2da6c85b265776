// Component locations from their full conditionals, and the units' means.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// With a full covariance D an occupied component's location has precision
// n_k D^-1 + diag(1 / baseVar) and canonical mean D^-1 sum_k + baseMean /
// baseVar: one q x q system per component, its q normals in dimension order.
static void fullLocations(SamplerState& s, const double* sums) {
  const int q = s.q, K = s.K;
  const double* counts = s.componentCounts.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  const double* Dinv = s.effectCovInv.data();
  double* loc = s.componentLocations.Store();
  double* P = s.prec.data();
  double* h = s.rhs.data();
  double* m = s.mean.data();
  double* x = s.draw.data();
  for (int k = 0; k < K; k++) {
    const double nk = counts[k];
    if (nk == 0.0) {
      for (int d = 0; d < q; d++) loc[d * K + k] = Rf_rnorm(bm[d], std::sqrt(bv[d]));
      continue;
    }
    for (int l = 0; l < q; l++) {
      double acc = bm[l] / bv[l];
      for (int j = 0; j < q; j++) {
        P[l * q + j] = nk * Dinv[l * q + j];
        acc += Dinv[l * q + j] * sums[k * q + j];
      }
      P[l * q + l] += 1.0 / bv[l];
      h[l] = acc;
    }
    if (!drawFromPrecision(P, h, m, x, q))
      notPositiveDefinite("a component's location", s.iteration);
    for (int d = 0; d < q; d++) loc[d * K + k] = x[d];
  }
}

void updateComponentLocations(SamplerState& s) {
  const int q = s.q, K = s.K;
  const double* counts = s.componentCounts.Store();
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  double* loc = s.componentLocations.Store();  // q x K, row-major

  // Members' sums in one pass over the units, in unit order: the row sums
  // of each component's member columns.
  double* sums = s.sums.data();  // K x q
  sumMembers(s, sums);

  if (s.options.fullCovariance) return fullLocations(s, sums);
  for (int k = 0; k < K; k++) {
    const double nk = counts[k];
    if (nk == 0.0) {
      for (int d = 0; d < q; d++)
        loc[d * K + k] = Rf_rnorm(bm[d], std::sqrt(bv[d]));
    } else {
      for (int d = 0; d < q; d++) {
        const double v = 1.0 / (1.0 / bv[d] + nk / ev[d]);
        const double m = v * (sums[k * q + d] / ev[d] + bm[d] / bv[d]);
        loc[d * K + k] = Rf_rnorm(m, std::sqrt(v));
      }
    }
  }
}

void updateUnitMeans(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  const double* lab = s.labels.Store();
  const double* loc = s.componentLocations.Store();
  double* um = s.unitMeans.Store();
  // On the threads whose caches hold the labels the allocation just wrote.
  const int t = threadsFor(s.options.threads, (double)n * (q + 1) * 4);
  parallelRanges(t, n, 2048, [&](long long i0, long long i1, int) {
    for (long long i = i0; i < i1; i++) {
      const int k = (int)lab[i] - 1;
      for (int d = 0; d < q; d++) um[(size_t)d * n + i] = loc[d * K + k];
    }
  });
}
