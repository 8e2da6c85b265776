// Writes one kept draw into its row of the result, in the result's layout.
#include "sampler/state.h"
#include <cstddef>

void assembleResult(const SamplerState& s) {
  if (s.keepRow != s.a.nKeep + 1)
    throw ModelError("the run ended before every kept draw was recorded");
}

void recordDraw(SamplerState& s, int keepRow, double e) {
  const int nKeep = s.a.nKeep;
  double* row = s.result + (keepRow - 1);
  ptrdiff_t col = 0;
  auto put = [&](double v) { row[col++ * (ptrdiff_t)nKeep] = v; };
  // Each value goes to its own cache line of the result (a column holds
  // nKeep draws), and the long vectors were written by other threads: on
  // several threads the misses overlap. Only copies, so nothing depends on
  // the count.
  const int threads = s.options.threads;
  auto putAll = [&](const double* v, int len) {
    double* out = row + col * (ptrdiff_t)nKeep;
    parallelRanges(threadsFor(threads, 8.0 * len), len, 8192,
                   [&](long long i0, long long i1, int) {
                     for (long long i = i0; i < i1; i++) out[i * (ptrdiff_t)nKeep] = v[i];
                   });
    col += len;
  };
  put(e);
  if (s.a.nFixed > 0) {
    putAll(s.betaFixed.Store(), s.a.nFixed);
    putAll(s.fixedMean.Store(), s.a.nFixed);
    putAll(s.fixedVar.Store(), s.a.nFixed);
  }
  if (s.a.nPenalized > 0) {
    putAll(s.betaPenalized.Store(), s.a.nPenalized);
    put(s.penalizedVar);
  }
  if (s.q > 0) {
    const int qn = s.q * s.n;
    // Row-major storage is the row-by-row order of the layout.
    putAll(s.unitEffects.Store(), qn);
    if (!s.options.omitUnitMeans) putAll(s.unitMeans.Store(), qn);
    putAll(s.effectVar.Store(), s.q);
    putAll(s.baseMean.Store(), s.q);
    putAll(s.baseVar.Store(), s.q);
    // Labels are component numbers, so the distinct labels are the
    // occupied components, which the counts of this iteration hold.
    int occupied = 0;
    for (int k = 0; k < s.K; k++)
      if (s.componentCounts.element(k) > 0.0) occupied++;
    put((double)occupied);
    put(s.alpha);
    putAll(s.labels.Store(), s.n);
    if (s.options.recordMixture) {
      putAll(s.weights.Store(), s.K);
      putAll(s.componentLocations.Store(), s.q * s.K);
    }
    if (s.options.fullCovariance)
      for (int m = 1; m < s.q; m++)
        for (int l = 0; l < m; l++) put(s.effectCov[(size_t)l * s.q + m]);
  }
  recordFactors(s, row, col, nKeep);
  if (s.options.negbin) row[col++ * (ptrdiff_t)nKeep] = s.size;
}
