// The full residual's projections on the designs, carried from block to
// block through cross products, and the pass over the rows that forms them
// afresh.
//
// A block's draw changes the fit by X d for its change of coefficients d;
// the residual's projections then change by X'X d, X_pen'X d and Z_i'X_i d,
// its sum of squares by -2 d'X'e + d'X'X d, and the working response of
// every block is its projection plus its own fit's. So an iteration reads
// no design at all: products of p x p, p x q and per unit q x p numbers
// carry everything. The changes are carried as differences, never as
// X'y - X'X beta, which would cancel on a large response; and every few
// iterations one pass over the rows forms the residual from the
// coefficients and everything afresh from it, so rounding cannot drift.
#include "blocks/blocks.h"
#include <algorithm>
#include <cmath>

namespace {
bool allZero(const ColumnVector& v) {
  const double* x = v.Store();
  for (int j = 0; j < v.Nrows(); j++)
    if (x[j] != 0.0) return false;
  return true;
}

// h[i q + l] = sum of z_l r over unit i's rows, rows in order.
void projectUnits(const SamplerState& s, const double* r, double* h) {
  const int q = s.q;
  const double* Z = s.a.effectDesign.Store();
  for (int i = 0; i < s.n; i++) {
    double* hi = h + (size_t)i * q;
    for (int l = 0; l < q; l++) hi[l] = 0.0;
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    for (int j = start; j < end; j++) {
      const double* z = Z + (size_t)j * q;
      for (int l = 0; l < q; l++) hi[l] += z[l] * r[j];
    }
  }
}

// y -= A x for A of rows x cols, row-major.
void subtractProduct(const double* A, int rows, int cols, const double* x,
                     double* y) {
  for (int k = 0; k < rows; k++) {
    double v = 0.0;
    for (int m = 0; m < cols; m++) v += A[(size_t)k * cols + m] * x[m];
    y[k] -= v;
  }
}

// y -= A' x for A of rows x cols, row-major.
void subtractTransposed(const double* A, int rows, int cols, const double* x,
                        double* y) {
  for (int m = 0; m < cols; m++) {
    double v = 0.0;
    for (int k = 0; k < rows; k++) v += A[(size_t)k * cols + m] * x[k];
    y[m] -= v;
  }
}

// g -= A d for A of p x p, row-major, in one pass with the change of the
// sum of squares it returns, d'A d - 2 d'g (g before the step), whose size
// of terms is added to `size`: A d is formed once for both.
// Inlined, here and in the four-lane code below; with Q > 0 the size is the
// constant Q, which unrolls the loops.
template <int Q = 0>
inline __attribute__((always_inline)) double applyChange(const double* A, double* g,
                                                        const double* d, int p,
                                                        double& size) {
  if (Q > 0) p = Q;
  double quad = 0.0, lin = 0.0;
  for (int k = 0; k < p; k++) {
    double row = 0.0;
    for (int m = 0; m < p; m++) row += A[(size_t)k * p + m] * d[m];
    quad += d[k] * row;
    lin += d[k] * g[k];
    g[k] -= row;
  }
  size += quad + 2.0 * std::fabs(lin);
  return quad - 2.0 * lin;
}

// y += A' x for A of rows x cols, row-major: the rows two at a time, so
// that y is read and written once per two of them.
inline __attribute__((always_inline)) void addTransposed(const double* A, int rows,
                                                        int cols, const double* x,
                                                        double* y) {
  int l = 0;
  for (; l + 2 <= rows; l += 2) {
    const double* a0 = A + (size_t)l * cols;
    const double* a1 = a0 + cols;
    const double x0 = x[l], x1 = x[l + 1];
#pragma omp simd
    for (int k = 0; k < cols; k++) y[k] += a0[k] * x0 + a1[k] * x1;
  }
  for (; l < rows; l++) {
    const double* a = A + (size_t)l * cols;
    const double xl = x[l];
#pragma omp simd
    for (int k = 0; k < cols; k++) y[k] += a[k] * xl;
  }
}

bool fromArgs(const SamplerState& s) {
  return s.fixedFromArg || s.penalizedFromArg || s.effectsFromArg;
}

// One row of a unit's cross products times a coefficient change: four
// running sums over every fourth coefficient, so that the additions do not
// wait on each other, in a fixed order wherever it runs.
inline __attribute__((always_inline)) double rowChange(const double* c,
                                                      const double* change, int p) {
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  int m = 0;
  for (; m + 4 <= p; m += 4) {
    v0 += c[m] * change[m];
    v1 += c[m + 1] * change[m + 1];
    v2 += c[m + 2] * change[m + 2];
    v3 += c[m + 3] * change[m + 3];
  }
  for (; m < p; m++) v0 += c[m] * change[m];
  return (v0 + v1) + (v2 + v3);
}
}  // namespace

