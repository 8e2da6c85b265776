// korvelin()'s set-up over whole designs: column checks and sums by unit, one pass each, as the R expressions they replace.
//
// Each routine gives bit for bit what its R expression gives (the comments
// quote it), NA included, without the R expression's temporaries of a
// million rows. Plain C-style code over R's vectors: nothing here throws,
// and an R error frees the scratch (R_alloc).
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Applic.h>
#include <R_ext/Lapack.h>
#include <R_ext/Linpack.h>
#ifndef FCONE
#define FCONE
#endif
#include <algorithm>
#include <cfloat>
#include <climits>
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

// The units 1..n of N rows, checked.
const int* unitsOf(SEXP g, SEXP nUnits, R_xlen_t N, int& n, const char* what) {
  if (TYPEOF(g) != INTSXP || TYPEOF(nUnits) != INTSXP || XLENGTH(nUnits) != 1)
    Rf_error("%s: g and n must be integer", what);
  n = INTEGER(nUnits)[0];
  if (XLENGTH(g) != N || n < 0) Rf_error("%s: g must have a unit per row", what);
  const int* gi = INTEGER(g);
  for (R_xlen_t i = 0; i < N; i++)
    if (gi[i] == NA_INTEGER || gi[i] < 1 || gi[i] > n) Rf_error("%s: a unit out of 1 to n", what);
  return gi;
}

// list(A = , ok = , rank = ) of the inverses' results.
SEXP inverseList(SEXP A, SEXP ok, SEXP rank) {
  const char* names[] = {"A", "ok", "rank", ""};
  SEXP out = Rf_mkNamed(VECSXP, names);
  SET_VECTOR_ELT(out, 0, A);
  SET_VECTOR_ELT(out, 1, ok);
  SET_VECTOR_ELT(out, 2, rank);
  return out;
}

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

// Per unit, Z_i'Z_i as an n x q x q array: element (u, l, m) the sum over
// the unit's rows, in their order, of the products Z[, l] * Z[, m] (as
// rowsum() of those products sums them), the lower triangle copied.
SEXP R_korvelinUnitCross(SEXP Z, SEXP g, SEXP nUnits) {
  needReal(Z, "unit cross: Z");
  const R_xlen_t N = rowsOf(Z);
  const int q = colsOf(Z);
  int n;
  const int* gi = unitsOf(g, nUnits, N, n, "unit cross");
  SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = n;
  INTEGER(dim)[1] = q;
  INTEGER(dim)[2] = q;
  SEXP out = Rf_protect(Rf_allocArray(REALSXP, dim));
  double* o = REAL(out);
  const R_xlen_t nq = (R_xlen_t)n * q;
  std::fill(o, o + nq * q, 0.0);
  const double* z = REAL(Z);
  for (int l = 0; l < q; l++) {
    for (int m = l; m < q; m++) {
      double* olm = o + (R_xlen_t)l * n + (R_xlen_t)m * nq;
      const double *zl = z + (R_xlen_t)l * N, *zm = z + (R_xlen_t)m * N;
      for (R_xlen_t i = 0; i < N; i++) olm[gi[i] - 1] += zl[i] * zm[i];
      if (m != l) std::copy(olm, olm + n, o + (R_xlen_t)m * n + (R_xlen_t)l * nq);
    }
  }
  Rf_unprotect(2);
  return out;
}

// Sums by unit of Z * x (x a vector of the rows, Z N x q): an n x q matrix,
// each sum in the rows' order, as .unit_sums(Z * x, g, n) gives it.
SEXP R_korvelinUnitProducts(SEXP Z, SEXP x, SEXP g, SEXP nUnits) {
  needReal(Z, "unit products: Z");
  needReal(x, "unit products: x");
  const R_xlen_t N = rowsOf(Z);
  const int q = colsOf(Z);
  if (XLENGTH(x) != N) Rf_error("unit products: x must have a value per row of Z");
  int n;
  const int* gi = unitsOf(g, nUnits, N, n, "unit products");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, q));
  double* o = REAL(out);
  std::fill(o, o + (R_xlen_t)n * q, 0.0);
  const double* xv = REAL(x);
  for (int l = 0; l < q; l++) {
    double* ol = o + (R_xlen_t)l * n;
    const double* zl = REAL(Z) + (R_xlen_t)l * N;
    for (R_xlen_t i = 0; i < N; i++) ol[gi[i] - 1] += zl[i] * xv[i];
  }
  Rf_unprotect(1);
  return out;
}

