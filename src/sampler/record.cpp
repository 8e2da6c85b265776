// Writes one kept draw into its row of the result, in the result's layout.
#include "sampler/state.h"
#include <algorithm>
#include <cstddef>

void assembleResult(const SamplerState& s) {
  if (s.keepRow != s.a.nKeep + 1)
    throw ModelError("the run ended before every kept draw was recorded");
}

long long compactSaving(const RunOptions& o, int effectDim, int nUnits) {
  if (!o.compactRecord || effectDim <= 0) return 0;
  return (long long)effectDim * (nUnits - o.nKept) + nUnits;
}

double drawMeans(const DrawMap& m, int nF, int q, int K, const double* b, const double* w,
                 const double* loc, double* beta, double* gmean) {
  // b' T column by column from 0, as dgemm adds its terms, then the shift.
  for (int j = 0; j < nF; j++) {
    double c = 0.0;
    if (m.fixedScale) {
      for (int l = 0; l < nF; l++) c = c + m.fixedScale[l + (size_t)j * nF] * b[l];
    } else {
      c = b[j];
    }
    beta[j] = c + (m.fixedShift ? m.fixedShift[j] : 0.0);
  }
  double lent = 0.0;
  if (m.lendColumn > 0)
    for (int j = 0; j < nF; j++) lent = lent + m.fixedCross[j] * beta[j];
  // rowSums() adds the products in long double.
  for (int r = 0; r < q; r++) {
    const double sc = m.scale ? m.scale[r] : 1.0, sh = m.shift ? m.shift[r] : 0.0;
    const bool lend = r == m.lendColumn - 1;
    long double acc = 0.0L;
    for (int k = 0; k < K; k++) {
      double x = loc[(size_t)r * K + k] * sc + sh;
      if (lend) x = x - lent;
      const double p = w[k] * x;
      acc += (long double)p;
    }
    gmean[r] = (double)acc;
  }
  return lent;
}

// The first column of the unit effects in a row of the result: the error
// variance, then the fixed and the penalized blocks' values.
static ptrdiff_t effectsColumn(const SamplerState& s) {
  ptrdiff_t col = 1;
  if (s.a.nFixed > 0) col += 3 * (ptrdiff_t)s.a.nFixed;
  if (s.a.nPenalized > 0) col += (ptrdiff_t)s.a.nPenalized + 1;
  return col;
}

void recordEffects(const SamplerState& s, int keepRow, long long j0, long long j1) {
  const ptrdiff_t nKeep = s.a.nKeep;
  double* out = s.result + (keepRow - 1) + effectsColumn(s) * nKeep;
  const double* x = s.unitEffects.Store();
  for (long long j = j0; j < j1; j++) out[j * nKeep] = x[j];
}

namespace {
// Adds the draw's effects on the data's scale, less the mean of G, to every
// unit's sum: the terms of R_korvelinEffectSums, one draw at a time.
void addEffectSums(SamplerState& s) {
  const int nF = std::max(s.a.nFixed, 0), q = s.q, n = s.n;
  const DrawMap& m = s.options.sums;
  double* beta = s.drawScratch.data();
  double* gmean = beta + nF;
  const double lent = drawMeans(m, nF, q, s.K, s.betaFixed.Store(), s.weights.Store(),
                                s.componentLocations.Store(), beta, gmean);
  const double* x = s.unitEffects.Store();
  double* out = s.effectSums;
  const long long qn = (long long)q * n;
  parallelRanges(threadsFor(s.options.threads, 4.0 * qn), qn, 8192,
                 [&](long long j0, long long j1, int) {
                   for (long long j = j0; j < j1; j++) {
                     const int r = (int)(j / n);
                     double v = x[j] * (m.scale ? m.scale[r] : 1.0) + (m.shift ? m.shift[r] : 0.0);
                     if (r == m.lendColumn - 1) v = v - lent;
                     out[j] = out[j] + (v - gmean[r]);
                   }
                 });
}

// The draw's labels into row `row` (0-based) of the labels' matrix.
void recordLabels(SamplerState& s, int row) {
  const double* l = s.labels.Store();
  const size_t S = (size_t)s.a.nKeep;
  if (s.labelBytes) {
    for (int i = 0; i < s.n; i++) s.labelBytes[(size_t)i * S + row] = (unsigned char)l[i];
  } else {
    for (int i = 0; i < s.n; i++) s.labelInts[(size_t)i * S + row] = (int)l[i];
  }
}
}  // namespace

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
    const bool compact = s.options.compactRecord;
    if (compact) {
      const double* x = s.unitEffects.Store();
      const int nk = s.options.nKept, n = s.n;
      const int* kept = s.options.keptUnits;
      const long long len = (long long)s.q * nk;
      double* out = row + col * (ptrdiff_t)nKeep;
      parallelRanges(threadsFor(threads, 8.0 * len), len, 8192,
                     [&](long long j0, long long j1, int) {
                       for (long long j = j0; j < j1; j++)
                         out[j * (ptrdiff_t)nKeep] =
                             x[(size_t)(j / nk) * n + kept[j % nk] - 1];
                     });
      col += len;
    } else {
      // Row-major storage is the row-by-row order of the layout.
      if (s.effectsWrittenRow == keepRow) {
        if (col != effectsColumn(s))
          throw ModelError("recordDraw: the unit effects' columns moved");
        col += qn;
      } else {
        putAll(s.unitEffects.Store(), qn);
      }
      if (!s.options.omitUnitMeans) putAll(s.unitMeans.Store(), qn);
    }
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
    if (compact) {
      recordLabels(s, keepRow - 1);
      addEffectSums(s);
    } else {
      putAll(s.labels.Store(), s.n);
    }
    if (s.options.recordMixture) {
      putAll(s.weights.Store(), s.K);
      putAll(s.componentLocations.Store(), s.q * s.K);
    }
    if (s.options.fullCovariance)
      for (int m = 1; m < s.q; m++)
        for (int l = 0; l < m; l++) put(s.effectCov[(size_t)l * s.q + m]);
  }
  s.effectsWrittenRow = 0;
  recordFactors(s, row, col, nKeep);
  if (s.options.negbin) row[col++ * (ptrdiff_t)nKeep] = s.size;
}
