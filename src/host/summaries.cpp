// Summaries over the draws of a fit: clusters()' criterion, predict()'s quantiles.
//
// Plain C-style code: the scratch comes from R_alloc, so an R error (a bad
// argument, an interrupt) frees it and no C++ object is ever skipped.
#include <R.h>
#include <Rinternals.h>
#include "numeric/numeric.h"
#include "sampler/state.h"
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>

namespace {

// The chains' label matrices, their number of units, largest label and draws.
struct CrossInput {
  SEXP labels;
  int n, K, S;
};

// The zero-based labels of the draws with slot[s] >= 0 (s over all chains'
// draws, 0-based) into rows[slot[s] * n + unit]: tiles of units, so that a
// tile's columns stay in cache while every draw of it is read.
template <class T>
void labelRows(const CrossInput& in, const int* slot, T* rows) {
  const int n = in.n, tile = 64;
  for (int c = 0, s0 = 0; c < Rf_length(in.labels); c++) {
    SEXP L = VECTOR_ELT(in.labels, c);
    const int S = Rf_nrows(L);
    const int* li = TYPEOF(L) == INTSXP ? INTEGER(L) : nullptr;
    const Rbyte* lr = TYPEOF(L) == RAWSXP ? RAW(L) : nullptr;
    for (int i0 = 0; i0 < n; i0 += tile) {
      const int i1 = std::min(n, i0 + tile);
      for (int r = 0; r < S; r++) {
        if (slot[s0 + r] < 0) continue;
        T* row = rows + (size_t)slot[s0 + r] * n;
        if (li) {
          for (int i = i0; i < i1; i++) row[i] = (T)(li[(size_t)i * S + r] - 1);
        } else {
          for (int i = i0; i < i1; i++) row[i] = (T)(lr[(size_t)i * S + r] - 1);
        }
      }
    }
    s0 += S;
  }
}

long long squares(const int* x, int m) {
  long long total = 0;
  for (int j = 0; j < m; j++) total += (long long)x[j] * x[j];
  return total;
}

// A run of consecutive draws of the candidates or of the references, and
// each unit's combination of their labels as one number below m: the
// cross-table of two runs then gives the cross-table of every pair of their
// draws, so that one count per unit serves count x count pairs. A lone draw's
// numbers are its labels (in the rows, lab null); a longer run's are its own,
// of the labels' type while they fit (else `wide`, 16 bits), with
// lab[g * m + v] the g-th draw's label in combination v. `largest` is the
// units of the most common combination: the 16-bit cells can take at most
// that many. `same` is the chance that two units share their combination.
struct Run {
  const void* id;
  const int* lab;
  int first, count, m, largest;
  double same;
  bool wide;
};

// Longest runs: four draws, and at most cap combinations (fewer with few
// units, whose tables would cost more than their counts).
const int runDraws = 4;
int combinationCap(int n) { return std::max(4, std::min(400, (int)std::sqrt((double)n))); }

// Scratch of one thread for building runs: the combination of a key
// (earlier combination x top + label), the keys in order, the labels of
// the combinations and a unit's next combination.
struct RunScratch {
  int *code, *key, *lab;
  uint16_t* next;
};

template <class T>
void countsOf(const T* id, int n, Run& r, int* counts) {
  for (int v = 0; v < r.m; v++) counts[v] = 0;
  for (int i = 0; i < n; i++) counts[id[i]]++;
  r.largest = *std::max_element(counts, counts + r.m);
  r.same = 0.0;
  for (int v = 0; v < r.m; v++) r.same += (double)counts[v] * counts[v];
  r.same /= (double)n * n;
}

// The combinations of `was` (below m) with the labels `add` into w.next,
// numbered by first appearance; their number, or -1 beyond cap.
template <class P, class T>
int combine(const P* was, const T* add, int n, int m, int top, int cap, const RunScratch& w) {
  for (int k = 0; k < m * top; k++) w.code[k] = -1;
  int made = 0;
  for (int i = 0; i < n; i++) {
    const int k = (int)was[i] * top + add[i];
    int v = w.code[k];
    if (v < 0) {
      if (made == cap) return -1;
      w.key[made] = k;
      v = w.code[k] = made++;
    }
    w.next[i] = (uint16_t)v;
  }
  return made;
}

// The runs of positions [p0, p1) of a list of draws (row of position p:
// rowOf[p]), each as long as its combinations stay within cap (pairCap for
// the first two draws, cap <= pairCap); a run of several draws takes the
// next of the storage slots ids/labs, of n and of runDraws * pairCap
// numbers. Returns the number of runs written to out.
template <class T>
int buildRuns(const T* const* rowOf, int p0, int p1, int n, int top, int cap, int pairCap,
              uint16_t* ids, int* labs, const RunScratch& w, Run* out) {
  int runs = 0, slot = 0;
  for (int p = p0; p < p1;) {
    Run r;
    r.first = p;
    r.count = 1;
    r.m = top;
    r.id = rowOf[p];
    r.lab = nullptr;
    r.wide = false;
    uint16_t* own = ids + (size_t)slot * n;
    int* lab = labs + (size_t)slot * runDraws * pairCap;
    while (pairCap > 1 && r.count < runDraws && p + r.count < p1) {
      const T* add = rowOf[p + r.count];
      const int most = r.count == 1 ? pairCap : cap;
      const int m = r.wide ? combine((const uint16_t*)r.id, add, n, r.m, top, most, w)
                           : combine((const T*)r.id, add, n, r.m, top, most, w);
      if (m < 0) break;
      // The labels of the new combinations: the earlier draws' from the
      // combination they extend, the added draw's from the key.
      for (int v = 0; v < m; v++) {
        const int before = w.key[v] / top;
        for (int g = 0; g < r.count; g++)
          w.lab[g * m + v] = r.lab ? r.lab[g * r.m + before] : before;
        w.lab[r.count * m + v] = w.key[v] % top;
      }
      std::copy(w.lab, w.lab + (size_t)(r.count + 1) * m, lab);
      r.wide = sizeof(T) > 1 || m > 256;
      if (r.wide) std::copy(w.next, w.next + n, own);
      else std::copy(w.next, w.next + n, (T*)own);
      r.id = own;
      r.lab = lab;
      r.m = m;
      r.count++;
    }
    if (r.lab) slot++;
    if (r.wide) countsOf((const uint16_t*)r.id, n, r, w.code);
    else countsOf((const T*)r.id, n, r, w.code);
    out[runs++] = r;
    p += r.count;
  }
  return runs;
}

// Scratch of one thread for a pair of runs: the 16-bit cross-table of their
// combinations, its rows summed by each candidate's label, one cross-table
// of labels.
struct PairScratch {
  uint16_t* cells;
  int *byLabel, *table;
};

// The cross-table of the combinations of runs a and b (units [i0, i1)) in
// `copies` tables, a unit in each in turn, summed into `by` by each of a's
// draws' labels; the tables are left zero.
template <class A, class B, int copies>
void countPair(const Run& a, const Run& b, int i0, int i1, int top, uint16_t* cells, int* by) {
  const A* x = (const A*)a.id;
  const B* y = (const B*)b.id;
  const int ma = a.m, mb = b.m;
  const size_t size = (size_t)ma * mb;
  int i = i0;
  if (copies == 1) {
    // Four addresses ahead of their increments.
    for (; i + 4 <= i1; i += 4) {
      const int k0 = (int)x[i] * mb + y[i], k1 = (int)x[i + 1] * mb + y[i + 1];
      const int k2 = (int)x[i + 2] * mb + y[i + 2], k3 = (int)x[i + 3] * mb + y[i + 3];
      cells[k0]++;
      cells[k1]++;
      cells[k2]++;
      cells[k3]++;
    }
  } else {
    uint16_t *c1 = cells + size, *c2 = c1 + size, *c3 = c2 + size;
    for (; i + 4 <= i1; i += 4) {
      cells[(int)x[i] * mb + y[i]]++;
      c1[(int)x[i + 1] * mb + y[i + 1]]++;
      c2[(int)x[i + 2] * mb + y[i + 2]]++;
      c3[(int)x[i + 3] * mb + y[i + 3]]++;
    }
  }
  for (; i < i1; i++) cells[(int)x[i] * mb + y[i]]++;
  for (int u = 0; u < ma; u++) {
    uint16_t* row = cells + (size_t)u * mb;
    if (copies > 1) {
      uint16_t *r1 = row + size, *r2 = r1 + size, *r3 = r2 + size;
      for (int g = 0; g < a.count; g++) {
        const int c = a.lab ? a.lab[g * ma + u] : u;
        int* to = by + ((size_t)g * top + c) * mb;
        for (int v = 0; v < mb; v++) to[v] += (int)row[v] + r1[v] + r2[v] + r3[v];
      }
      for (int v = 0; v < mb; v++) r1[v] = r2[v] = r3[v] = 0;
    } else {
      for (int g = 0; g < a.count; g++) {
        const int c = a.lab ? a.lab[g * ma + u] : u;
        int* to = by + ((size_t)g * top + c) * mb;
        for (int v = 0; v < mb; v++) to[v] += row[v];
      }
    }
    for (int v = 0; v < mb; v++) row[v] = 0;
  }
}

// Q(s, t) = sum_{c,k} n_ck(s, t)^2 for every candidate s of run a and
// reference t of run b, into q[s * R + t] (s, t positions in their lists).
template <class A, class B>
void runPair(const Run& a, const Run& b, int n, int top, const PairScratch& w, long long* q,
             int R) {
  const int mb = b.m;
  int* by = w.byLabel;
  std::fill(by, by + (size_t)a.count * top * mb, 0);
  // Where neighbouring units often share a cell, each would wait on the
  // other's increment: four tables then, a unit in each in turn.
  const bool crowded = a.same * b.same > 1.0 / 256;
  // A cell holds at most the units of a combination, and of a table of four
  // a quarter of the units, the last three aside: only beyond these 16 bits
  // pieces of units at a time.
  const int chunk = (a.largest <= 65535 || b.largest <= 65535) ? n : crowded ? 4 * 65532 : 65535;
  for (int i0 = 0; i0 < n; i0 += chunk) {
    const int i1 = std::min(n, i0 + chunk);
    if (crowded) countPair<A, B, 4>(a, b, i0, i1, top, w.cells, by);
    else countPair<A, B, 1>(a, b, i0, i1, top, w.cells, by);
  }
  int* table = w.table;
  for (int g = 0; g < a.count; g++)
    for (int h = 0; h < b.count; h++) {
      std::fill(table, table + (size_t)top * top, 0);
      const int* lab = b.lab ? b.lab + h * mb : nullptr;
      for (int c = 0; c < top; c++) {
        const int* from = by + ((size_t)g * top + c) * mb;
        int* row = table + (size_t)c * top;
        if (lab)
          for (int v = 0; v < mb; v++) row[lab[v]] += from[v];
        else
          for (int v = 0; v < mb; v++) row[v] += from[v];
      }
      q[(size_t)(a.first + g) * R + b.first + h] = squares(table, top * top);
    }
}

template <class T>
void runPairOf(const Run& a, const Run& b, int n, int top, const PairScratch& w, long long* q,
               int R) {
  if (a.wide && b.wide) runPair<uint16_t, uint16_t>(a, b, n, top, w, q, R);
  else if (a.wide) runPair<uint16_t, T>(a, b, n, top, w, q, R);
  else if (b.wide) runPair<T, uint16_t>(a, b, n, top, w, q, R);
  else runPair<T, T>(a, b, n, top, w, q, R);
}

// The runs of a list of L draws on nt threads: pieces of 16 positions, each
// in its own runs, so that the runs do not depend on the thread count.
// Returns the number of runs, written to out in list order.
template <class T>
int runsOf(const T* const* rowOf, int L, int n, int top, int cap, int pairCap, int nt,
           const RunScratch* w, Run* out) {
  const int piece = 16, pieces = (L + piece - 1) / piece;
  const bool several = pairCap > 1;
  const int slots = several ? piece / 2 : 0;
  uint16_t* ids = (uint16_t*)R_alloc((size_t)pieces * slots * n + 1, sizeof(uint16_t));
  int* labs = (int*)R_alloc((size_t)pieces * slots * runDraws * pairCap + 1, sizeof(int));
  Run* all = (Run*)R_alloc(L, sizeof(Run));
  int* made = (int*)R_alloc(pieces, sizeof(int));
  parallelRanges(threadsFor(nt, (double)L * n), pieces, 1, [&](long long j0, long long j1, int me) {
    for (long long j = j0; j < j1; j++) {
      const int p0 = (int)j * piece, p1 = std::min(L, p0 + piece);
      made[j] = buildRuns<T>(rowOf, p0, p1, n, top, cap, pairCap, ids + (size_t)j * slots * n,
                             labs + (size_t)j * slots * runDraws * pairCap, w[me], all + p0);
    }
  });
  int runs = 0;
  for (int j = 0; j < pieces; j++)
    for (int k = 0; k < made[j]; k++) out[runs++] = all[j * piece + k];
  return runs;
}

template <class T>
void crossSumsOf(const CrossInput& in, const int* cs, int C, const int* rs, int R, int threads,
                 int cap, double* out) {
  const int n = in.n, K = in.K, S = in.S;
  // The labels of every draw used, a row per draw; a draw both candidate
  // and reference is read once.
  int* slot = (int*)R_alloc(S, sizeof(int));
  int* candAt = (int*)R_alloc(S, sizeof(int));
  int* refAt = (int*)R_alloc(S, sizeof(int));
  for (int s = 0; s < S; s++) slot[s] = candAt[s] = refAt[s] = -1;
  int used = 0;
  for (int c = 0; c < C; c++) {
    if (slot[cs[c] - 1] < 0) slot[cs[c] - 1] = used++;
    if (candAt[cs[c] - 1] < 0) candAt[cs[c] - 1] = c;
  }
  for (int t = 0; t < R; t++) {
    if (slot[rs[t] - 1] < 0) slot[rs[t] - 1] = used++;
    if (refAt[rs[t] - 1] < 0) refAt[rs[t] - 1] = t;
  }
  T* rows = (T*)R_alloc((size_t)used * n, sizeof(T));
  labelRows<T>(in, slot, rows);
  // Q(s, t) = sum_{c,k} n_ck(s, t)^2 is symmetric: of two draws that are
  // both candidates and references, the later candidate takes the pair from
  // the earlier one's row of q instead of counting it again.
  long long* q = (long long*)R_alloc((size_t)C * R, sizeof(long long));
  char* direct = (char*)R_alloc((size_t)C * R, 1);
  for (int c = 0; c < C; c++)
    for (int t = 0; t < R; t++) {
      const int other = candAt[rs[t] - 1];
      direct[(size_t)c * R + t] = !(other >= 0 && other < c && refAt[cs[c] - 1] >= 0);
    }
  const int nt = threadsFor(threads, (double)C * R * n);
  // Wider combinations than the labels' 16 bits cannot take; labels beyond
  // a byte come one draw at a time.
  const bool given = cap > 0;
  if (!given) cap = combinationCap(n);
  if (sizeof(T) > 1 || (long long)K * K > 65536) cap = 1;
  cap = std::min(cap, 65535);
  // Unless the cap is given, candidates pair up even with all K^2
  // combinations of two draws where their tables with one reference draw
  // cost less than the increments they save; the references' runs are then
  // bounded below.
  int capC = cap;
  if (!given && cap > 1 && K * K <= 400 && 2 * K * K * K <= n) capC = std::max(cap, K * K);
  const int keys = capC > 1 ? std::max(capC, K) * K : K;
  RunScratch* rw = (RunScratch*)R_alloc(nt, sizeof(RunScratch));
  for (int t = 0; t < nt; t++) {
    rw[t].code = (int*)R_alloc(keys, sizeof(int));
    rw[t].key = (int*)R_alloc(capC + 1, sizeof(int));
    rw[t].lab = (int*)R_alloc((size_t)runDraws * capC + 1, sizeof(int));
    rw[t].next = (uint16_t*)R_alloc(capC > 1 ? n : 1, sizeof(uint16_t));
  }
  const T** candRow = (const T**)R_alloc(C, sizeof(T*));
  const T** refRow = (const T**)R_alloc(R, sizeof(T*));
  for (int c = 0; c < C; c++) candRow[c] = rows + (size_t)slot[cs[c] - 1] * n;
  for (int t = 0; t < R; t++) refRow[t] = rows + (size_t)slot[rs[t] - 1] * n;
  Run* ca = (Run*)R_alloc(C, sizeof(Run));
  const int nc = runsOf<T>(candRow, C, n, K, cap, capC, nt, rw, ca);
  int wa = 1, wb = 1, ga = 1;
  for (int j = 0; j < nc; j++) wa = std::max(wa, ca[j].m), ga = std::max(ga, ca[j].count);
  // The references' runs: their tables with the candidates' at most twice as
  // many cells as units, so that the sums by label (in order, cheap) cost
  // less than the counts they save.
  const int capR = given ? cap : std::min(cap, std::max(1, 2 * n / wa));
  // The same list of draws both ways (as clusters() has it): the same runs.
  bool same = C == R && capR == cap && capR == capC;
  for (int j = 0; same && j < C; j++) same = cs[j] == rs[j];
  Run* ra = ca;
  int nr = nc;
  if (!same) {
    ra = (Run*)R_alloc(R, sizeof(Run));
    nr = runsOf<T>(refRow, R, n, K, capR, capR, nt, rw, ra);
  }
  for (int j = 0; j < nr; j++) wb = std::max(wb, ra[j].m);
  PairScratch* scratch = (PairScratch*)R_alloc(nt, sizeof(PairScratch));
  for (int t = 0; t < nt; t++) {
    scratch[t].cells = (uint16_t*)R_alloc((size_t)4 * wa * wb, sizeof(uint16_t));
    std::fill(scratch[t].cells, scratch[t].cells + (size_t)4 * wa * wb, 0);
    scratch[t].byLabel = (int*)R_alloc((size_t)ga * K * wb, sizeof(int));
    scratch[t].table = (int*)R_alloc((size_t)K * K, sizeof(int));
  }
  // Pieces of candidate runs between the checks for an interrupt; a pair of
  // runs is counted when one of its pairs of draws is wanted directly.
  const int piece = 4 * nt;
  for (int p0 = 0; p0 < nc; p0 += piece) {
    const int p1 = std::min(nc, p0 + piece);
    parallelRanges(nt, p1 - p0, 1, [&](long long u0, long long u1, int me) {
      for (long long u = p0 + u0; u < p0 + u1; u++) {
        const Run& a = ca[u];
        for (int j = 0; j < nr; j++) {
          const Run& b = ra[j];
          bool want = false;
          for (int g = 0; g < a.count && !want; g++)
            for (int h = 0; h < b.count && !want; h++)
              want = direct[(size_t)(a.first + g) * R + b.first + h];
          if (want) runPairOf<T>(a, b, n, K, scratch[me], q, R);
        }
        for (int g = 0; g < a.count; g++) {
          const T* own = candRow[a.first + g];
          int* counts = scratch[me].table;
          for (int k = 0; k < K; k++) counts[k] = 0;
          for (int i = 0; i < n; i++) counts[own[i]]++;
          out[C + a.first + g] = (double)squares(counts, K);
        }
      }
    });
    R_CheckUserInterrupt();
  }
  for (int c = 0; c < C; c++) {
    long long total = 0;
    for (int t = 0; t < R; t++)
      total += direct[(size_t)c * R + t] ? q[(size_t)c * R + t]
                                          : q[(size_t)candAt[rs[t] - 1] * R + refAt[cs[c] - 1]];
    out[c] = (double)total / R;
  }
}

void crossSums(const CrossInput& in, const int* cs, int C, const int* rs, int R, int threads,
               int cap, double* out) {
  if (in.K <= 256) crossSumsOf<unsigned char>(in, cs, C, rs, R, threads, cap, out);
  else crossSumsOf<int>(in, cs, C, rs, R, threads, cap, out);
}

}  // namespace