// Each row's fit of the unit effects, rowSums(Z * b[g, , drop = FALSE]) for
// Z N x q and b n x q: the products summed in long double from zero, as
// rowSums() sums, then rounded once.
SEXP R_korvelinUnitFit(SEXP Z, SEXP b, SEXP g) {
  needReal(Z, "unit fit: Z");
  needReal(b, "unit fit: b");
  const R_xlen_t N = rowsOf(Z);
  const int q = colsOf(Z);
  if (colsOf(b) != q) Rf_error("unit fit: b must have a column per column of Z");
  int n = (int)rowsOf(b);
  SEXP nb = Rf_protect(Rf_ScalarInteger(n));
  const int* gi = unitsOf(g, nb, N, n, "unit fit");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, N));
  double* o = REAL(out);
  const double *z = REAL(Z), *bv = REAL(b);
  for (R_xlen_t i = 0; i < N; i++) {
    const int u = gi[i] - 1;
    long double sum = 0.0;
    for (int l = 0; l < q; l++) sum += z[i + (R_xlen_t)l * N] * bv[u + (R_xlen_t)l * n];
    o[i] = (double)sum;
  }
  Rf_unprotect(2);
  return out;
}

// What remains of the columns of M (N x k) after the unit fits of the list
// `b` of q matrices (n x k): for l = 1..q in turn,
// M <- M - Z[, l] * b[[l]][g, , drop = FALSE], each step rounded as R
// rounds it.
SEXP R_korvelinUnitResidual(SEXP M, SEXP Z, SEXP b, SEXP g) {
  needReal(M, "unit residual: M");
  needReal(Z, "unit residual: Z");
  const R_xlen_t N = rowsOf(Z);
  const int q = colsOf(Z), k = colsOf(M);
  if (rowsOf(M) != N) Rf_error("unit residual: M and Z must have the same rows");
  if (TYPEOF(b) != VECSXP || Rf_length(b) != q) Rf_error("unit residual: b must be a list of q matrices");
  int n = -1;
  for (int l = 0; l < q; l++) {
    SEXP bl = VECTOR_ELT(b, l);
    needReal(bl, "unit residual: b");
    if (l == 0) n = (int)rowsOf(bl);
    if (rowsOf(bl) != n || colsOf(bl) != k) Rf_error("unit residual: every b must be n x k");
  }
  if (n < 0) n = 0;
  SEXP nb = Rf_protect(Rf_ScalarInteger(n));
  const int* gi = unitsOf(g, nb, N, n, "unit residual");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, (int)N, k));
  const double** bl = (const double**)R_alloc(q > 0 ? q : 1, sizeof(double*));
  for (int l = 0; l < q; l++) bl[l] = REAL(VECTOR_ELT(b, l));
  const double *z = REAL(Z), *mv = REAL(M);
  double* o = REAL(out);
  for (int c = 0; c < k; c++) {
    for (R_xlen_t i = 0; i < N; i++) {
      const int u = gi[i] - 1;
      double v = mv[i + (R_xlen_t)c * N];
      for (int l = 0; l < q; l++) {
        const double t = z[i + (R_xlen_t)l * N] * bl[l][u + (R_xlen_t)c * n];
        v = v - t;
      }
      o[i + (R_xlen_t)c * N] = v;
    }
  }
  Rf_unprotect(2);
  return out;
}

// The rows `rows` and columns `cols` of M centred and scaled column by
// column, sweep(sweep(M[rows, cols, drop = FALSE], 2, a), 2, s, "/"): the
// sampler's design from the model's, without the copies of the subset and
// of the two sweeps.
SEXP R_korvelinCentreScale(SEXP M, SEXP rows, SEXP cols, SEXP a, SEXP s) {
  needReal(M, "centre and scale: M");
  needReal(a, "centre and scale: a");
  needReal(s, "centre and scale: s");
  if (TYPEOF(rows) != INTSXP || TYPEOF(cols) != INTSXP)
    Rf_error("centre and scale: rows and cols must be integer");
  const R_xlen_t N = rowsOf(M), R = XLENGTH(rows);
  const int pM = colsOf(M), p = Rf_length(cols);
  if (XLENGTH(a) != p || XLENGTH(s) != p) Rf_error("centre and scale: a and s need a value per column");
  if (R > INT_MAX) Rf_error("centre and scale: too many rows");
  const int *r = INTEGER(rows), *cj = INTEGER(cols);
  for (R_xlen_t i = 0; i < R; i++)
    if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > N) Rf_error("centre and scale: a row out of range");
  for (int j = 0; j < p; j++)
    if (cj[j] == NA_INTEGER || cj[j] < 1 || cj[j] > pM) Rf_error("centre and scale: a column out of range");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, (int)R, p));
  double* o = REAL(out);
  for (int j = 0; j < p; j++) {
    const double* mj = REAL(M) + (R_xlen_t)(cj[j] - 1) * N;
    const double aj = REAL(a)[j], sj = REAL(s)[j];
    double* oj = o + (R_xlen_t)j * R;
    for (R_xlen_t i = 0; i < R; i++) oj[i] = (mj[r[i] - 1] - aj) / sj;
  }
  Rf_unprotect(1);
  return out;
}

