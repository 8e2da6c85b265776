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

// Scratch of one thread: the joint table of a pair of candidates with a
// reference draw (four copies), the two tables it sums to, and the pair's
// labels as one number per unit.
struct CrossScratch {
  int *joint, *first, *second, *ab;
};

long long squares(const int* x, int m) {
  long long total = 0;
  for (int j = 0; j < m; j++) total += (long long)x[j] * x[j];
  return total;
}

// Q(a, t) and Q(b, t) into qa[t] and qb[t] for the reference draws t that
// da, db mark, for one candidate (b null) or two at once: the units' (a, b,
// reference) labels go into one table of K^3 cells, so that one increment
// per unit serves both, summed to the two K x K cross-tables afterwards.
template <class T>
void candidateSums(const T* a, const T* b, const T* rows, const int* slot, const int* rs, int R,
                   int n, int K, const char* da, const char* db, const CrossScratch& w,
                   long long* qa, long long* qb) {
  const int KK = K * K;
  // The pair's labels as one number, a * K + b < K^2.
  int* ab = w.ab;
  if (b)
    for (int i = 0; i < n; i++) ab[i] = a[i] * K + b[i];
  for (int t = 0; t < R; t++) {
    const bool wantA = da[t], wantB = b && db[t];
    if (!wantA && !wantB) continue;
    const T* lt = rows + (size_t)slot[rs[t] - 1] * n;
    if (!b || !wantB || !wantA) {
      const T* x = wantA ? a : b;
      int* counts = w.first;
      for (int j = 0; j < KK; j++) counts[j] = 0;
      for (int i = 0; i < n; i++) counts[x[i] * K + lt[i]]++;
      (wantA ? qa : qb)[t] = squares(counts, KK);
      continue;
    }
    // Four tables, a unit in each in turn: neighbouring units of one
    // cluster would otherwise wait on each other's increment of one cell.
    int* joint = w.joint;
    const int KKK = KK * K;
    int* j1 = joint + KKK;
    int* j2 = j1 + KKK;
    int* j3 = j2 + KKK;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      joint[ab[i] * K + lt[i]]++;
      j1[ab[i + 1] * K + lt[i + 1]]++;
      j2[ab[i + 2] * K + lt[i + 2]]++;
      j3[ab[i + 3] * K + lt[i + 3]]++;
    }
    for (; i < n; i++) joint[ab[i] * K + lt[i]]++;
    int *first = w.first, *second = w.second;
    for (int j = 0; j < KK; j++) first[j] = second[j] = 0;
    for (int ca = 0; ca < K; ca++)
      for (int cb = 0; cb < K; cb++) {
        const int at = (ca * K + cb) * K;
        int *c0 = joint + at, *c1 = j1 + at, *c2 = j2 + at, *c3 = j3 + at;
        for (int k = 0; k < K; k++) {
          const int m = c0[k] + c1[k] + c2[k] + c3[k];
          first[ca * K + k] += m;
          second[cb * K + k] += m;
          c0[k] = c1[k] = c2[k] = c3[k] = 0;
        }
      }
    qa[t] = squares(first, KK);
    qb[t] = squares(second, KK);
  }
}

template <class T>
void crossSumsOf(const CrossInput& in, const int* cs, int C, const int* rs, int R, int threads,
                 double* out) {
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
  // Pairs of candidates while their joint table stays small (K <= 25).
  const bool pairs = (long long)K * K * K <= 16384;
  const int step = pairs ? 2 : 1;
  const int tasks = (C + step - 1) / step;
  const int nt = threadsFor(threads, (double)C * R * n);
  CrossScratch* scratch = (CrossScratch*)R_alloc(nt, sizeof(CrossScratch));
  for (int t = 0; t < nt; t++) {
    scratch[t].joint = scratch[t].ab = nullptr;
    if (pairs) {
      scratch[t].joint = (int*)R_alloc((size_t)4 * K * K * K, sizeof(int));
      std::fill(scratch[t].joint, scratch[t].joint + (size_t)4 * K * K * K, 0);
      scratch[t].ab = (int*)R_alloc(n, sizeof(int));
    }
    scratch[t].first = (int*)R_alloc((size_t)K * K, sizeof(int));
    scratch[t].second = (int*)R_alloc((size_t)K * K, sizeof(int));
  }
  // Pieces of tasks between the checks for an interrupt.
  const int piece = 4 * nt;
  for (int p0 = 0; p0 < tasks; p0 += piece) {
    const int p1 = std::min(tasks, p0 + piece);
    parallelRanges(nt, p1 - p0, 1, [&](long long u0, long long u1, int me) {
      for (long long u = p0 + u0; u < p0 + u1; u++) {
        const int c = (int)u * step;
        const bool two = pairs && c + 1 < C;
        const T* a = rows + (size_t)slot[cs[c] - 1] * n;
        const T* b = two ? rows + (size_t)slot[cs[c + 1] - 1] * n : nullptr;
        const char* da = direct + (size_t)c * R;
        const char* db = two ? da + R : nullptr;
        candidateSums<T>(a, b, rows, slot, rs, R, n, K, da, db, scratch[me], q + (size_t)c * R,
                         two ? q + (size_t)(c + 1) * R : nullptr);
        for (int j = 0; j < 1 + two; j++) {
          const T* own = j ? b : a;
          int* counts = scratch[me].first;
          for (int k = 0; k < K; k++) counts[k] = 0;
          for (int i = 0; i < n; i++) counts[own[i]]++;
          out[C + c + j] = (double)squares(counts, K);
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
               double* out) {
  if (in.K <= 256) crossSumsOf<unsigned char>(in, cs, C, rs, R, threads, out);
  else crossSumsOf<int>(in, cs, C, rs, R, threads, out);
}

}  // namespace

extern "C" {

// labels: a list of S_c x n integer (or raw) matrices of component numbers
// 1..K, the chains' draws one after another; cand, ref: draw numbers
// (1-based) among them. For each candidate s, the mean over the reference
// draws t of sum_{c,k} (number of units with label c in s and k in t)^2, and
// the sum of s's squared cluster sizes: a C x 2 matrix. On `threads`
// threads: the sums are whole numbers, so exact in any order.
SEXP R_korvelinCrossSums(SEXP labels, SEXP cand, SEXP ref, SEXP nComponents, SEXP threads) {
  if (TYPEOF(labels) != VECSXP || TYPEOF(cand) != INTSXP || TYPEOF(ref) != INTSXP ||
      TYPEOF(nComponents) != INTSXP || XLENGTH(nComponents) != 1 || TYPEOF(threads) != INTSXP ||
      XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("cross sums: labels must be a list, cand, ref, K and threads integer");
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
  crossSums(in, cs, C, rs, R, INTEGER(threads)[0], REAL(out));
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

}  // extern "C"