void initProjections(SamplerState& s) {
  const ModelArgs& a = s.a;
  s.fixedFromArg = a.nFixed > 0;
  s.penalizedFromArg = a.nPenalized > 0;
  s.effectsFromArg = s.q > 0;
  // A constant centring fit's projections, for the blocks' own fits.
  s.fixedCentring.assign(std::max(a.nFixed, 0), 0.0);
  s.penalizedCentring.assign(std::max(a.nPenalized, 0), 0.0);
  s.unitCentring.clear();
  if (!s.centringLive && !allZero(s.centringFit)) {
    const double* cf = s.centringFit.Store();
    if (a.nFixed > 0)
      projectDesign(a.fixedDesignT, s.fixedSparse, cf, s.fixedCentring.data(), 1);
    if (a.nPenalized > 0)
      projectDesign(a.penalizedDesignT, s.penalizedSparse, cf,
                    s.penalizedCentring.data(), 1);
    if (s.q > 0) {
      s.unitCentring.assign((size_t)s.n * s.q, 0.0);
      projectUnits(s, cf, s.unitCentring.data());
    }
  }
  residualPass(s);
}

bool refreshDue(const SamplerState& s) {
  return s.keepFits || s.iteration % s.options.residualEvery == 0;
}

// With rowsOnly, the residual per row alone, the same numbers as the full
// pass's, and nothing else touched: projections, sums and what waits to be
// carried are left as they are.
static void passRows(SamplerState& s, bool rowsOnly) {
  const ModelArgs& a = s.a;
  const int N = s.N, n = s.n, q = s.q;
  const int pF = a.nFixed, pP = a.nPenalized;
  const int width = pF + pP + 1;
  const double* y = a.response.Store();
  const double* Z = a.effectDesign.Store();
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const double* betaF = s.betaFixed.Store();
  const double* betaP = s.betaPenalized.Store();
  double* ff = s.fixedFit.Store();
  double* pf = s.penalizedFit.Store();
  double* cf = s.centringFit.Store();
  double* ef = s.effectFit.Store();
  double* unitProj = s.unitProj.data();
  double* sums = s.chunkSums.data();
  const int* chunkRow = s.chunkRow.data();
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkRow.size() - 1;
  const int stride = s.maxChunkRows;
  const bool keep = s.keepFits;
  double* rowRes = s.rowResidual.empty() ? nullptr : s.rowResidual.data();
  // Which fits come from the coefficients; the others are the fits passed
  // in, constant offsets or not yet replaced.
  const bool fixedCoef = pF > 0 && !s.fixedFromArg;
  const bool penCoef = pP > 0 && !s.penalizedFromArg;
  const bool effCoef = q > 0 && !s.effectsFromArg;
  const bool centCoef = s.centringLive && effCoef;
  // While a fit passed in is still to be replaced, each block's working
  // response; after, the full residual for every block.
  const bool direct = fromArgs(s);
  const int t = threadsFor(s.options.threads, (double)N * (pF + pP + q + 4));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int me) {
    double* fF = s.chunkScratch.data() + (size_t)me * 4 * stride;
    double* fP = fF + stride;
    double* rF = fP + stride;
    double* rP = rF + stride;
    for (long long c = c0; c < c1; c++) {
      const int j0 = chunkRow[c], j1 = chunkRow[c + 1], len = j1 - j0;
      const double* fx = ff + j0;
      const double* px = pf + j0;
      if (fixedCoef) {
        fitDesignRows(a.fixedDesignT, s.fixedSparse, betaF, fF, j0, j1);
        fx = fF;
      }
      if (penCoef) {
        fitDesignRows(a.penalizedDesignT, s.penalizedSparse, betaP, fP, j0, j1);
        px = fP;
      }
      double ss = 0.0;
      if (q > 0) {
        for (int i = chunkUnit[c]; i < chunkUnit[c + 1]; i++) {
          double* h = unitProj + (size_t)i * q;
          if (!rowsOnly)
            for (int l = 0; l < q; l++) h[l] = 0.0;
          const int start = s.unitStart[i], end = start + s.unitSize[i];
          for (int j = start; j < end; j++) {
            const double* z = Z + (size_t)j * q;
            double e = 0.0, cv = 0.0;
            if (effCoef)
              for (int l = 0; l < q; l++) e += z[l] * b[(size_t)l * n + i];
            else
              e = ef[j];
            if (centCoef)
              for (int l = 0; l < q; l++) cv += z[l] * avg[l];
            else
              cv = cf[j];
            const int k = j - j0;
            const double ru = y[j] - fx[k] - px[k];
            const double res = ru - cv - e;
            ss += res * res;
            if (rowRes) rowRes[j] = res;
            if (rowsOnly) continue;
            const double ry = direct ? ru : res;
            for (int l = 0; l < q; l++) h[l] += z[l] * ry;
            rP[k] = direct ? (y[j] - fx[k]) - e : res;
            rF[k] = direct ? (y[j] - px[k]) - e : res;
            if (keep) {
              ef[j] = e;
              cf[j] = cv;
            }
          }
        }
      } else {
        for (int k = 0; k < len; k++) {
          const int j = j0 + k;
          const double res = y[j] - fx[k] - px[k] - cf[j] - ef[j];
          ss += res * res;
          if (rowRes) rowRes[j] = res;
          if (rowsOnly) continue;
          rP[k] = direct ? (y[j] - fx[k]) - ef[j] : res;
          rF[k] = direct ? (y[j] - px[k]) - ef[j] : res;
        }
      }
      if (rowsOnly) continue;
      double* part = sums + (size_t)c * width;
      if (pF > 0) projectDesignRows(a.fixedDesignT, s.fixedSparse, rF, part, j0, j1);
      if (pP > 0)
        projectDesignRows(a.penalizedDesignT, s.penalizedSparse, rP, part + pF, j0, j1);
      part[pF + pP] = ss;
      if (keep) {
        if (fixedCoef) std::copy(fF, fF + len, ff + j0);
        if (penCoef) std::copy(fP, fP + len, pf + j0);
      }
    }
  });
  if (rowsOnly) return;
  // The chunks' sums in chunk order.
  double* hF = s.fixedProj.data();
  double* hP = s.penalizedProj.data();
  for (int k = 0; k < pF; k++) hF[k] = 0.0;
  for (int k = 0; k < pP; k++) hP[k] = 0.0;
  double ss = 0.0;
  for (int c = 0; c < nChunks; c++) {
    const double* part = sums + (size_t)c * width;
    for (int k = 0; k < pF; k++) hF[k] += part[k];
    for (int k = 0; k < pP; k++) hP[k] += part[pF + k];
    ss += part[pF + pP];
  }
  s.residualSquares = ss;
  s.changeSize = 0.0;
  std::fill(s.unitChange.begin(), s.unitChange.end(), 0.0);
  s.unitChangePending = false;
  // The units' projections are formed from the coefficients as they are.
  s.penalizedPending = s.fixedPending = false;
}

