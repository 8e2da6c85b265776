// Entry points that expose the toolkit to the package's tests.
#include "host/host.h"
#include <cstring>

namespace {
struct Boxed {
  const Matrix* m;
  SEXP out;
};
void boxMatrix(void* p) {
  Boxed* b = static_cast<Boxed*>(p);
  b->out = putMatrix(*b->m);
}
// putMatrix where an allocation failure cannot jump over C++ frames.
SEXP safePut(const Matrix& m) {
  Boxed b = {&m, R_NilValue};
  if (!R_ToplevelExec(boxMatrix, &b)) throw std::bad_alloc();
  return b.out;
}
Matrix asColumn(const ColumnVector& v) { return v; }
Matrix scalar(double x) {
  Matrix m(1, 1);
  m(1, 1) = x;
  return m;
}

SEXP dispatch(const char* what, SEXP x, SEXP y, SEXP z) {
  if (!std::strcmp(what, "vec2col")) return safePut(asColumn(vec2col(x)));
  if (!std::strcmp(what, "getMatrix")) return safePut(getMatrix(x));
  if (!std::strcmp(what, "rowMajor")) {
    // A newmat matrix loaded row by row from x, with dims y.
    Matrix m(INTEGER(y)[0], INTEGER(y)[1]);
    if (m.Storage() > 0) m << REAL(x);
    return safePut(m);
  }
  if (!std::strcmp(what, "seq"))
    return safePut(asColumn(seq(INTEGER(x)[0], INTEGER(y)[0])));
  if (!std::strcmp(what, "prod")) return safePut(scalar(prod(vec2col(x))));
  if (!std::strcmp(what, "expVector"))
    return safePut(asColumn(expVector(vec2col(x))));
  if (!std::strcmp(what, "logVector"))
    return safePut(asColumn(logVector(vec2col(x))));
  if (!std::strcmp(what, "nlevels"))
    return safePut(scalar(Rf_nlevels(vec2col(x))));
  if (!std::strcmp(what, "clusterspecific"))
    return safePut(clusterspecific(getMatrix(x), vec2col(y), INTEGER(z)[0]));
  if (!std::strcmp(what, "sample")) {
    HeldRNG held;
    return safePut(scalar(sample(vec2col(x), vec2col(y))));
  }
  if (!std::strcmp(what, "rmvnorm")) {
    HeldRNG held;
    return safePut(asColumn(rmvnorm(getMatrix(x), getMatrix(y))));
  }
  if (!std::strcmp(what, "precisionDraw")) {
    // x: precision matrix, y: canonical mean (precision times mean).
    Matrix P = getMatrix(x);
    ColumnVector rhs = vec2col(y);
    const int p = P.Nrows();
    if (P.Ncols() != p || rhs.Nrows() != p)
      throw ModelError("precisionDraw: sizes do not agree");
    ColumnVector mean(p), draw(p);
    HeldRNG held;
    if (!drawFromPrecision(P.Store(), rhs.Store(), mean.Store(), draw.Store(), p))
      throw ModelError("precisionDraw: not positive definite");
    return safePut(asColumn(draw));
  }
  throw ModelError("unknown toolkit function");
}

char hookMessage[1024];
}  // namespace

extern "C" SEXP R_korvelinToolkit(SEXP what, SEXP x, SEXP y, SEXP z) {
  if (TYPEOF(what) != STRSXP || Rf_length(what) != 1)
    Rf_error("'what' must be one string");
  SEXP out = R_NilValue;
  bool failed = false;
  try {
    out = dispatch(CHAR(STRING_ELT(what, 0)), x, y, z);
  } catch (const ModelError& e) {
    std::strncpy(hookMessage, e.what(), sizeof hookMessage - 1);
    failed = true;
  } catch (const NEWMAT::BaseException&) {
    const char* w = NEWMAT::BaseException::what();
    std::strncpy(hookMessage, w ? w : "matrix library failure",
                 sizeof hookMessage - 1);
    failed = true;
  } catch (...) {
    std::strncpy(hookMessage, "failure in the toolkit", sizeof hookMessage - 1);
    failed = true;
  }
  if (failed) Rf_error("%s", hookMessage);
  return out;
}