extern "C" {

// labels: a list of S_c x n integer (or raw) matrices of component numbers
// 1..K, the chains' draws one after another; cand, ref: draw numbers
// (1-based) among them. For each candidate s, the mean over the reference
// draws t of sum_{c,k} (number of units with label c in s and k in t)^2, and
// the sum of s's squared cluster sizes: a C x 2 matrix. On `threads`
// threads: the sums are whole numbers, so exact in any order. `cap` bounds
// the label combinations of a run of draws (0: by the number of units, 1: a
// draw at a time); the sums do not depend on it.
SEXP R_korvelinCrossSums(SEXP labels, SEXP cand, SEXP ref, SEXP nComponents, SEXP threads,
                         SEXP cap) {
  if (TYPEOF(labels) != VECSXP || TYPEOF(cand) != INTSXP || TYPEOF(ref) != INTSXP ||
      TYPEOF(nComponents) != INTSXP || XLENGTH(nComponents) != 1 || TYPEOF(threads) != INTSXP ||
      XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1 || TYPEOF(cap) != INTSXP ||
      XLENGTH(cap) != 1 || INTEGER(cap)[0] < 0)
    Rf_error("cross sums: labels must be a list, cand, ref, K, threads and cap integer");
  const int nChains = Rf_length(labels);
  if (nChains < 1) Rf_error("cross sums: no chains");
  const int K = INTEGER(nComponents)[0];
  int n = -1, S = 0;
  for (int c = 0; c < nChains; c++) {
    SEXP L = VECTOR_ELT(labels, c);
    if ((TYPEOF(L) != INTSXP && TYPEOF(L) != RAWSXP) || !Rf_isMatrix(L))
      Rf_error("cross sums: every chain's labels must be an integer or raw matrix");
    if (n >= 0 && Rf_ncols(L) != n) Rf_error("cross sums: the chains have different units");
    n = Rf_ncols(L);
    S += Rf_nrows(L);
  }
  const int C = Rf_length(cand), R = Rf_length(ref);
  if (K < 1 || R < 1) Rf_error("cross sums: no components or no reference draws");
  const int* cs = INTEGER(cand);
  const int* rs = INTEGER(ref);
  for (int i = 0; i < C; i++)
    if (cs[i] < 1 || cs[i] > S) Rf_error("cross sums: candidate draw out of range");
  for (int i = 0; i < R; i++)
    if (rs[i] < 1 || rs[i] > S) Rf_error("cross sums: reference draw out of range");
  // K bounds the labels; the tables need only the largest one.
  int top = 1;
  for (int c = 0; c < nChains; c++) {
    SEXP L = VECTOR_ELT(labels, c);
    const R_xlen_t len = XLENGTH(L);
    int lo = INT_MAX, hi = 0;
    if (TYPEOF(L) == INTSXP) {
      const int* l = INTEGER(L);
      for (R_xlen_t i = 0; i < len; i++) {
        lo = std::min(lo, l[i]);
        hi = std::max(hi, l[i]);
      }
    } else {
      const Rbyte* l = RAW(L);
      for (R_xlen_t i = 0; i < len; i++) {
        lo = std::min(lo, (int)l[i]);
        hi = std::max(hi, (int)l[i]);
      }
    }
    // NA_INTEGER is INT_MIN, below 1.
    if (len && (lo < 1 || hi > K)) Rf_error("cross sums: labels must lie in 1..K");
    top = std::max(top, hi);
  }
  CrossInput in;
  in.labels = labels;
  in.n = n;
  in.K = top;
  in.S = S;
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, C, 2));
  crossSums(in, cs, C, rs, R, INTEGER(threads)[0], INTEGER(cap)[0], REAL(out));
  Rf_unprotect(1);
  return out;
}

}  // extern "C"