void residualPass(SamplerState& s) { passRows(s, false); }

void residualRows(SamplerState& s) { passRows(s, true); }

void flushUnitChange(SamplerState& s) {
  if (!s.unitChangePending) return;
  s.unitChangePending = false;
  const int q = s.q, pF = s.a.nFixed, pP = s.a.nPenalized;
  const int width = pF + pP + 1;
  if (pF + pP == 0) return;
  double* d = s.unitChange.data();
  double* sums = s.chunkSums.data();
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkUnit.size() - 1;
  const double* UF = s.unitFixedCross.data();
  const double* UP = s.unitPenalizedCross.data();
  // Per chunk of units, then the chunks in order: the same sums for every
  // thread count.
  const int t = threadsFor(s.options.threads, (double)s.n * q * (pF + pP));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      double* part = sums + (size_t)c * width;
      for (int k = 0; k < pF + pP; k++) part[k] = 0.0;
      for (int i = chunkUnit[c]; i < chunkUnit[c + 1]; i++) {
        const double* di = d + (size_t)i * q;
        addTransposed(UF + (size_t)i * q * pF, q, pF, di, part);
        addTransposed(UP + (size_t)i * q * pP, q, pP, di, part + pF);
      }
    }
  });
  double* gF = s.fixedProj.data();
  double* gP = s.penalizedProj.data();
  for (int c = 0; c < nChunks; c++) {
    const double* part = sums + (size_t)c * width;
    for (int k = 0; k < pF; k++) gF[k] -= part[k];
    for (int k = 0; k < pP; k++) gP[k] -= part[pF + k];
  }
  std::fill(s.unitChange.begin(), s.unitChange.end(), 0.0);
}

