// Least-squares clustering's cross term, for clusters(): counts of label pairs between draws.
//
// Plain C-style code: the scratch comes from R_alloc, so an R error (a bad
// argument, an interrupt) frees it and no C++ object is ever skipped.
#include <R.h>
#include <Rinternals.h>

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