namespace {
// The order statistics lo and lo + 1 (0-based) of x[0..S). A sorted
// subsample `sub` (ns values) brackets them: one pass counts the values
// below the bracket and collects those inside, and only those are selected
// from; when the bracket misses (rarely), the whole column is.
void orderPair(double* x, int S, int lo, const double* sub, int ns, double* cand,
               double& a, double& b) {
  const int hi = lo + 1 < S ? lo + 1 : lo;
  const double p = (lo + 0.5) / S, pos = p * ns;
  const double margin = 4.0 * std::sqrt(ns * p * (1.0 - p)) + 2.0;
  const int rlo = (int)std::floor(pos - margin), rhi = (int)std::ceil(pos + margin);
  const double L = rlo >= 0 ? sub[rlo] : -INFINITY;
  const double U = rhi < ns ? sub[rhi] : INFINITY;
  int below = 0, n = 0;
  for (int s = 0; s < S; s++) {
    const double v = x[s];
    if (v < L) below++;
    else if (v <= U) cand[n++] = v;
  }
  const int k = lo - below;
  if (k >= 0 && k + (hi - lo) < n) {
    std::nth_element(cand, cand + k, cand + n);
    a = cand[k];
    b = hi == lo ? a : *std::min_element(cand + k + 1, cand + n);
    return;
  }
  std::nth_element(x, x + lo, x + S);
  a = x[lo];
  b = hi == lo ? a : *std::min_element(x + lo + 1, x + S);
}
}  // namespace

