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
// On several threads the units are first sorted by component, in unit
// order within each (per piece of kUnitPiece units its count in each
// component, then its units from the place the pieces before leave), and
// each component's sum is then formed alone, adding the same terms in the
// same order: the same sums for every thread count.
void sumMembers(SamplerState& s, double* sums) {
  const int n = s.n, q = s.q, K = s.K;
  const double* ue = s.unitEffects.Store();
  const double* lab = s.labels.Store();
  for (int i = 0; i < K * q; i++) sums[i] = 0.0;
  const int pieces = (n + kUnitPiece - 1) / kUnitPiece;
  const int t = threadsFor(s.options.threads, 4.0 * n * (q + 1));
  if (t <= 1 || s.componentPieces.size() < (size_t)pieces * K ||
      s.memberOrder.size() < (size_t)n) {
    for (int i = 0; i < n; i++) {
      const int k = (int)lab[i] - 1;
      for (int d = 0; d < q; d++) sums[k * q + d] += ue[(size_t)d * n + i];
    }
    return;
  }
  int* at = s.componentPieces.data();  // pieces x K
  int* order = s.memberOrder.data();
  parallelRanges(t, pieces, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      int* row = at + (size_t)c * K;
      for (int k = 0; k < K; k++) row[k] = 0;
      const int i1 = std::min(n, (int)(c + 1) * kUnitPiece);
      for (int i = (int)c * kUnitPiece; i < i1; i++) row[(int)lab[i] - 1]++;
    }
  });
  // Component k's units from start[k] on (K + 1, after the pieces).
  int* start = s.componentStart.data();
  int place = 0;
  for (int k = 0; k < K; k++) {
    start[k] = place;
    for (int c = 0; c < pieces; c++) {
      int* cell = at + (size_t)c * K + k;
      const int m = *cell;
      *cell = place;
      place += m;
    }
  }
  start[K] = place;
  parallelRanges(t, pieces, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      int* row = at + (size_t)c * K;
      const int i1 = std::min(n, (int)(c + 1) * kUnitPiece);
      for (int i = (int)c * kUnitPiece; i < i1; i++) order[row[(int)lab[i] - 1]++] = i;
    }
  });
  parallelRanges(t, K, 1, [&](long long k0, long long k1, int) {
    for (long long k = k0; k < k1; k++)
      for (int d = 0; d < q; d++) {
        const double* x = ue + (size_t)d * n;
        double acc = 0.0;
        for (int m = start[k]; m < start[k + 1]; m++) acc += x[order[m]];
        sums[k * q + d] = acc;
      }
  });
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
