// Entry points that expose the toolkit to the package's tests.
#include "host/host.h"
#include "host/rcall.h"
#include "blocks/blocks.h"
#include <cmath>
#include <cstring>
#include <vector>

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
  protectedRCall(boxMatrix, &b);
  return b.out;
}
struct BoxedVector {
  const ColumnVector* v;
  SEXP out;
};
void boxVector(void* p) {
  BoxedVector* b = static_cast<BoxedVector*>(p);
  b->out = putVector(*b->v);
}
// putVector, as safePut.
SEXP safePutVector(const ColumnVector& v) {
  BoxedVector b = {&v, R_NilValue};
  protectedRCall(boxVector, &b);
  return b.out;
}
Matrix asColumn(const ColumnVector& v) { return v; }
Matrix scalar(double x) {
  Matrix m(1, 1);
  m(1, 1) = x;
  return m;
}

// The hooks' scalar and size arguments, checked so that no R accessor can
// fail inside the C++ frames below.
int intOf(SEXP x) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) < 1)
    throw ModelError("toolkit: an integer argument is due");
  return INTEGER(x)[0];
}
void needDouble(SEXP x) {
  if (TYPEOF(x) != REALSXP) throw ModelError("toolkit: a double argument is due");
}

// The allocation's two-lane code for the call's length, whatever ends it.
struct NarrowLanes {
  bool on;
  explicit NarrowLanes(bool o) : on(o) { if (on) useNarrowLanes(true); }
  ~NarrowLanes() { if (on) useNarrowLanes(false); }
};