extern "C" {

// Quantiles of type 7 (as stats::quantile) over the draws, per column, for
// predict(): column j is draws[, j] when `design` is NULL; otherwise the
// linear predictor coef %*% design[j, ] + offset[j] of the coefficient
// draws `draws` (S x P, design m x P), plus sum_r Z[j, r] *
// units[[r]][, at[j]] when `units` (q S x u matrices) is not empty and at[j]
// is not NA. No draws x rows matrix is formed. Returns m x length(probs);
// NA for a column with a missing value.
SEXP R_korvelinColumnQuantiles(SEXP draws, SEXP design, SEXP offset, SEXP units,
                               SEXP at, SEXP Z, SEXP probs) {
  if (TYPEOF(draws) != REALSXP || !Rf_isMatrix(draws) || TYPEOF(units) != VECSXP ||
      TYPEOF(probs) != REALSXP)
    Rf_error("column quantiles: draws must be a double matrix, units a list, probs double");
  const int S = Rf_nrows(draws), np = Rf_length(probs), q = Rf_length(units);
  const bool linear = design != R_NilValue;
  int m = Rf_ncols(draws), P = 0;
  if (linear) {
    if (TYPEOF(design) != REALSXP || !Rf_isMatrix(design) || Rf_ncols(design) != Rf_ncols(draws) ||
        TYPEOF(offset) != REALSXP || Rf_length(offset) != Rf_nrows(design))
      Rf_error("column quantiles: design must be m x P with P the columns of draws, offset of length m");
    m = Rf_nrows(design);
    P = Rf_ncols(design);
  }
  const double* pr = REAL(probs);
  for (int k = 0; k < np; k++)
    if (!(pr[k] >= 0.0 && pr[k] <= 1.0)) Rf_error("column quantiles: probs must lie in [0, 1]");
  if (S < 1) Rf_error("column quantiles: no draws");
  const int* idx = nullptr;
  const double* z = nullptr;
  int u = 0;
  if (q > 0) {
    if (TYPEOF(at) != INTSXP || Rf_length(at) != m || TYPEOF(Z) != REALSXP || !Rf_isMatrix(Z) ||
        Rf_nrows(Z) != m || Rf_ncols(Z) != q)
      Rf_error("column quantiles: at must give one unit per column and Z be m x q");
    idx = INTEGER(at);
    z = REAL(Z);
    for (int r = 0; r < q; r++) {
      SEXP B = VECTOR_ELT(units, r);
      if (TYPEOF(B) != REALSXP || !Rf_isMatrix(B) || Rf_nrows(B) != S ||
          (r > 0 && Rf_ncols(B) != u))
        Rf_error("column quantiles: unit draws must be S x units double matrices");
      u = Rf_ncols(B);
    }
    for (int j = 0; j < m; j++)
      if (idx[j] != NA_INTEGER && (idx[j] < 1 || idx[j] > u))
        Rf_error("column quantiles: unit index out of range");
  }
  const double** B = (const double**)R_alloc(q > 0 ? q : 1, sizeof(double*));
  for (int r = 0; r < q; r++) B[r] = REAL(VECTOR_ELT(units, r));
  double* buf = (double*)R_alloc(S, sizeof(double));
  double* cand = (double*)R_alloc(S, sizeof(double));
  const int step = S > 256 ? S / 256 : 1;
  double* sub = (double*)R_alloc(S / step + 1, sizeof(double));
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, m, np));
  double* o = REAL(out);
  const double* d = REAL(draws);
  const double* X = linear ? REAL(design) : nullptr;
  const double* off = linear ? REAL(offset) : nullptr;
  for (int j = 0; j < m; j++) {
    if (linear) {
      for (int s = 0; s < S; s++) buf[s] = off[j];
      for (int c = 0; c < P; c++) {
        const double x = X[j + (size_t)c * m];
        const double* col = d + (size_t)c * S;
        for (int s = 0; s < S; s++) buf[s] += x * col[s];
      }
    } else {
      const double* col = d + (size_t)j * S;
      for (int s = 0; s < S; s++) buf[s] = col[s];
    }
    if (q > 0 && idx[j] != NA_INTEGER) {
      for (int r = 0; r < q; r++) {
        const double zr = z[j + (size_t)r * m];
        const double* b = B[r] + (size_t)(idx[j] - 1) * S;
        for (int s = 0; s < S; s++) buf[s] += zr * b[s];
      }
    }
    bool missing = false;
    for (int s = 0; s < S && !missing; s++) missing = std::isnan(buf[s]);
    int ns = 0;
    if (!missing) {
      for (int s = step / 2; s < S; s += step) sub[ns++] = buf[s];
      std::sort(sub, sub + ns);
    }
    for (int k = 0; k < np; k++) {
      if (missing) {
        o[j + (size_t)k * m] = NA_REAL;
        continue;
      }
      // As stats::quantile: index h = (S - 1) p from 0, interpolated as
      // (1 - f) x_lo + f x_hi where the two differ.
      const double h = (S - 1) * pr[k];
      int lo = (int)std::floor(h);
      if (lo > S - 1) lo = S - 1;
      double a, b;
      orderPair(buf, S, lo, sub, ns, cand, a, b);
      const double f = h - lo;
      o[j + (size_t)k * m] = (f > 0.0 && b != a) ? (1.0 - f) * a + f * b : a;
    }
    if (j % 1024 == 1023) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return out;
}

}  // extern "C"