// Per unit, b[, l] = rowSums(matrix(A[, l, ], n, q) * zr) for A n x q x q
// and zr n x q: the unit's q x q matrix times its vector, the products
// summed in long double from zero, as rowSums() sums.
SEXP R_korvelinUnitApply(SEXP A, SEXP zr) {
  needReal(A, "unit apply: A");
  needReal(zr, "unit apply: zr");
  const int n = (int)rowsOf(zr), q = colsOf(zr);
  if (XLENGTH(A) != (R_xlen_t)n * q * q) Rf_error("unit apply: A must be n x q x q");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, q));
  const double *a = REAL(A), *z = REAL(zr);
  const R_xlen_t nq = (R_xlen_t)n * q;
  for (int l = 0; l < q; l++) {
    double* ol = REAL(out) + (R_xlen_t)l * n;
    for (int i = 0; i < n; i++) {
      long double sum = 0.0;
      for (int m = 0; m < q; m++) sum += a[i + (R_xlen_t)l * n + m * nq] * z[i + (R_xlen_t)m * n];
      ol[i] = (double)sum;
    }
  }
  Rf_unprotect(1);
  return out;
}

// .small_inverses() of finite cross-products (n x q x q, q 1 or 2), unit by
// unit with the R code's operations in its order: the inverses A (the ridge
// added where the rank falls short), `ok` and `rank`.
SEXP R_korvelinSmallInverses(SEXP cross) {
  needReal(cross, "small inverses: cross");
  SEXP dim = Rf_getAttrib(cross, R_DimSymbol);
  if (Rf_length(dim) != 3) Rf_error("small inverses: cross must be n x q x q");
  const int n = INTEGER(dim)[0], q = INTEGER(dim)[1];
  if (INTEGER(dim)[2] != q || q < 1 || q > 2) Rf_error("small inverses: q must be 1 or 2");
  const double* c = REAL(cross);
  for (R_xlen_t k = 0; k < XLENGTH(cross); k++)
    if (!R_FINITE(c[k])) Rf_error("small inverses: cross must be finite");
  SEXP A = Rf_protect(Rf_allocArray(REALSXP, dim));
  SEXP ok = Rf_protect(Rf_allocVector(LGLSXP, n));
  SEXP rank = Rf_protect(Rf_allocVector(INTSXP, n));
  double* o = REAL(A);
  if (q == 1) {
    // 1 / (a + ifelse(ok, 0, pmax(a, 1) * 1e-6)), ok = a > 0
    for (int i = 0; i < n; i++) {
      const double a = c[i];
      const bool full = a > 0;
      o[i] = 1 / (a + (full ? 0.0 : std::max(a, 1.0) * 1e-6));
      LOGICAL(ok)[i] = full;
      INTEGER(rank)[i] = full;
    }
  } else {
    const R_xlen_t N = n;
    for (int i = 0; i < n; i++) {
      double a = c[i], b = c[i + 2 * N], d = c[i + 3 * N];
      const double dd = a - d;
      const double top = (a + d + std::sqrt(dd * dd + 4 * (b * b))) / 2;
      const double bottom = top > 0 ? (a * d - b * b) / top : 0.0;
      const double tol = std::max(top, 0.0) * 1e-9;
      const int r = (top > tol) + (bottom > tol);
      const bool full = r == 2 && top > 0;
      const double ridge = full ? 0.0 : std::max(top, 1.0) * 1e-6;
      a = a + ridge;
      d = d + ridge;
      const double det = a * d - b * b;
      o[i] = d / det;
      o[i + 3 * N] = a / det;
      o[i + N] = o[i + 2 * N] = -b / det;
      LOGICAL(ok)[i] = full;
      INTEGER(rank)[i] = r;
    }
  }
  SEXP out = inverseList(A, ok, rank);
  Rf_unprotect(3);
  return out;
}