void addUnitChange(SamplerState& s, int i, const double* d) {
  settleUnitProjections(s);
  const int q = s.q;
  const double* C = s.unitCross.data() + (size_t)i * q * q;
  double* g = s.unitProj.data() + (size_t)i * q;
  // The moves call this once per unit and dimension: the common sizes
  // unrolled, the same operations in the same order.
  double change;
  switch (q) {
    case 1: change = applyChange<1>(C, g, d, q, s.changeSize); break;
    case 2: change = applyChange<2>(C, g, d, q, s.changeSize); break;
    case 3: change = applyChange<3>(C, g, d, q, s.changeSize); break;
    default: change = applyChange(C, g, d, q, s.changeSize);
  }
  s.residualSquares += change;
  double* pending = s.unitChange.data() + (size_t)i * q;
  for (int l = 0; l < q; l++) pending[l] += d[l];
  s.unitChangePending = true;
}

void unitChangeTerms(SamplerState& s, int i, const double* d, double* change,
                     double* size) {
  const int q = s.q;
  const double* C = s.unitCross.data() + (size_t)i * q * q;
  double* g = s.unitProj.data() + (size_t)i * q;
  // addUnitChange's terms, added to a size of 0 (exactly the term).
  double sz = 0.0, ch;
  switch (q) {
    case 1: ch = applyChange<1>(C, g, d, q, sz); break;
    case 2: ch = applyChange<2>(C, g, d, q, sz); break;
    case 3: ch = applyChange<3>(C, g, d, q, sz); break;
    default: ch = applyChange(C, g, d, q, sz);
  }
  *change = ch;
  *size = sz;
  double* pending = s.unitChange.data() + (size_t)i * q;
  for (int l = 0; l < q; l++) pending[l] += d[l];
}

void addUnitTerms(SamplerState& s, const double* change, const double* size) {
  // Two chains of additions side by side, each in unit order.
  double squares = s.residualSquares, sizes = s.changeSize;
  for (int i = 0; i < s.n; i++) {
    squares += change[i];
    sizes += size[i];
  }
  s.residualSquares = squares;
  s.changeSize = sizes;
  s.unitChangePending = true;
}

void addEffectChanges(SamplerState& s, const double* before,
                      const double* avgBefore) {
  const int q = s.q, n = s.n;
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkUnit.size() - 1;
  double* sums = s.effectChunkSums.data();
  double* d = s.effectChangeScratch.data();
  // Units by chunks, each chunk's terms of the sum of squares in unit
  // order and the chunks then in order: the same sums for every thread
  // count.
  const int t = threadsFor(s.options.threads, (double)n * q * (q + 4));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int me) {
    double* di = d + (size_t)me * probStride(q);
    for (long long c = c0; c < c1; c++) {
      double ss = 0.0, size = 0.0;
      for (int i = chunkUnit[c]; i < chunkUnit[c + 1]; i++) {
        for (int l = 0; l < q; l++) {
          const size_t e = (size_t)l * n + i;
          di[l] = (b[e] + avg[l]) - (before[e] + avgBefore[l]);
        }
        const double* C = s.unitCross.data() + (size_t)i * q * q;
        double* g = s.unitProj.data() + (size_t)i * q;
        ss += applyChange(C, g, di, q, size);
        double* pending = s.unitChange.data() + (size_t)i * q;
        for (int l = 0; l < q; l++) pending[l] += di[l];
      }
      sums[2 * c] = ss;
      sums[2 * c + 1] = size;
    }
  });
  for (int c = 0; c < nChunks; c++) {
    s.residualSquares += sums[2 * c];
    s.changeSize += sums[2 * c + 1];
  }
  if (n > 0) s.unitChangePending = true;
}

