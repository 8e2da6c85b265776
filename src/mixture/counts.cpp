// Component counts from the labels, for the mixture moves that run before the weights step.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// One count per label in [i0, i1) added to out (K).
static void countRange(const double* lab, int K, long long i0, long long i1, double* out) {
  for (long long i = i0; i < i1; i++) {
    const int k = (int)lab[i];
    if (k >= 1 && k <= K && (double)k == lab[i]) out[k - 1] += 1.0;
  }
}

void countLabels(SamplerState& s) {
  const int n = s.n, K = s.K;
  const double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  const int stride = probStride(K);
  int t = threadsFor(s.options.threads, 4.0 * n);
  // Before the scratch is sized (a given start's labels), in one pass.
  if (s.labelCounts.size() < (size_t)t * stride) t = 1;
  if (t <= 1) {
    for (int k = 0; k < K; k++) counts[k] = 0.0;
    countRange(lab, K, 0, n, counts);
    return;
  }
  // Each thread's counts in a row of its own, added up after: sums of
  // ones, exact in any order.
  double* rows = s.labelCounts.data();
  for (int r = 0; r < t; r++)
    for (int k = 0; k < K; k++) rows[(size_t)r * stride + k] = 0.0;
  parallelRanges(t, n, 8192, [&](long long i0, long long i1, int me) {
    countRange(lab, K, i0, i1, rows + (size_t)me * stride);
  });
  for (int k = 0; k < K; k++) {
    double c = 0.0;
    for (int r = 0; r < t; r++) c += rows[(size_t)r * stride + k];
    counts[k] = c;
  }
}

// Each component's sums of its members' effects (K x q), in unit order.
// Split over the threads by component, the gathers of each component's
// effects miss the cache and take longer than the pass; split by
// dimension, each thread reads the labels and one row of effects in order,
// and its sums, in a copy of its own until the end (the dimensions of one
// component share a cache line), are those of the one pass.
void sumMembers(const SamplerState& s, double* sums) {
  const int n = s.n, q = s.q, K = s.K;
  const double* ue = s.unitEffects.Store();
  const double* lab = s.labels.Store();
  const int t = q > 1 && K <= kStackedSums ? threadsFor(s.options.threads, 2.0 * n * q) : 1;
  if (t > 1) {
    parallelRanges(t, q, 1, [&](long long d0, long long d1, int) {
      double own[kStackedSums];
      for (long long d = d0; d < d1; d++) {
        const double* row = ue + (size_t)d * n;
        for (int k = 0; k < K; k++) own[k] = 0.0;
        for (int i = 0; i < n; i++) own[(int)lab[i] - 1] += row[i];
        for (int k = 0; k < K; k++) sums[k * q + d] = own[k];
      }
    });
    return;
  }
  for (int i = 0; i < K * q; i++) sums[i] = 0.0;
  for (int i = 0; i < n; i++) {
    const int k = (int)lab[i] - 1;
    for (int d = 0; d < q; d++) sums[k * q + d] += ue[(size_t)d * n + i];
  }
}

int uniformIndex(int m) {
  const int j = (int)(m * Rf_runif(0.0, 1.0));
  return j < m ? j : m - 1;
}

bool acceptLog(double logRatio) {
  // Drawn whatever the ratio, so that the stream does not depend on it; a
  // NaN ratio (a state of zero density) is rejected.
  const double u = Rf_runif(0.0, 1.0);
  return logRatio >= 0.0 || std::log(u) < logRatio;
}