// The loop of .unit_inverses() for three or more effects, unit by unit
// through the LAPACK routines that eigen(C, symmetric = TRUE, only.values =
// TRUE) and solve() call (dsyevr on the lower triangle; dgesv against the
// identity, then dgecon's check), with the same workspace, so the bits are
// theirs. With `ranks` FALSE it is .invert_units()'s loop: solve() alone.
// Finite input only (eigen() and solve() refuse the rest; the R code says
// how).
SEXP R_korvelinUnitInverses(SEXP cross, SEXP ranks) {
  needReal(cross, "unit inverses: cross");
  SEXP dim = Rf_getAttrib(cross, R_DimSymbol);
  if (Rf_length(dim) != 3) Rf_error("unit inverses: cross must be n x q x q");
  if (TYPEOF(ranks) != LGLSXP || XLENGTH(ranks) != 1 || LOGICAL(ranks)[0] == NA_LOGICAL)
    Rf_error("unit inverses: ranks must be TRUE or FALSE");
  const bool withRanks = LOGICAL(ranks)[0];
  int n = INTEGER(dim)[0], q = INTEGER(dim)[1];
  if (INTEGER(dim)[2] != q || q < 1) Rf_error("unit inverses: cross must be n x q x q");
  const double* c = REAL(cross);
  for (R_xlen_t k = 0; k < XLENGTH(cross); k++)
    if (!R_FINITE(c[k])) Rf_error("unit inverses: cross must be finite");
  SEXP A = Rf_protect(Rf_allocArray(REALSXP, dim));
  SEXP ok = Rf_protect(Rf_allocVector(LGLSXP, withRanks ? n : 0));
  SEXP rank = Rf_protect(Rf_allocVector(INTSXP, withRanks ? n : 0));
  const size_t qq = (size_t)q * q;
  double* C = (double*)R_alloc(qq, sizeof(double));
  double* F = (double*)R_alloc(qq, sizeof(double));
  double* B = (double*)R_alloc(qq, sizeof(double));
  double* values = (double*)R_alloc(q, sizeof(double));
  int* isuppz = (int*)R_alloc(2 * (size_t)q, sizeof(int));
  int* ipiv = (int*)R_alloc(q, sizeof(int));
  double* work4 = (double*)R_alloc(4 * (size_t)q, sizeof(double));
  // dsyevr's workspace as eigen() asks for it: the optimal sizes for q,
  // the same for every unit.
  char jobv[2] = "N", range[2] = "A", uplo[2] = "L", one[2] = "1";
  double vl = 0.0, vu = 0.0, abstol = 0.0, tmp = 0.0;
  int il = 0, iu = 0, m = 0, info = 0, lwork = -1, liwork = -1, itmp = 0;
  double* work = nullptr;
  int* iwork = nullptr;
  if (withRanks) {
    F77_CALL(dsyevr)(jobv, range, uplo, &q, C, &q, &vl, &vu, &il, &iu, &abstol, &m, values, nullptr, &q,
                     isuppz, &tmp, &lwork, &itmp, &liwork, &info FCONE FCONE FCONE);
    lwork = (int)tmp;
    liwork = itmp;
    work = (double*)R_alloc(std::max(lwork, 1), sizeof(double));
    iwork = (int*)R_alloc(std::max(liwork, 1), sizeof(int));
  }
  const R_xlen_t N = n;
  double* o = REAL(A);
  const double tol = DBL_EPSILON;
  for (int i = 0; i < n; i++) {
    for (int l = 0; l < q; l++)
      for (int k = 0; k < q; k++) C[k + (size_t)l * q] = c[i + k * N + (R_xlen_t)l * N * q];
    double ridge = 0.0;
    if (withRanks) {
      // e <- eigen(C, ...)$values, in decreasing order (dsyevr's reversed)
      std::copy(C, C + qq, F);
      F77_CALL(dsyevr)(jobv, range, uplo, &q, F, &q, &vl, &vu, &il, &iu, &abstol, &m, values, nullptr, &q,
                       isuppz, work, &lwork, iwork, &liwork, &info FCONE FCONE FCONE);
      if (info != 0) Rf_error("error code %d from Lapack routine '%s'", info, "dsyevr");
      const double top = values[q - 1];
      const double t = std::max(top, 0.0) * 1e-9;
      int r = 0;
      for (int k = 0; k < q; k++) r += values[k] > t;
      const bool full = r == q && top > 0;
      LOGICAL(ok)[i] = full;
      INTEGER(rank)[i] = r;
      ridge = full ? 0.0 : std::max(top, 1.0) * 1e-6;
    }
    // solve(C + diag(ridge, q))
    for (int k = 0; k < q; k++) C[k + (size_t)k * q] = C[k + (size_t)k * q] + ridge;
    std::copy(C, C + qq, F);
    std::fill(B, B + qq, 0.0);
    for (int k = 0; k < q; k++) B[k + (size_t)k * q] = 1.0;
    F77_CALL(dgesv)(&q, &q, F, &q, ipiv, B, &q, &info);
    if (info < 0) Rf_error("argument %d of Lapack routine %s had invalid value", -info, "dgesv");
    if (info > 0) Rf_error("Lapack routine %s: system is exactly singular: U[%d,%d] = 0", "dgesv", info, info);
    double anorm = F77_CALL(dlange)(one, &q, &q, C, &q, (double*)nullptr FCONE);
    double rcond = 0.0;
    F77_CALL(dgecon)(one, &q, F, &q, &anorm, &rcond, work4, ipiv, &info FCONE);
    if (rcond < tol) Rf_error("system is computationally singular: reciprocal condition number = %g", rcond);
    for (int l = 0; l < q; l++)
      for (int k = 0; k < q; k++) o[i + k * N + (R_xlen_t)l * N * q] = B[k + (size_t)l * q];
  }
  SEXP out = inverseList(A, ok, rank);
  Rf_unprotect(3);
  return out;
}