SEXP dispatch(const char* what, SEXP x, SEXP y, SEXP z) {
  // "shiftedExpNarrow" and "allocateNarrow": as without the suffix, through
  // the two-lane code.
  const bool narrow = !std::strcmp(what, "shiftedExpNarrow") ||
                      !std::strcmp(what, "allocateNarrow");
  if (narrow) what = what[0] == 's' ? "shiftedExp" : "allocate";
  NarrowLanes lanes(narrow);
  if (!std::strcmp(what, "vec2col")) return safePut(asColumn(vec2col(x)));
  if (!std::strcmp(what, "perUnitPriors")) {
    // Until called again: the collapsed labels form their priors for every
    // unit whatever K.
    usePerUnitPriors(intOf(x) != 0);
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "rangedScan")) {
    // Until called again: the collapsed labels are drawn within ranges of
    // components whatever the number of units, in about x ranges (the
    // usual number for 1, the usual choice for 0).
    useRangedScan(intOf(x));
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "countSlots")) {
    // Until called again: the ranged scan keeps its predictive terms in x
    // slots by count (1,024 by default), or forms every one afresh for 0.
    useCountSlots(intOf(x));
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "parallelScans")) {
    // Until called again: every split or merge proposal's restricted scans
    // draw each unit given the scan before, whatever its number of units.
    useParallelScans(intOf(x) != 0);
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "parallelLoops")) {
    // Until called again: every loop that may run on several threads does,
    // whatever its size.
    alwaysParallelLoops = intOf(x) != 0;
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "narrowLanes")) {
    // Until called again: every loop compiled twice runs its two-lane code.
    useNarrowLanes(intOf(x) != 0);
    return safePut(scalar(0.0));
  }
  if (!std::strcmp(what, "getMatrix")) return safePut(getMatrix(x));
  if (!std::strcmp(what, "truncatedNormal")) {
    // The latent step's deviates: truncation points x, sides y (1 above,
    // 0 at or below), uniforms z.
    needDouble(x);
    needDouble(z);
    if (TYPEOF(y) != INTSXP || XLENGTH(y) != XLENGTH(x) || XLENGTH(z) != XLENGTH(x))
      throw ModelError("toolkit: points, sides and uniforms of one length are due");
    const int m = (int)XLENGTH(x);
    Matrix out(m, 1);
    for (int i = 0; i < m; i++)
      out.element(i, 0) = truncatedDeviate(REAL(x)[i], INTEGER(y)[i] != 0, REAL(z)[i]);
    return safePut(out);
  }
  if (!std::strcmp(what, "rowMajor")) {
    // A newmat matrix loaded row by row from x, with dims y.
    needDouble(x);
    if (TYPEOF(y) != INTSXP || XLENGTH(y) != 2 || INTEGER(y)[0] < 0 ||
        INTEGER(y)[1] < 0 ||
        (double)INTEGER(y)[0] * INTEGER(y)[1] != (double)XLENGTH(x))
      throw ModelError("toolkit: dims do not match the data");
    Matrix m(INTEGER(y)[0], INTEGER(y)[1]);
    if (m.Storage() > 0) m << REAL(x);
    return safePut(m);
  }
  if (!std::strcmp(what, "seq"))
    return safePut(asColumn(seq(intOf(x), intOf(y))));
  if (!std::strcmp(what, "prod")) return safePut(scalar(prod(vec2col(x))));
  if (!std::strcmp(what, "expVector"))
    return safePut(asColumn(expVector(vec2col(x))));
  if (!std::strcmp(what, "logVector"))
    return safePut(asColumn(logVector(vec2col(x))));
  if (!std::strcmp(what, "nlevels"))
    return safePut(scalar(Rf_nlevels(vec2col(x))));
  if (!std::strcmp(what, "clusterspecific"))
    return safePut(clusterspecific(getMatrix(x), vec2col(y), intOf(z)));
  // Each draw ends its hold of R's generator before the result is made: the
  // hand-back allocates .Random.seed, which could collect an unprotected
  // result.
  if (!std::strcmp(what, "sample")) {
    Matrix r;
    {
      HeldRNG held;
      r = scalar(sample(vec2col(x), vec2col(y)));
    }
    return safePut(r);
  }
  if (!std::strcmp(what, "rmvnorm")) {
    Matrix r;
    {
      HeldRNG held;
      r = asColumn(rmvnorm(getMatrix(x), getMatrix(y)));
    }
    return safePut(r);
  }
  if (!std::strcmp(what, "precisionDraw")) {
    // x: precision matrix, y: canonical mean (precision times mean).
    Matrix P = getMatrix(x);
    ColumnVector rhs = vec2col(y);
    const int p = P.Nrows();
    if (P.Ncols() != p || rhs.Nrows() != p)
      throw ModelError("precisionDraw: sizes do not agree");
    ColumnVector mean(p), draw(p);
    bool ok;
    {
      HeldRNG held;
      ok = drawFromPrecision(P.Store(), rhs.Store(), mean.Store(), draw.Store(), p);
    }
    if (!ok) throw ModelError("precisionDraw: not positive definite");
    return safePut(asColumn(draw));
  }
  if (!std::strcmp(what, "inversionDraw") || !std::strcmp(what, "drawsEvery")) {
    // x: precision matrix, y: canonical mean; inversionDraw: the draw with
    // the deviates of the last z coordinates from arguments drawn first, in
    // the order norm_rand() would; drawsEvery: whether the factor's stream
    // use is known before the draw (1 or 0).
    Matrix P = getMatrix(x);
    ColumnVector rhs = vec2col(y);
    const int p = P.Nrows();
    if (P.Ncols() != p || rhs.Nrows() != p)
      throw ModelError("inversionDraw: sizes do not agree");
    ColumnVector mean(p), draw(p);
    if (!factorAndSolve(P.Store(), rhs.Store(), mean.Store(), p))
      throw ModelError("inversionDraw: not positive definite");
    if (!std::strcmp(what, "drawsEvery"))
      return safePut(scalar(drawsEveryCoordinate(P.Store(), mean.Store(), draw.Store(), p)));
    const int stored = intOf(z);
    if (stored < 0 || stored > p) throw ModelError("inversionDraw: 0 to p stored");
    {
      HeldRNG held;
      double* d = draw.Store();
      for (int c = 0; c < stored; c++) d[p - 1 - c] = inversionArgument();
      drawGivenArguments(P.Store(), mean.Store(), d, p, stored);
    }
    return safePut(asColumn(draw));
  }
  if (!std::strcmp(what, "project") || !std::strcmp(what, "fit")) {
    // x: an N x p design, y: the N-vector (project) or the p coefficients
    // (fit), z: the number of threads.
    needDouble(x);
    needDouble(y);
    const int threads = intOf(z);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || threads < 1)
      throw ModelError("toolkit: a design matrix and threads are due");
    const int N = INTEGER(dim)[0], p = INTEGER(dim)[1];
    const bool project = !std::strcmp(what, "project");
    if (XLENGTH(y) != (project ? N : p))
      throw ModelError("toolkit: the vector does not fit the design");
    // NaN where the product does not write, so that a skipped element
    // cannot pass for one left over from an earlier call.
    ColumnVector out(project ? p : N);
    out = NAN;
    if (project)
      projectTransposed(REAL(x), p, N, REAL(y), out.Store(), threads);
    else
      fitTransposed(REAL(x), p, N, REAL(y), out.Store(), threads);
    return safePut(asColumn(out));
  }
  if (!std::strcmp(what, "outsideSquares")) {
    // x: a fixed column (N), y: the effects' design (N x q), z: the units'
    // loadings (n x q) with the units' sizes as its attribute "sizes".
    needDouble(x);
    needDouble(y);
    needDouble(z);
    SEXP dim = Rf_getAttrib(y, R_DimSymbol), gdim = Rf_getAttrib(z, R_DimSymbol);
    SEXP sizes = Rf_getAttrib(z, Rf_install("sizes"));
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || TYPEOF(gdim) != INTSXP ||
        XLENGTH(gdim) != 2 || TYPEOF(sizes) != INTSXP)
      throw ModelError("toolkit: a design, loadings and integer sizes are due");
    const int N = INTEGER(dim)[0], q = INTEGER(dim)[1], n = INTEGER(gdim)[0];
    if (XLENGTH(x) != N || INTEGER(gdim)[1] != q || XLENGTH(sizes) != n)
      throw ModelError("toolkit: the column, design, loadings and sizes do not fit");
    std::vector<int> start(n), size(n);
    int offset = 0;
    for (int i = 0; i < n; i++) {
      start[i] = offset;
      size[i] = INTEGER(sizes)[i];
      offset += size[i];
    }
    if (offset != N) throw ModelError("toolkit: the sizes do not partition the rows");
    std::vector<double> Zr((size_t)N * q);
    for (int r = 0; r < N; r++)
      for (int l = 0; l < q; l++) Zr[(size_t)r * q + l] = REAL(y)[(size_t)l * N + r];
    return safePut(scalar(outsideSquares(REAL(x), Zr.data(), REAL(z), start.data(),
                                         size.data(), n, q)));
  }
  if (!std::strcmp(what, "pgSeries")) {
    // x: points on J*'s scale, y: the number of terms after the first.
    needDouble(x);
    const int terms = intOf(y);
    if (terms < 0) throw ModelError("pgSeries: terms must not be negative");
    for (R_xlen_t i = 0; i < XLENGTH(x); i++)
      if (!(REAL(x)[i] > 0.0 && REAL(x)[i] <= DBL_MAX))
        throw ModelError("pgSeries: the points must be positive and finite");
    ColumnVector out(XLENGTH(x));
    for (int i = 0; i < out.Nrows(); i++) out.element(i) = polyaGammaSeries(REAL(x)[i], terms);
    return safePut(asColumn(out));
  }
  if (!std::strcmp(what, "pgShare")) {
    // x: values of h; per h the exponential piece's share in full, as the
    // table interpolates it (NaN beyond the table), the table's bound and
    // the uniform below which the first partial sum accepts.
    needDouble(x);
    Matrix out(XLENGTH(x), 4);
    for (int i = 0; i < out.Nrows(); i++) {
      const double h = REAL(x)[i];
      if (!(h >= 0.0 && h <= DBL_MAX)) throw ModelError("pgShare: h must be finite and not negative");
      polyaGammaShare(h, &out.element(i, 0), &out.element(i, 1), &out.element(i, 2),
                      &out.element(i, 3));
    }
    return safePut(out);
  }
  if (!std::strcmp(what, "cholesky")) {
    // The lower factor of x, zeros above the diagonal.
    Matrix P = getMatrix(x);
    const int p = P.Nrows();
    if (P.Ncols() != p) throw ModelError("cholesky: the matrix is not square");
    if (!choleskyLower(P.Store(), p))
      throw ModelError("cholesky: not positive definite");
    for (int i = 0; i < p; i++)
      for (int j = i + 1; j < p; j++) P.Store()[i * p + j] = 0.0;
    return safePut(P);
  }
  if (!std::strcmp(what, "shiftedExp")) {
    // x: the log weights, y: their maximum and the floor below which a
    // weight counts as 0.
    ColumnVector lp = vec2col(x), d = vec2col(y);
    if (d.Nrows() != 2 || d(2) < -700.0 || d(2) > 0.0)
      throw ModelError("shiftedExp: a maximum and a floor in [-700, 0] are due");
    shiftedExp(lp.Store(), lp.Nrows(), d(1), d(2));
    return safePut(asColumn(lp));
  }
  if (!std::strcmp(what, "log1pScaledSum")) {
    // The sum of log1p(y x[i]) over x, y a scalar.
    ColumnVector v = vec2col(x), a = vec2col(y);
    if (a.Nrows() != 1) throw ModelError("log1pScaledSum: one scale is due");
    const int n = v.Nrows();
    ColumnVector u(n > 0 ? n : 1), out(n > 0 ? n : 1);
    return safePut(scalar(log1pScaledSum(v.Store(), a(1), u.Store(), out.Store(), n)));
  }
  if (!std::strcmp(what, "logArray")) {
    ColumnVector v = vec2col(x), out(v.Nrows());
    logArray(v.Store(), out.Store(), v.Nrows());
    return safePut(asColumn(out));
  }
  if (!std::strcmp(what, "allocate")) {
    // x: unit effects (q x n), y: locations (q x K), z: effect variances
    // followed by the K weights.
    SamplerState st;
    st.unitEffects = getMatrix(x);
    st.componentLocations = getMatrix(y);
    st.q = st.unitEffects.Nrows();
    st.n = st.unitEffects.Ncols();
    st.K = st.componentLocations.Ncols();
    ColumnVector rest = vec2col(z);
    if (st.componentLocations.Nrows() != st.q || rest.Nrows() != st.q + st.K)
      throw ModelError("allocate: sizes do not agree");
    st.effectVar = rest.Rows(1, st.q);
    st.weights = rest.Rows(st.q + 1, st.q + st.K);
    st.componentGrid = seq(1, st.K);
    st.labels.ReSize(st.n);
    sizeScratch(st);
    {
      HeldRNG held;
      allocateUnits(st);
    }
    return safePut(asColumn(st.labels));
  }
  if (!std::strcmp(what, "updateAlpha")) {
    // x: the K - 1 stick complements, y: grid, z: grid weights; grid mode.
    SamplerState st;
    ColumnVector comp = vec2col(x);
    st.K = comp.Nrows() + 1;
    st.stickComplements.ReSize(st.K);
    st.stickComplements = 0.0;
    if (st.K > 1) st.stickComplements.Rows(1, st.K - 1) = comp;
    st.a.alphaMode = 3;
    st.a.alphaGrid = vec2col(y);
    st.a.alphaGridProb = vec2col(z);
    if (st.a.alphaGrid.Nrows() != st.a.alphaGridProb.Nrows())
      throw ModelError(sampleLengthMessage);
    sizeScratch(st);
    {
      HeldRNG held;
      updateAlpha(st);
    }
    return safePut(scalar(st.alpha));
  }
  if (!std::strcmp(what, "selectUnits")) {
    // x: labels; y: components a, c, e and units i, j (1-based); z: the
    // threads and r. The unit with label a that r others come before, then
    // the units other than i and j with label c or e, as split-merge
    // selects them (1-based; the first n + 1 if there is none).
    ColumnVector lab = vec2col(x), p = vec2col(y), t = vec2col(z);
    if (p.Nrows() != 5 || t.Nrows() != 2) throw ModelError("selectUnits: 5 and 2 values are due");
    SamplerState st;
    st.n = lab.Nrows();
    st.options.threads = std::max(1, (int)t(1));
    st.unitPieces.assign((size_t)st.n / kUnitPiece + 1, 0);
    const double* l = lab.Store();
    const int a = (int)p(1), c = (int)p(2), e = (int)p(3), i = (int)p(4) - 1, j = (int)p(5) - 1;
    const int nth = nthUnit(st, [&](int u) { return (int)l[u] == a; }, (int)t(2));
    std::vector<int> members(st.n);
    const int m = selectUnits(
        st,
        [&](int u) { return u != i && u != j && ((int)l[u] == c || (int)l[u] == e); },
        members.data());
    Matrix out(m + 1, 1);
    out.element(0, 0) = nth + 1;
    for (int k = 0; k < m; k++) out.element(k + 1, 0) = members[k] + 1;
    return safePut(out);
  }
  if (!std::strcmp(what, "launchSides")) {
    // x: unit effects (q x n), y: effect variances, z: the threads, then
    // units i and j and the members (1-based); split-merge's launch sides.
    Matrix ue = getMatrix(x);
    ColumnVector ev = vec2col(y), t = vec2col(z);
    const int q = ue.Nrows(), n = ue.Ncols(), m = t.Nrows() - 3;
    if (ev.Nrows() != q || m < 0) throw ModelError("launchSides: sizes do not agree");
    for (int k = 2; k <= t.Nrows(); k++)
      if (!(t(k) >= 1 && t(k) <= n)) throw ModelError("launchSides: units from 1 to n are due");
    SamplerState st;
    st.n = n;
    st.q = q;
    st.options.threads = std::max(1, (int)t(1));
    // newmat's store is row-major: dimension d of unit u at d * n + u.
    st.unitEffects = ue;
    st.effectVar = ev;
    std::vector<int> members(m);
    for (int k = 0; k < m; k++) members[k] = (int)t(k + 4) - 1;
    std::vector<unsigned char> side(m);
    launchSides(st, members.data(), m, (int)t(2) - 1, (int)t(3) - 1, side.data());
    Matrix out(m, 1);
    for (int k = 0; k < m; k++) out.element(k, 0) = side[k];
    return safePut(out);
  }
  if (!std::strcmp(what, "scratchSizes")) {
    // x: N, q, K, nFixed, nPenalized and the grid's length; the sizes of
    // the scratch vectors in their declaration order.
    ColumnVector d = vec2col(x);
    if (d.Nrows() != 6) throw ModelError("scratchSizes: six sizes are due");
    SamplerState st;
    st.N = (int)d(1);
    st.q = (int)d(2);
    st.K = (int)d(3);
    st.a.nFixed = (int)d(4);
    st.a.nPenalized = (int)d(5);
    st.a.alphaGrid.ReSize((int)d(6));
    sizeScratch(st);
    const std::vector<double>* v[] = {&st.resid, &st.prec, &st.rhs, &st.mean,
                                      &st.draw, &st.effectPrec, &st.logWeights,
                                      &st.locT, &st.logProb, &st.sums,
                                      &st.invVar2, &st.gridScratch};
    Matrix out(12, 1);
    for (int i = 0; i < 12; i++) out(i + 1, 1) = (double)v[i]->size();
    return safePut(out);
  }
  throw ModelError("unknown toolkit function");
}