extern "C" {

// The sums over the draws of the units' effects on the data's scale, from
// the sampler's draws `raw` (S x .) without forming them: for random column
// r and unit i the draw in column cols[(r - 1) n + i] of raw becomes
// raw * scale[r] + shift[r], less lent[s] in column j0 (when lent is not
// NULL) and less gmean[s, r], and is added to start[(r - 1) n + i] draw by
// draw in their order, as the former R code added the rows.
SEXP R_korvelinEffectSums(SEXP raw, SEXP cols, SEXP scale, SEXP shift, SEXP lent, SEXP j0,
                          SEXP gmean, SEXP start) {
  if (TYPEOF(raw) != REALSXP || !Rf_isMatrix(raw) || TYPEOF(cols) != INTSXP ||
      TYPEOF(scale) != REALSXP || TYPEOF(shift) != REALSXP || TYPEOF(j0) != INTSXP ||
      XLENGTH(j0) != 1 || TYPEOF(gmean) != REALSXP || !Rf_isMatrix(gmean))
    Rf_error("effect sums: bad argument types");
  const int S = Rf_nrows(raw), W = Rf_ncols(raw), q = Rf_length(scale);
  const R_xlen_t len = XLENGTH(cols);
  if (q < 1 || Rf_length(shift) != q || len % q != 0 || Rf_nrows(gmean) != S ||
      Rf_ncols(gmean) != q)
    Rf_error("effect sums: the scales, shifts and means do not match the columns");
  if (!Rf_isNull(lent) && (TYPEOF(lent) != REALSXP || XLENGTH(lent) != S))
    Rf_error("effect sums: lent must be NULL or one number per draw");
  if (!Rf_isNull(start) && (TYPEOF(start) != REALSXP || XLENGTH(start) != len))
    Rf_error("effect sums: start must be NULL or one number per column");
  const int* cl = INTEGER(cols);
  for (R_xlen_t j = 0; j < len; j++)
    if (cl[j] < 1 || cl[j] > W) Rf_error("effect sums: column out of range");
  const R_xlen_t n = len / q;
  const double* x = REAL(raw);
  const double* T = REAL(scale);
  const double* sh = REAL(shift);
  const double* lt = Rf_isNull(lent) ? nullptr : REAL(lent);
  const int jl = INTEGER(j0)[0] - 1;
  const double* gm = REAL(gmean);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, len));
  double* o = REAL(out);
  for (R_xlen_t j = 0; j < len; j++) o[j] = Rf_isNull(start) ? 0.0 : REAL(start)[j];
  // A block of units at a time over all draws: each sum stays in a
  // register while its column is read in order.
  for (int r = 0; r < q; r++) {
    const double* g = gm + (R_xlen_t)r * S;
    const bool lend = lt && r == jl;
    for (R_xlen_t i = 0; i < n; i++) {
      const double* col = x + (R_xlen_t)(cl[r * n + i] - 1) * S;
      double acc = o[r * n + i];
      if (lend) {
        for (int s = 0; s < S; s++) {
          double m = col[s] * T[r] + sh[r];
          m = m - lt[s];
          acc = acc + (m - g[s]);
        }
      } else {
        for (int s = 0; s < S; s++) acc = acc + ((col[s] * T[r] + sh[r]) - g[s]);
      }
      o[r * n + i] = acc;
    }
  }
  Rf_unprotect(1);
  return out;
}

