// Checks of korvelin()'s set-up over whole designs, one pass each, as the R expressions they replace.
//
// Each routine gives bit for bit what its R expression gives (the comments
// quote it), NA included, without the R expression's temporaries of a
// million rows. Plain C-style code over R's vectors: nothing here throws,
// and an R error frees the scratch (R_alloc).
#include <R.h>
#include <Rinternals.h>
#include <algorithm>
#include <cmath>

namespace {

// all(v == v[1]) && v[1] != 0 over a column of n: TRUE, FALSE or NA, with
// R's logic of NA (a NaN compares as NA).
int constantColumn(const double* v, R_xlen_t n) {
  const double first = n > 0 ? v[0] : NA_REAL;
  int all = TRUE;
  if (ISNAN(first)) {
    all = n > 0 ? NA_LOGICAL : TRUE;
  } else {
    for (R_xlen_t i = 1; i < n; i++) {
      if (ISNAN(v[i])) {
        all = NA_LOGICAL;
      } else if (v[i] != first) {
        all = FALSE;
        break;
      }
    }
  }
  if (all == FALSE) return FALSE;
  // TRUE && x is x; NA && x is FALSE for a FALSE x, else NA.
  if (ISNAN(first)) return NA_LOGICAL;
  if (first == 0) return FALSE;
  return all;
}

// isTRUE(all(abs(a - b) <= 1e-10 * pmax(1, abs(a)))): a NaN anywhere makes
// a comparison NA, and so no match, as a false comparison does in C.
bool sameColumn(const double* a, const double* b, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; i++) {
    if (!(std::fabs(a[i] - b[i]) <= 1e-10 * std::max(1.0, std::fabs(a[i])))) return false;
  }
  return true;
}

void needReal(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP) Rf_error("%s must be a real vector or matrix", what);
}

R_xlen_t rowsOf(SEXP x) { return Rf_isMatrix(x) ? Rf_nrows(x) : XLENGTH(x); }
int colsOf(SEXP x) { return Rf_isMatrix(x) ? Rf_ncols(x) : 1; }

}  // namespace

extern "C" {

// Per column of M: apply(M, 2, function(v) all(v == v[1]) && v[1] != 0).
SEXP R_korvelinConstantColumns(SEXP M) {
  needReal(M, "constant columns: M");
  const R_xlen_t n = rowsOf(M);
  const int p = colsOf(M);
  SEXP out = Rf_protect(Rf_allocVector(LGLSXP, p));
  for (int j = 0; j < p; j++) LOGICAL(out)[j] = constantColumn(REAL(M) + (R_xlen_t)j * n, n);
  Rf_unprotect(1);
  return out;
}

// For each column of A, the first column of B it equals within 1e-10 of
// max(1, |A|) row by row, else NA (the model's fixed columns that are
// random ones).
SEXP R_korvelinMatchColumns(SEXP A, SEXP B) {
  needReal(A, "match columns: A");
  needReal(B, "match columns: B");
  const R_xlen_t n = rowsOf(A);
  const int pa = colsOf(A), pb = colsOf(B);
  if (rowsOf(B) != n) Rf_error("match columns: A and B must have the same rows");
  SEXP out = Rf_protect(Rf_allocVector(INTSXP, pa));
  for (int j = 0; j < pa; j++) {
    INTEGER(out)[j] = NA_INTEGER;
    for (int r = 0; r < pb; r++) {
      if (sameColumn(REAL(A) + (R_xlen_t)j * n, REAL(B) + (R_xlen_t)r * n, n)) {
        INTEGER(out)[j] = r + 1;
        break;
      }
    }
  }
  Rf_unprotect(1);
  return out;
}

// Whether v is constant within every unit: with m its means by unit (sums
// in the rows' order, as rowsum() takes them, over `sizes`),
// all(abs(v - m[g]) <= 1e-10 * max(1, abs(v))), NA when v holds a NaN.
SEXP R_korvelinConstantWithin(SEXP v, SEXP g, SEXP sizes) {
  needReal(v, "constant within: v");
  if (TYPEOF(g) != INTSXP || TYPEOF(sizes) != INTSXP)
    Rf_error("constant within: g and sizes must be integer");
  const R_xlen_t N = XLENGTH(v);
  const int n = Rf_length(sizes);
  if (XLENGTH(g) != N) Rf_error("constant within: g must have a unit per value of v");
  const int* gi = INTEGER(g);
  const double* x = REAL(v);
  for (R_xlen_t i = 0; i < N; i++)
    if (gi[i] == NA_INTEGER || gi[i] < 1 || gi[i] > n) Rf_error("constant within: a unit out of 1 to n");
  double top = 1.0;
  for (R_xlen_t i = 0; i < N; i++) {
    if (ISNAN(x[i])) return Rf_ScalarLogical(NA_LOGICAL);
    top = std::max(top, std::fabs(x[i]));
  }
  double* m = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
  std::fill(m, m + n, 0.0);
  for (R_xlen_t i = 0; i < N; i++) m[gi[i] - 1] += x[i];
  for (int u = 0; u < n; u++) m[u] /= (double)INTEGER(sizes)[u];
  const double tol = 1e-10 * top;
  // A mean can still be NaN (sums overflowing both ways): its comparisons
  // are NA, and all() gives NA unless another one is false.
  bool unknown = false;
  for (R_xlen_t i = 0; i < N; i++) {
    const double d = std::fabs(x[i] - m[gi[i] - 1]);
    if (ISNAN(d)) unknown = true;
    else if (!(d <= tol)) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(unknown ? NA_LOGICAL : TRUE);
}

}  // extern "C"