void addFixedChange(SamplerState& s, const double* d) {
  const int pF = s.a.nFixed, pP = s.a.nPenalized;
  flushUnitChange(s);
  double* gF = s.fixedProj.data();
  const double* C = s.fixedCross.Store();
  s.residualSquares += applyChange(C, gF, d, pF, s.changeSize);
  if (pP > 0)
    subtractTransposed(s.fixedPenalizedCross.data(), pF, pP, d,
                       s.penalizedProj.data());
  if (s.q <= 0 || pF <= 0) return;
  // Carried to the units' projections by the next reader; the penalized
  // block's change, if it waits too, goes first, as it came first.
  if (s.fixedPending) settleUnitProjections(s);
  std::copy(d, d + pF, s.pendingFixed.begin());
  s.fixedPending = true;
}

void addPenalizedChange(SamplerState& s, const double* d) {
  const int pF = s.a.nFixed, pP = s.a.nPenalized;
  flushUnitChange(s);
  double* gP = s.penalizedProj.data();
  const double* C = s.penalizedCross.Store();
  s.residualSquares += applyChange(C, gP, d, pP, s.changeSize);
  if (pF > 0)
    subtractProduct(s.fixedPenalizedCross.data(), pF, pP, d, s.fixedProj.data());
  if (s.q <= 0 || pP <= 0) return;
  settleUnitProjections(s);
  std::copy(d, d + pP, s.pendingPenalized.begin());
  s.penalizedPending = true;
}

void settleUnitProjections(SamplerState& s) {
  if (s.penalizedPending)
    subtractUnitChange(s, s.unitPenalizedCross.data(), s.pendingPenalized.data(),
                       s.a.nPenalized);
  if (s.fixedPending)
    subtractUnitChange(s, s.unitFixedCross.data(), s.pendingFixed.data(), s.a.nFixed);
  s.penalizedPending = s.fixedPending = false;
}

// The two steps a piece's cross products are read in, compiled for two and
// for four lanes.
static inline __attribute__((always_inline)) void carryBody(SamplerState& s, int u0,
                                                           int u1) {
  const int q = s.q, pF = s.a.nFixed, pP = s.a.nPenalized;
  // Row by row as subtractUnitChange, the penalized change first.
  double* h = s.unitProj.data();
  const long long r0 = (long long)u0 * q, r1 = (long long)u1 * q;
  if (s.penalizedPending) {
    const double* c = s.unitPenalizedCross.data();
    const double* d = s.pendingPenalized.data();
    for (long long r = r0; r < r1; r++) h[r] -= rowChange(c + (size_t)r * pP, d, pP);
  }
  if (s.fixedPending) {
    const double* c = s.unitFixedCross.data();
    const double* d = s.pendingFixed.data();
    for (long long r = r0; r < r1; r++) h[r] -= rowChange(c + (size_t)r * pF, d, pF);
  }
}

template <int Q>
static inline __attribute__((always_inline)) void flushBody(SamplerState& s, int u0,
                                                           int u1,
                                                           const double* avgBefore,
                                                           double* part, double* d) {
  const int q = Q > 0 ? Q : s.q, n = s.n, pF = s.a.nFixed, pP = s.a.nPenalized;
  const double* b = s.unitEffects.Store();
  const double* before = s.effectsBefore.data();
  const double* UF = s.unitFixedCross.data();
  const double* UP = s.unitPenalizedCross.data();
  for (int k = 0; k < pF + pP; k++) part[k] = 0.0;
  double ss = 0.0, size = 0.0;
  for (int i = u0; i < u1; i++) {
    for (int l = 0; l < q; l++) {
      const size_t e = (size_t)l * n + i;
      d[l] = b[e] - (before[e] + avgBefore[l]);
    }
    // The unit's own projection and e'e, as addEffectChanges forms them.
    ss += applyChange<Q>(s.unitCross.data() + (size_t)i * q * q,
                         s.unitProj.data() + (size_t)i * q, d, q, size);
    addTransposed(UF + (size_t)i * q * pF, q, pF, d, part);
    addTransposed(UP + (size_t)i * q * pP, q, pP, d, part + pF);
  }
  part[pF + pP] = ss;
  part[pF + pP + 1] = size;
}