struct HookCall {
  const char* what;
  SEXP x, y, z;
};

SEXP hookStep(void* p) {
  HookCall* h = static_cast<HookCall*>(p);
  return dispatch(h->what, h->x, h->y, h->z);
}
// Polya-Gamma draws: n of them, the i-th of PG(b[i], z[i]) with b and z
// recycled.
struct PolyaGammaCall {
  SEXP n, b, z;
};

SEXP polyaGammaStep(void* p) {
  PolyaGammaCall* c = static_cast<PolyaGammaCall*>(p);
  double count = -1.0;
  if (TYPEOF(c->n) == INTSXP && XLENGTH(c->n) == 1 && INTEGER(c->n)[0] != NA_INTEGER)
    count = INTEGER(c->n)[0];
  else if (TYPEOF(c->n) == REALSXP && XLENGTH(c->n) == 1)
    count = REAL(c->n)[0];
  if (!(count >= 0.0 && count <= 1e8 && count == std::floor(count)))
    throw ModelError("polyaGamma: 'n' must be one whole number from 0 to 1e8");
  const int n = (int)count;
  if (TYPEOF(c->b) != REALSXP || TYPEOF(c->z) != REALSXP)
    throw ModelError("polyaGamma: 'b' and 'z' must be double vectors");
  const R_xlen_t nb = XLENGTH(c->b), nz = XLENGTH(c->z);
  if (n > 0 && (nb == 0 || nz == 0))
    throw ModelError("polyaGamma: 'b' and 'z' must not be empty");
  const double* b = REAL(c->b);
  const double* z = REAL(c->z);
  for (R_xlen_t i = 0; i < nb; i++)
    if (!(b[i] >= 0.0 && b[i] <= DBL_MAX))
      throw ModelError("polyaGamma: 'b' must be finite and not negative");
  for (R_xlen_t i = 0; i < nz; i++)
    if (!std::isfinite(z[i])) throw ModelError("polyaGamma: 'z' must be finite");
  ColumnVector out(n);
  {
    HeldRNG held;
    double* o = out.Store();
    for (int i = 0; i < n; i++) o[i] = polyaGamma(b[i % nb], z[i % nz]);
  }
  return safePutVector(out);
}