// Columns `cols` of the real matrix `raw`, the labels 1..K of a plain
// record, as the fit keeps them: a raw matrix when K <= 255, else integers.
SEXP R_korvelinLabelColumns(SEXP raw, SEXP cols, SEXP nComponents) {
  if (TYPEOF(raw) != REALSXP || !Rf_isMatrix(raw) || TYPEOF(cols) != INTSXP ||
      TYPEOF(nComponents) != INTSXP || XLENGTH(nComponents) != 1)
    Rf_error("label columns: raw must be a real matrix, cols and K integer");
  const int S = Rf_nrows(raw), W = Rf_ncols(raw), m = Rf_length(cols);
  const int K = INTEGER(nComponents)[0];
  if (K < 1) Rf_error("label columns: K must be positive");
  const int* cl = INTEGER(cols);
  for (int j = 0; j < m; j++)
    if (cl[j] < 1 || cl[j] > W) Rf_error("label columns: column out of range");
  const double* x = REAL(raw);
  for (int j = 0; j < m; j++) {
    const double* col = x + (R_xlen_t)(cl[j] - 1) * S;
    for (int s = 0; s < S; s++)
      if (!(col[s] >= 1.0 && col[s] <= K && col[s] == (int)col[s]))
        Rf_error("label columns: a label is not a component number 1 to K");
  }
  const bool bytes = K <= 255;
  SEXP out = Rf_protect(Rf_allocMatrix(bytes ? RAWSXP : INTSXP, S, m));
  for (int j = 0; j < m; j++) {
    const double* col = x + (R_xlen_t)(cl[j] - 1) * S;
    if (bytes) {
      Rbyte* oc = RAW(out) + (R_xlen_t)j * S;
      for (int s = 0; s < S; s++) oc[s] = (Rbyte)col[s];
    } else {
      int* oc = INTEGER(out) + (R_xlen_t)j * S;
      for (int s = 0; s < S; s++) oc[s] = (int)col[s];
    }
  }
  Rf_unprotect(1);
  return out;
}