// flushBody of the units' size, for the small ones.
static inline __attribute__((always_inline)) void flushSized(SamplerState& s, int u0,
                                                            int u1,
                                                            const double* avgBefore,
                                                            double* part, double* d) {
  switch (s.q) {
    case 1: return flushBody<1>(s, u0, u1, avgBefore, part, d);
    case 2: return flushBody<2>(s, u0, u1, avgBefore, part, d);
    case 3: return flushBody<3>(s, u0, u1, avgBefore, part, d);
    default: return flushBody<0>(s, u0, u1, avgBefore, part, d);
  }
}
static void carryPlain(SamplerState& s, int u0, int u1) { carryBody(s, u0, u1); }
static void flushPlain(SamplerState& s, int u0, int u1, const double* avgBefore,
                       double* part, double* d) {
  flushSized(s, u0, u1, avgBefore, part, d);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE static void carryWide(SamplerState& s, int u0, int u1) {
  carryBody(s, u0, u1);
}
KORVELIN_WIDE static void flushWide(SamplerState& s, int u0, int u1,
                                    const double* avgBefore, double* part, double* d) {
  flushSized(s, u0, u1, avgBefore, part, d);
}
#endif

void carryCoefficientChanges(SamplerState& s, int u0, int u1) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return carryWide(s, u0, u1);
#endif
  carryPlain(s, u0, u1);
}

void flushUnitPiece(SamplerState& s, int u0, int u1, const double* avgBefore,
                    double* part, double* d) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return flushWide(s, u0, u1, avgBefore, part, d);
#endif
  flushPlain(s, u0, u1, avgBefore, part, d);
}

void subtractUnitChange(SamplerState& s, const double* cross,
                        const double* change, int p) {
  const int q = s.q;
  if (q <= 0 || p <= 0) return;
  double* h = s.unitProj.data();
  const int t = threadsFor(s.options.threads, (double)s.n * q * p);
  parallelRanges(t, (long long)s.n * q, 1024, [&](long long r0, long long r1, int) {
    for (long long r = r0; r < r1; r++) h[r] -= rowChange(cross + (size_t)r * p, change, p);
  });
}

// The working responses: the residual's projection plus the block's own
// fit's, and for the coefficients the centring fit's.
namespace {
void coefficientResponse(SamplerState& s, const double* g, const Matrix& cross,
                         const ColumnVector& coef, const std::vector<double>& centring,
                         const std::vector<double>& effectCross, int p, double* h) {
  if (fromArgs(s)) {
    std::copy(g, g + p, h);
    return;
  }
  flushUnitChange(s);
  const double* C = cross.Store();
  const double* beta = coef.Store();
  const double* avg = s.effectAverage.Store();
  for (int k = 0; k < p; k++) {
    double v = 0.0;
    for (int m = 0; m < p; m++) v += C[(size_t)k * p + m] * beta[m];
    double c = centring[k];
    if (s.centringLive) {
      c = 0.0;
      for (int l = 0; l < s.q; l++) c += effectCross[(size_t)k * s.q + l] * avg[l];
    }
    h[k] = g[k] + (v + c);
  }
}
}  // namespace

void penalizedResponse(SamplerState& s, double* h) {
  coefficientResponse(s, s.penalizedProj.data(), s.penalizedCross, s.betaPenalized,
                      s.penalizedCentring, s.penalizedEffectCross, s.a.nPenalized, h);
}

void fixedResponse(SamplerState& s, double* h) {
  coefficientResponse(s, s.fixedProj.data(), s.fixedCross, s.betaFixed,
                      s.fixedCentring, s.fixedEffectCross, s.a.nFixed, h);
}

void unitResidual(SamplerState& s, int i, double* out) {
  settleUnitProjections(s);
  const double* g = s.unitProj.data() + (size_t)i * s.q;
  std::copy(g, g + s.q, out);
}

void settleChanges(SamplerState& s) {
  // Terms added since the pass 2^8 times the sum of squares they leave
  // have cancelled in it and in the projections: the pass instead, which a
  // chain settling from far away needs in its first iterations, and which
  // then hardly ever comes due.
  if (s.changeSize > 256.0 * s.residualSquares) residualPass(s);
}

void afterDraw(SamplerState& s, bool& fromArg) {
  fromArg = false;
  residualPass(s);
  // The fits the blocks replace are read no more unless the run keeps
  // them: their memory goes back (N doubles each), before the iterations
  // that follow could allocate.
  if (!fromArgs(s) && !s.keepFits) {
    if (s.a.nFixed > 0) s.fixedFit.CleanUp();
    if (s.a.nPenalized > 0) s.penalizedFit.CleanUp();
    if (s.q > 0) s.effectFit.CleanUp();
    if (s.centringLive) s.centringFit.CleanUp();
  }
}
