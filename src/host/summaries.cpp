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

// Quantiles of type 7 (as stats::quantile) of every column of draws, with
// the unit part added on the fly, so that no draws x rows matrix of the
// whole predictor is needed: column j of the result's source is
// pop[, j] + sum_r Z[j, r] * units[[r]][, at[j]] (at[j] NA: no unit part).
// pop: S x m; units: a list of q S x u matrices (or an empty list); at: m
// integers; Z: m x q; probs in [0, 1]. Returns m x length(probs).
SEXP R_korvelinColumnQuantiles(SEXP pop, SEXP units, SEXP at, SEXP Z, SEXP probs) {
  if (TYPEOF(pop) != REALSXP || !Rf_isMatrix(pop) || TYPEOF(units) != VECSXP ||
      TYPEOF(probs) != REALSXP)
    Rf_error("column quantiles: pop must be a double matrix, units a list, probs double");
  const int S = Rf_nrows(pop), m = Rf_ncols(pop), q = Rf_length(units);
  const int np = Rf_length(probs);
  const double* P = REAL(probs);
  for (int k = 0; k < np; k++)
    if (!(P[k] >= 0.0 && P[k] <= 1.0)) Rf_error("column quantiles: probs must lie in [0, 1]");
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
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, m, np));
  double* o = REAL(out);
  const double* p = REAL(pop);
  for (int j = 0; j < m; j++) {
    const double* col = p + (size_t)j * S;
    bool missing = false;
    for (int s = 0; s < S; s++) buf[s] = col[s];
    if (q > 0 && idx[j] != NA_INTEGER) {
      for (int r = 0; r < q; r++) {
        const double zr = z[j + (size_t)r * m];
        const double* b = B[r] + (size_t)(idx[j] - 1) * S;
        for (int s = 0; s < S; s++) buf[s] += zr * b[s];
      }
    }
    for (int s = 0; s < S && !missing; s++) missing = std::isnan(buf[s]);
    for (int k = 0; k < np; k++) {
      if (missing) {
        o[j + (size_t)k * m] = NA_REAL;
        continue;
      }
      // As stats::quantile: index h = (S - 1) p from 0, interpolated as
      // (1 - f) x_lo + f x_hi where the two differ.
      const double h = (S - 1) * P[k];
      int lo = (int)std::floor(h);
      if (lo > S - 1) lo = S - 1;
      std::nth_element(buf, buf + lo, buf + S);
      const double x = buf[lo];
      const double f = h - lo;
      double y = x;
      if (lo + 1 < S && f > 0.0) y = *std::min_element(buf + lo + 1, buf + S);
      o[j + (size_t)k * m] = (f > 0.0 && y != x) ? (1.0 - f) * x + f * y : x;
    }
    if (j % 1024 == 1023) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return out;
}

}  // extern "C"
