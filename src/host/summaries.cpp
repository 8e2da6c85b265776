// Summaries over the draws of a fit: clusters()' criterion, predict()'s quantiles.
//
// Plain C-style code: the scratch comes from R_alloc, so an R error (a bad
// argument, an interrupt) frees it and no C++ object is ever skipped.
#include <R.h>
#include <Rinternals.h>
#include <algorithm>
#include <cmath>

extern "C" {

// labels: S x n integer matrix of component numbers 1..K; cand, ref: draw
// numbers (1-based). For each candidate s, the mean over the reference draws
// t of sum_{c,k} (number of units with label c in s and k in t)^2.
SEXP R_korvelinCrossSums(SEXP labels, SEXP cand, SEXP ref, SEXP nComponents) {
  if (TYPEOF(labels) != INTSXP || !Rf_isMatrix(labels) || TYPEOF(cand) != INTSXP ||
      TYPEOF(ref) != INTSXP || TYPEOF(nComponents) != INTSXP || XLENGTH(nComponents) != 1)
    Rf_error("cross sums: labels, cand and ref must be integer, labels a matrix");
  const int S = Rf_nrows(labels), n = Rf_ncols(labels), K = INTEGER(nComponents)[0];
  const int C = Rf_length(cand), R = Rf_length(ref);
  if (K < 1 || R < 1) Rf_error("cross sums: no components or no reference draws");
  const int* L = INTEGER(labels);
  const int* cs = INTEGER(cand);
  const int* rs = INTEGER(ref);
  for (int i = 0; i < C; i++)
    if (cs[i] < 1 || cs[i] > S) Rf_error("cross sums: candidate draw out of range");
  for (int i = 0; i < R; i++)
    if (rs[i] < 1 || rs[i] > S) Rf_error("cross sums: reference draw out of range");
  for (R_xlen_t i = 0; i < XLENGTH(labels); i++)
    if (L[i] < 1 || L[i] > K) Rf_error("cross sums: labels must lie in 1..K");

  // Each draw's labels contiguous and zero-based, so a pair is one pass over n.
  int* rows = (int*)R_alloc((size_t)R * n, sizeof(int));
  for (int t = 0; t < R; t++)
    for (int i = 0; i < n; i++) rows[(size_t)t * n + i] = L[(size_t)i * S + rs[t] - 1] - 1;
  int* own = (int*)R_alloc(n, sizeof(int));
  int* counts = (int*)R_alloc((size_t)K * K, sizeof(int));
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, C));
  double* o = REAL(out);
  for (int c = 0; c < C; c++) {
    for (int i = 0; i < n; i++) own[i] = (L[(size_t)i * S + cs[c] - 1] - 1) * K;
    double total = 0.0;
    for (int t = 0; t < R; t++) {
      for (int j = 0; j < K * K; j++) counts[j] = 0;
      const int* lt = rows + (size_t)t * n;
      for (int i = 0; i < n; i++) counts[own[i] + lt[i]]++;
      for (int j = 0; j < K * K; j++) total += (double)counts[j] * counts[j];
    }
    o[c] = total / R;
    if (c % 16 == 15) R_CheckUserInterrupt();
  }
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