// The draws' fixed coefficients on the data's scale, the part lent to the
// intercepts and the means of G (drawMeans, draw by draw) from the raw
// fixed coefficients (S x nF), weights (S x K) and locations (S x q K),
// under the map of the sums (fixedScale nF x nF, fixedShift and fixedCross
// nF, scale and shift q, lendColumn 0 to q): list(beta, lent, gmean).
SEXP R_korvelinDrawMeans(SEXP b, SEXP w, SEXP loc, SEXP fixedScale, SEXP fixedShift,
                         SEXP fixedCross, SEXP scale, SEXP shift, SEXP lendColumn) {
  SEXP mats[] = {b, w, loc};
  for (SEXP x : mats)
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("draw means: the draws must be double matrices");
  SEXP vecs[] = {fixedScale, fixedShift, fixedCross, scale, shift};
  for (SEXP x : vecs)
    if (TYPEOF(x) != REALSXP) Rf_error("draw means: the map must be double");
  const int S = Rf_nrows(b), nF = Rf_ncols(b), K = Rf_ncols(w), q = Rf_length(scale);
  if (Rf_nrows(w) != S || Rf_nrows(loc) != S || (double)Rf_ncols(loc) != (double)q * K ||
      XLENGTH(fixedScale) != (R_xlen_t)nF * nF || Rf_length(fixedShift) != nF ||
      Rf_length(fixedCross) != nF || Rf_length(shift) != q)
    Rf_error("draw means: the sizes of the draws and the map do not match");
  if (TYPEOF(lendColumn) != INTSXP || XLENGTH(lendColumn) != 1 || INTEGER(lendColumn)[0] < 0 ||
      INTEGER(lendColumn)[0] > q)
    Rf_error("draw means: lendColumn must be one integer from 0 to q");
  DrawMap m;
  m.fixedScale = REAL(fixedScale);
  m.fixedShift = REAL(fixedShift);
  m.fixedCross = REAL(fixedCross);
  m.scale = REAL(scale);
  m.shift = REAL(shift);
  m.lendColumn = INTEGER(lendColumn)[0];
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP beta = Rf_allocMatrix(REALSXP, S, nF);
  SET_VECTOR_ELT(out, 0, beta);
  SEXP lent = Rf_allocVector(REALSXP, S);
  SET_VECTOR_ELT(out, 1, lent);
  SEXP gmean = Rf_allocMatrix(REALSXP, S, q);
  SET_VECTOR_ELT(out, 2, gmean);
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("beta"));
  SET_STRING_ELT(names, 1, Rf_mkChar("lent"));
  SET_STRING_ELT(names, 2, Rf_mkChar("gmean"));
  // One draw's values gathered from the columns, and its results.
  double* row = (double*)R_alloc((size_t)nF + K + (size_t)q * K + nF + q + 1, sizeof(double));
  double *rb = row, *rw = rb + nF, *rl = rw + K, *ob = rl + (size_t)q * K, *og = ob + nF;
  const double *xb = REAL(b), *xw = REAL(w), *xl = REAL(loc);
  for (int s = 0; s < S; s++) {
    for (int j = 0; j < nF; j++) rb[j] = xb[s + (R_xlen_t)j * S];
    for (int k = 0; k < K; k++) rw[k] = xw[s + (R_xlen_t)k * S];
    for (R_xlen_t k = 0; k < (R_xlen_t)q * K; k++) rl[k] = xl[s + k * S];
    REAL(lent)[s] = drawMeans(m, nF, q, K, rb, rw, rl, ob, og);
    for (int j = 0; j < nF; j++) REAL(beta)[s + (R_xlen_t)j * S] = ob[j];
    for (int r = 0; r < q; r++) REAL(gmean)[s + (R_xlen_t)r * S] = og[r];
  }
  Rf_unprotect(1);
  return out;
}