// One step of the sampler from a chain's state, as a run would take it at
// its next iteration: the 42 arguments, the run options (with startState)
// and the step's name. Gives the state after it, the step's log acceptance
// ratio and its proposal, where it has them.
struct StepCall {
  const SEXP* args;
  SEXP optionList, step, state;
  RunOptions options;
  int nKeep, width;
  double ratio;
  double* proposal;  // nPenalized, filled by the penalized count step
};

SEXP checkStepCall(void* p) {
  StepCall* c = static_cast<StepCall*>(p);
  readSwitches(c->optionList, c->options);
  checkArguments(c->args, c->options, c->nKeep, c->width);
  readPriorVectors(c->optionList, c->args, c->options);
  if (!c->options.startState) throw ModelError("testStep: run option 'startState' is due");
  if (TYPEOF(c->step) != STRSXP || XLENGTH(c->step) != 1)
    throw ModelError("testStep: the step's name is due");
  return R_NilValue;
}

SEXP runStepCall(void* p) {
  StepCall* c = static_cast<StepCall*>(p);
  const char* step = CHAR(STRING_ELT(c->step, 0));
  SamplerState s;
  readArguments(c->args, s.a);
  s.options = c->options;
  initState(s);
  restoreState(s);
  {
    HeldRNG held;
    if (!std::strcmp(step, "scaleEffects")) {
      scaleEffects(s);
    } else if (!std::strcmp(step, "splitMerge")) {
      if (s.options.fullCovariance)
        throw ModelError("testStep: splitMerge takes a diagonal covariance only");
      splitMerge(s);
    } else if (!std::strcmp(step, "satelliteMerge")) {
      if (s.options.fullCovariance)
        throw ModelError("testStep: satelliteMerge takes a diagonal covariance only");
      // Its scratch is sized only when the option is on.
      if (!s.options.satelliteMoves)
        throw ModelError("testStep: satelliteMerge needs run option 'satelliteMoves'");
      satelliteMerge(s);
    } else if (!std::strcmp(step, "countPenalized")) {
      if (!s.options.poisson || s.a.nPenalized == 0)
        throw ModelError("testStep: countPenalized needs 'poisson' and a penalized block");
      formParts(s);
      updateCountPenalized(s);
      const int pP = s.a.nPenalized;
      std::copy(countProposal(s, pP), countProposal(s, pP) + pP, c->proposal);
      c->ratio = s.lastLogRatio;
    } else {
      throw ModelError("testStep: unknown step");
    }
  }
  saveState(s, c->state);
  return R_NilValue;
}
}  // namespace

