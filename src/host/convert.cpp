// Copies between R vectors and matrices and newmat's ColumnVector and Matrix.
#include "host/host.h"

const char* const vec2colMessage = "Argument of vec2col is a matrix\n";

ColumnVector vec2col(const SEXP& x) {
  if (Rf_isMatrix(x)) throw ModelError(vec2colMessage);
  if (TYPEOF(x) != REALSXP)
    throw ModelError("vec2col: the argument is not a double vector");
  int n = Rf_length(x);
  ColumnVector v(n);
  if (n > 0) v << REAL(x);
  return v;
}

static void matrixDims(const SEXP& x, int& nrow, int& ncol) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
    throw ModelError("getMatrix: the argument is not a double matrix");
  nrow = INTEGER(dim)[0];
  ncol = INTEGER(dim)[1];
  if (nrow < 0 || ncol < 0 || (double)nrow * ncol != (double)XLENGTH(x))
    throw ModelError("getMatrix: the dim attribute does not match the data");
}

// R stores by column and newmat by row: loading R's data row by row gives the
// transpose, which is turned back.
Matrix getMatrix(const SEXP& x) {
  Matrix t = getMatrixTransposed(x);
  Matrix m = t.t();
  return m;
}

// The transpose of an R matrix, which is its data array read row by row.
Matrix getMatrixTransposed(const SEXP& x) {
  int nrow, ncol;
  matrixDims(x, nrow, ncol);
  Matrix t(ncol, nrow);
  if ((long long)nrow * ncol > 0) t << REAL(x);
  return t;
}

SEXP putMatrix(const Matrix& m) {
  int nr = m.Nrows(), nc = m.Ncols();
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, nr, nc));
  double* p = REAL(out);
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) p[i + (R_xlen_t)j * nr] = m.element(i, j);
  Rf_unprotect(1);
  return out;
}

SEXP putVector(const ColumnVector& v) {
  int n = v.Nrows();
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double* p = REAL(out);
  for (int i = 0; i < n; i++) p[i] = v.element(i);
  Rf_unprotect(1);
  return out;
}