// Sums of the rows of x (N x m) by unit, g holding each row's unit 1 to n:
// an n x m matrix, each sum taken in the rows' order, as rowsum() takes it.
SEXP R_korvelinUnitSums(SEXP x, SEXP g, SEXP nUnits) {
  if (TYPEOF(x) != REALSXP || TYPEOF(g) != INTSXP || TYPEOF(nUnits) != INTSXP ||
      XLENGTH(nUnits) != 1)
    Rf_error("unit sums: x must be real, g and n integer");
  const R_xlen_t N = Rf_isMatrix(x) ? Rf_nrows(x) : XLENGTH(x);
  const int m = Rf_isMatrix(x) ? Rf_ncols(x) : 1;
  const int n = INTEGER(nUnits)[0];
  if (XLENGTH(g) != N || n < 0) Rf_error("unit sums: g must have a unit per row of x");
  const int* gi = INTEGER(g);
  for (R_xlen_t j = 0; j < N; j++)
    if (gi[j] == NA_INTEGER || gi[j] < 1 || gi[j] > n) Rf_error("unit sums: a unit out of 1 to n");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, m));
  double* o = REAL(out);
  std::fill(o, o + (R_xlen_t)n * m, 0.0);
  const double* v = REAL(x);
  for (int c = 0; c < m; c++) {
    double* oc = o + (R_xlen_t)c * n;
    const double* vc = v + (R_xlen_t)c * N;
    for (R_xlen_t j = 0; j < N; j++) oc[gi[j] - 1] += vc[j];
  }
  Rf_unprotect(1);
  return out;
}

}  // extern "C"