extern "C" SEXP R_korvelinTestStep(ARGS42, SEXP options, SEXP step) {
  const SEXP args[42] = LIST42;
  if (TYPEOF(options) != VECSXP) Rf_error("testStep: run options as a named list are due");
  StepCall c = {args, options, step, R_NilValue, RunOptions(), 0, 0, NAN, nullptr};
  guarded(checkStepCall, &c);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("state"));
  SET_STRING_ELT(names, 1, Rf_mkChar("logRatio"));
  SET_STRING_ELT(names, 2, Rf_mkChar("proposal"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  c.state = allocState(args, c.options);
  SET_VECTOR_ELT(out, 0, c.state);
  const int pP = INTEGER(args[14])[0];
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, pP));
  c.proposal = REAL(VECTOR_ELT(out, 2));
  for (int k = 0; k < pP; k++) c.proposal[k] = NAN;
  guarded(runStepCall, &c);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(c.ratio));
  Rf_unprotect(2);
  return out;
}

extern "C" SEXP R_korvelinTestPolyaGamma(SEXP n, SEXP b, SEXP z) {
  PolyaGammaCall c = {n, b, z};
  return guarded(polyaGammaStep, &c);
}

extern "C" SEXP R_korvelinToolkit(SEXP what, SEXP x, SEXP y, SEXP z) {
  if (TYPEOF(what) != STRSXP || Rf_length(what) != 1)
    Rf_error("'what' must be one string");
  HookCall h = {CHAR(STRING_ELT(what, 0)), x, y, z};
  return guarded(hookStep, &h);
}