// The distinct finite values of y (real or integer), in order of first
// appearance, as unique(y[is.finite(y)]) gives them (0 and -0 one value),
// but at most `most` of them: enough to tell a response of few values.
SEXP R_korvelinFewValues(SEXP y, SEXP most) {
  if ((TYPEOF(y) != REALSXP && TYPEOF(y) != INTSXP) || TYPEOF(most) != INTSXP || XLENGTH(most) != 1 ||
      INTEGER(most)[0] < 0)
    Rf_error("few values: y must be numeric and most a count");
  const int cap = INTEGER(most)[0];
  double* seen = (double*)R_alloc(cap > 0 ? cap : 1, sizeof(double));
  int k = 0;
  const R_xlen_t N = XLENGTH(y);
  const bool real = TYPEOF(y) == REALSXP;
  for (R_xlen_t i = 0; i < N && k < cap; i++) {
    double v;
    if (real) {
      v = REAL(y)[i];
      if (!R_FINITE(v)) continue;
    } else {
      if (INTEGER(y)[i] == NA_INTEGER) continue;
      v = INTEGER(y)[i];
    }
    bool known = false;
    for (int j = 0; j < k && !known; j++) known = seen[j] == v;
    if (!known) seen[k++] = v;
  }
  SEXP out = Rf_protect(Rf_allocVector(real ? REALSXP : INTSXP, k));
  for (int j = 0; j < k; j++) {
    if (real) REAL(out)[j] = seen[j];
    else INTEGER(out)[j] = (int)seen[j];
  }
  Rf_unprotect(1);
  return out;
}

// qr(M, tol)$rank: LINPACK's dqrdc2, as qr() calls it, on one copy of M;
// NA for a value that is not finite.
SEXP R_korvelinQrRank(SEXP M, SEXP tol) {
  needReal(M, "qr rank: M");
  if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1) Rf_error("qr rank: tol must be one number");
  if (rowsOf(M) > INT_MAX) Rf_error("qr rank: too many rows");
  int n = (int)rowsOf(M), p = colsOf(M), rank = 0;
  double t = REAL(tol)[0];
  // qr() stops at a value that is not finite; the caller then asks it.
  for (R_xlen_t k = 0; k < (R_xlen_t)n * p; k++)
    if (!R_FINITE(REAL(M)[k])) return Rf_ScalarInteger(NA_INTEGER);
  double* x = (double*)R_alloc((size_t)n * p > 0 ? (size_t)n * p : 1, sizeof(double));
  std::copy(REAL(M), REAL(M) + (R_xlen_t)n * p, x);
  double* qraux = (double*)R_alloc(p > 0 ? p : 1, sizeof(double));
  double* work = (double*)R_alloc(p > 0 ? 2 * (size_t)p : 1, sizeof(double));
  int* pivot = (int*)R_alloc(p > 0 ? p : 1, sizeof(int));
  for (int j = 0; j < p; j++) pivot[j] = j + 1;
  std::fill(qraux, qraux + p, 0.0);
  std::fill(work, work + 2 * p, 0.0);
  F77_CALL(dqrdc2)(x, &n, &n, &p, &t, &rank, qraux, pivot, work);
  return Rf_ScalarInteger(rank);
}

