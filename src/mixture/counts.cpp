// Component counts from the labels, for the mixture moves that run before the weights step.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void countLabels(SamplerState& s) {
  const int n = s.n, K = s.K;
  const double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  for (int k = 0; k < K; k++) counts[k] = 0.0;
  for (int i = 0; i < n; i++) {
    const int k = (int)lab[i];
    if (k >= 1 && k <= K && (double)k == lab[i]) counts[k - 1] += 1.0;
  }
}

// Each component's sums of its members' effects (K x q), in unit order.
void sumMembers(const SamplerState& s, double* sums) {
  const int n = s.n, q = s.q, K = s.K;
  const double* ue = s.unitEffects.Store();
  const double* lab = s.labels.Store();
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