// Least squares of y on X as qr(X, tol), qr.coef() and qr.resid() form
// them, through the same LINPACK routines (dqrdc2, dqrcf, and dqrsl as
// qr.resid()'s dqrrsd calls it, dqrrsd being outside R's API) on one
// copy of X: list(rank, pivot, top = the first min(n, p) rows of qr$qr,
// coef = the k coefficients of the pivoted columns, info = dqrcf's, resid).
// NULL when X or y holds a value that is not finite, which qr() refuses.
SEXP R_korvelinLeastSquares(SEXP X, SEXP y, SEXP tol) {
  needReal(X, "least squares: X");
  needReal(y, "least squares: y");
  if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1) Rf_error("least squares: tol must be one number");
  if (rowsOf(X) > INT_MAX) Rf_error("least squares: too many rows");
  int n = (int)rowsOf(X), p = colsOf(X), rank = 0, one = 1, info = 0, info2 = 0;
  if (XLENGTH(y) != n) Rf_error("least squares: y must have a value per row of X");
  const R_xlen_t np = (R_xlen_t)n * p;
  for (R_xlen_t k = 0; k < np; k++)
    if (!R_FINITE(REAL(X)[k])) return R_NilValue;
  for (int i = 0; i < n; i++)
    if (!R_FINITE(REAL(y)[i])) return R_NilValue;
  double t = REAL(tol)[0];
  double* x = (double*)R_alloc(np > 0 ? np : 1, sizeof(double));
  std::copy(REAL(X), REAL(X) + np, x);
  double* qraux = (double*)R_alloc(p > 0 ? p : 1, sizeof(double));
  double* work = (double*)R_alloc(p > 0 ? 2 * (size_t)p : 1, sizeof(double));
  std::fill(qraux, qraux + p, 0.0);
  std::fill(work, work + 2 * p, 0.0);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 6));
  SEXP pivot = Rf_allocVector(INTSXP, p);
  SET_VECTOR_ELT(out, 1, pivot);
  for (int j = 0; j < p; j++) INTEGER(pivot)[j] = j + 1;
  F77_CALL(dqrdc2)(x, &n, &n, &p, &t, &rank, qraux, INTEGER(pivot), work);
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(rank));
  const int m = std::min(n, p);
  SEXP top = Rf_allocMatrix(REALSXP, m, p);
  SET_VECTOR_ELT(out, 2, top);
  for (int j = 0; j < p; j++)
    for (int i = 0; i < m; i++) REAL(top)[i + (R_xlen_t)j * m] = x[i + (R_xlen_t)j * n];
  // Both routines overwrite their copy of y with Q'y.
  double* yc = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
  SEXP resid = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 5, resid);
  if (rank > 0) {
    SEXP coef = Rf_allocVector(REALSXP, rank);
    SET_VECTOR_ELT(out, 3, coef);
    std::fill(REAL(coef), REAL(coef) + rank, 0.0);
    std::copy(REAL(y), REAL(y) + n, yc);
    F77_CALL(dqrcf)(x, &n, &rank, qraux, yc, &one, REAL(coef), &info);
    std::copy(REAL(y), REAL(y) + n, yc);
    std::copy(REAL(y), REAL(y) + n, REAL(resid));
    // dqrrsd's own call, Q'y into yc and the residuals (job 10).
    double dummy = 0.0;
    int job = 10;
    F77_CALL(dqrsl)(x, &n, &n, &rank, qraux, yc, &dummy, yc, &dummy, REAL(resid), &dummy, &job, &info2);
  } else {
    std::copy(REAL(y), REAL(y) + n, REAL(resid));
  }
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(info));
  SEXP names = Rf_allocVector(STRSXP, 6);
  Rf_setAttrib(out, R_NamesSymbol, names);
  const char* nm[] = {"rank", "pivot", "top", "coef", "info", "resid"};
  for (int k = 0; k < 6; k++) SET_STRING_ELT(names, k, Rf_mkChar(nm[k]));
  Rf_unprotect(1);
  return out;
}

}  // extern "C"
