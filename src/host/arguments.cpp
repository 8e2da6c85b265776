// Reads and checks the sampler's 42 positional arguments.
//
// Checking runs first and converts nothing, so that a rejected call leaves
// nothing to release; the message names the argument by number and name.
#include "host/host.h"
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// Validates the R values passed to the sampler, works out the dimensions of its result and fills a
// ModelArgs from them. argNames, argForms and the position enum are parallel tables indexed by one
// 0-based position, so an argument added or moved has to change in all three. checkArguments first
// tests the form of each value, then the relations between sizes, then the result's width and its
// memory; later tests read data whose type and shape earlier ones established. readArguments
// repeats none of these tests and must run only after they have passed. It copies the vectors but
// leaves two of the designs in R's memory, so the ModelArgs depends on those R objects staying
// alive.
static const char* const argNames[42] = {
    "nUnits", "nObs", "nComponents", "nFixed", "effectDim", "unitSizes",
    "response", "fixedFit", "centringFit", "penalizedFit", "effectFit",
    "fixedDesign", "penalizedDesign", "effectDesign", "nPenalized",
    "penaltyMatrix", "burnin", "nKeep", "thin", "printEvery", "errorShape",
    "errorRate", "fixedVarShape", "fixedVarRate", "fixedMeanPriorMean",
    "fixedMeanPriorVar", "penaltyRankDeficiency", "penalizedVarShape",
    "penalizedVarRate", "effectVarShape", "effectVarRate", "baseVarShape",
    "baseVarRate", "baseMeanPriorMean", "baseMeanPriorVar", "alpha",
    "alphaMode", "alphaShape", "alphaRate", "alphaGrid", "alphaGridProb",
    "errorVar"};

// The scalar forms accept a vector of length 1 or more, of which only the first element is read.
// Types are not coerced: R's 5 is refused where an integer is wanted, and 5L passes.
enum Form { INT_SCALAR, REAL_SCALAR, REAL_VECTOR, REAL_MATRIX };

// Entry i describes argNames[i]: position 15, for example, is penaltyMatrix, REAL_MATRIX here and
// A_PENALTY below.
static const Form argForms[42] = {
    INT_SCALAR,  INT_SCALAR,  INT_SCALAR,  INT_SCALAR,  INT_SCALAR,
    REAL_VECTOR, REAL_VECTOR, REAL_VECTOR, REAL_VECTOR, REAL_VECTOR,
    REAL_VECTOR, REAL_MATRIX, REAL_MATRIX, REAL_MATRIX, INT_SCALAR,
    REAL_MATRIX, INT_SCALAR,  INT_SCALAR,  INT_SCALAR,  INT_SCALAR,
    REAL_SCALAR, REAL_SCALAR, REAL_SCALAR, REAL_SCALAR, REAL_SCALAR,
    REAL_SCALAR, INT_SCALAR,  REAL_SCALAR, REAL_SCALAR, REAL_SCALAR,
    REAL_SCALAR, REAL_SCALAR, REAL_SCALAR, REAL_SCALAR, REAL_SCALAR,
    REAL_SCALAR, INT_SCALAR,  REAL_SCALAR, REAL_SCALAR, REAL_VECTOR,
    REAL_VECTOR, REAL_SCALAR};

// Argument positions, 0-based.
enum {
  // The order is the calling order, which runEntry also relies on when it reads args[0], args[2]
  // and args[4] by number for the units, components and effect dimension.
  A_NUNITS, A_NOBS, A_NCOMP, A_NFIXED, A_EFFDIM, A_UNITSIZES, A_RESPONSE,
  A_FIXEDFIT, A_CENTRINGFIT, A_PENFIT, A_EFFFIT, A_FIXEDDESIGN, A_PENDESIGN,
  A_EFFDESIGN, A_NPEN, A_PENALTY, A_BURNIN, A_NKEEP, A_THIN, A_PRINTEVERY,
  A_ERRSHAPE, A_ERRRATE, A_FVSHAPE, A_FVRATE, A_FMPM, A_FMPV, A_RANKDEF,
  A_PVSHAPE, A_PVRATE, A_EVSHAPE, A_EVRATE, A_BVSHAPE, A_BVRATE, A_BMPM,
  A_BMPV, A_ALPHA, A_ALPHAMODE, A_ALPHASHAPE, A_ALPHARATE, A_GRID,
  A_GRIDPROB, A_ERRORVAR
};

// Builds the text in two fixed buffers, where snprintf cuts off what does not fit, then throws.
// Positions are 0-based in the code and 1-based in the message, so A_NCOMP (2) is reported as
// argument 3.
[[noreturn]] static void argError(int pos, const char* fmt, ...) {
  char detail[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(detail, sizeof detail, fmt, ap);
  va_end(ap);
  char msg[700];
  snprintf(msg, sizeof msg, "argument %d (%s) %s", pos + 1, argNames[pos],
           detail);
  throw ModelError(msg);
}

// Tests one argument on its own, without regard to the others. The accessors below depend on it:
// they read element 0 or the dim attribute with no test of their own.
static void checkForm(const SEXP* args, int pos) {
  SEXP x = args[pos];
  // A compact (ALTREP) vector is expanded on first access, which allocates;
  // done here, where no C++ object is alive, an allocation failure cannot
  // jump over one later.
  if (TYPEOF(x) == REALSXP) (void)REAL(x);
  else if (TYPEOF(x) == INTSXP) (void)INTEGER(x);
  switch (argForms[pos]) {
    case INT_SCALAR:
      if (TYPEOF(x) != INTSXP || XLENGTH(x) < 1)
        argError(pos, "must be an integer vector (storage mode integer) of "
                      "length at least 1");
      break;
    case REAL_SCALAR:
      if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1)
        argError(pos, "must be a double vector (storage mode double) of "
                      "length at least 1");
      break;
    case REAL_VECTOR:
      // Tested before the storage mode, so an integer matrix gets this message too. It is the text
      // vec2col itself throws, and it names no position.
      if (Rf_isMatrix(x)) throw ModelError(vec2colMessage);
      if (TYPEOF(x) != REALSXP)
        argError(pos, "must be a double vector (storage mode double)");
      // lengthOf returns an int through Rf_length, which cannot represent a longer vector.
      if (XLENGTH(x) > INT_MAX) argError(pos, "is too long");
      break;
    case REAL_MATRIX: {
      SEXP dim = Rf_getAttrib(x, R_DimSymbol);
      if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP ||
          Rf_length(dim) != 2)
        argError(pos, "must be a double matrix (storage mode double with a "
                      "two-element dim attribute)");
      int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
      // The product is formed in double because it can exceed an int: 50000 x 50000 is 2.5e9. A
      // missing dim is caught as negative, NA_INTEGER being the smallest int.
      if (nr < 0 || nc < 0 || (double)nr * nc != (double)XLENGTH(x))
        argError(pos, "has a dim attribute that does not match its length");
      break;
    }
  }
}

static int intArg(const SEXP* args, int pos) { return INTEGER(args[pos])[0]; }
static int lengthOf(const SEXP* args, int pos) { return Rf_length(args[pos]); }
// Usable only at positions whose form is REAL_MATRIX; elsewhere the dim attribute may be absent.
// The same holds for colsOf.
static int rowsOf(const SEXP* args, int pos) {
  return INTEGER(Rf_getAttrib(args[pos], R_DimSymbol))[0];
}
static int colsOf(const SEXP* args, int pos) {
  return INTEGER(Rf_getAttrib(args[pos], R_DimSymbol))[1];
}

// One column plus effectDim columns per component: 10 components in 2 dimensions give 10 * 3 = 30.
// Without effects there are none.
long long mixtureWidth(int effectDim, int nComponents) {
  return effectDim > 0 ? (long long)nComponents * (1LL + effectDim) : 0;
}

// The number of pairs of distinct dimensions, so 4 dimensions give 4 * 3 / 2 = 6 and a single one
// gives 0.
long long covarianceWidth(int effectDim) {
  return effectDim > 1 ? (long long)effectDim * (effectDim - 1) / 2 : 0;
}

// Blocks that are off add nothing. With nFixed 2, nPenalized 5, effectDim 2, 10 units and unit
// means, the width is 7 + 6 + (40 + 6 + 2 + 10) = 71; without unit means the 40 becomes 20 and the
// width 51. The sum is kept in 64 bits so that the caller can compare it with INT_MAX.
long long resultWidth(int nFixed, int nPenalized, int effectDim, int nUnits,
                      bool unitMeans) {
  long long w = 1 + 3LL * nFixed;
  if (nPenalized > 0) w += (long long)nPenalized + 1;
  if (effectDim > 0)
    w += (unitMeans ? 2LL : 1LL) * effectDim * nUnits + 3LL * effectDim + 2 +
         nUnits;
  return w;
}

// Physical memory in bytes, or 0 when it cannot be told.
static double physicalMemory() {
  // sysconf returns -1 for a value it cannot give, hence the tests for a positive result before
  // multiplying.
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? (double)pages * size : 0.0;
}

void checkArguments(const SEXP* args, const RunOptions& o, int& nKeep,
                    int& width) {
  // All forms are settled before any value is used, since the tests below read scalars, lengths
  // and dims from several arguments at once.
  for (int pos = 0; pos < 42; pos++) checkForm(args, pos);

  const int nUnits = intArg(args, A_NUNITS);
  const int K = intArg(args, A_NCOMP);
  const int nFixed = intArg(args, A_NFIXED);
  const int q = intArg(args, A_EFFDIM);
  const int p = intArg(args, A_NPEN);
  const int burnin = intArg(args, A_BURNIN);
  const int keep = intArg(args, A_NKEEP);
  const int thin = intArg(args, A_THIN);
  const int printEvery = intArg(args, A_PRINTEVERY);

  if (K == NA_INTEGER || K < 1) argError(A_NCOMP, "must be at least 1");
  if (nFixed == NA_INTEGER || nFixed < 0)
    argError(A_NFIXED, "must not be negative");
  if (q == NA_INTEGER || q < 0) argError(A_EFFDIM, "must not be negative");
  if (p == NA_INTEGER || p < 0) argError(A_NPEN, "must not be negative");
  if (burnin == NA_INTEGER || burnin < 0)
    argError(A_BURNIN, "must not be negative");
  if (keep == NA_INTEGER || keep < 0) argError(A_NKEEP, "must not be negative");
  if (thin == NA_INTEGER || thin < 1) argError(A_THIN, "must be at least 1");
  if (printEvery == NA_INTEGER || printEvery < 1)
    argError(A_PRINTEVERY, "must be at least 1");
  // Formed in 64 bits: thin 1000 with nKeep 3000000 is 3e9 iterations, past INT_MAX. All three
  // factors are already known to be neither missing nor negative.
  if ((long long)thin * keep + burnin > INT_MAX)
    argError(A_NKEEP, "gives thin * nKeep + burnin = %.0f iterations, more "
             "than %d", (double)thin * keep + burnin, INT_MAX);

  // The response's length is the measure for the four fits, the rows of the designs in use and the
  // sum of the unit sizes.
  const int N = lengthOf(args, A_RESPONSE);
  // Relies on the four fits being adjacent in the enum, positions 7 to 10.
  for (int pos = A_FIXEDFIT; pos <= A_EFFFIT; pos++)
    if (lengthOf(args, pos) != N)
      argError(pos, "has length %d but response has length %d",
               lengthOf(args, pos), N);

  // A block that is off has its design tested for form only, so a double matrix of any shape can
  // fill the place.
  if (nFixed > 0) {
    if (rowsOf(args, A_FIXEDDESIGN) != N)
      argError(A_FIXEDDESIGN, "has %d rows but response has length %d",
               rowsOf(args, A_FIXEDDESIGN), N);
    if (colsOf(args, A_FIXEDDESIGN) != nFixed)
      argError(A_FIXEDDESIGN, "has %d columns but nFixed is %d",
               colsOf(args, A_FIXEDDESIGN), nFixed);
  }
  if (p > 0) {
    if (rowsOf(args, A_PENDESIGN) != N)
      argError(A_PENDESIGN, "has %d rows but response has length %d",
               rowsOf(args, A_PENDESIGN), N);
    if (colsOf(args, A_PENDESIGN) != p)
      argError(A_PENDESIGN, "has %d columns but nPenalized is %d",
               colsOf(args, A_PENDESIGN), p);
    if (rowsOf(args, A_PENALTY) != p || colsOf(args, A_PENALTY) != p)
      argError(A_PENALTY, "is %d x %d but nPenalized is %d",
               rowsOf(args, A_PENALTY), colsOf(args, A_PENALTY), p);
    const int def = intArg(args, A_RANKDEF);
    // The difference itself must fit in an int: p = 200 with a deficiency of -2147483600 gives
    // 2147483800, which is refused.
    if (def == NA_INTEGER || (long long)p - def > INT_MAX ||
        (long long)p - def < INT_MIN)
      argError(A_RANKDEF, "must be a finite integer");
  }
  // nUnits is tested only in this branch, which is why the width below is computed with 0 units
  // when there are no effects.
  if (q > 0) {
    if (nUnits == NA_INTEGER || nUnits < 1)
      argError(A_NUNITS, "must be at least 1 when effectDim is positive");
    if (rowsOf(args, A_EFFDESIGN) != N)
      argError(A_EFFDESIGN, "has %d rows but response has length %d",
               rowsOf(args, A_EFFDESIGN), N);
    if (colsOf(args, A_EFFDESIGN) != q)
      argError(A_EFFDESIGN, "has %d columns but effectDim is %d",
               colsOf(args, A_EFFDESIGN), q);
    if (lengthOf(args, A_UNITSIZES) != nUnits)
      argError(A_UNITSIZES, "has length %d but nUnits is %d",
               lengthOf(args, A_UNITSIZES), nUnits);
    const double* sizes = REAL(args[A_UNITSIZES]);
    long long total = 0;
    for (int i = 0; i < nUnits; i++) {
      // Sizes arrive as doubles and are truncated toward zero, so -0.5 passes as 0. The upper
      // bound keeps the conversion to int defined.
      if (!std::isfinite(sizes[i]) || sizes[i] <= -1.0 ||
          sizes[i] >= (double)INT_MAX)
        argError(A_UNITSIZES, "has element %d equal to %g; sizes must be "
                 "finite and not negative", i + 1, sizes[i]);
      // Each size is truncated before it is added: 3, 2.7 and 0 total 5, not 5.7. A unit may have
      // no observations.
      total += (long long)(int)sizes[i];
    }
    if (total != N)
      argError(A_UNITSIZES, "adds up to %lld observations (after truncation) "
               "but response has length %d", total, N);
  }
  // In other modes the grid and its weights need only be double vectors, and may be empty.
  if (intArg(args, A_ALPHAMODE) == 3) {
    const int G = lengthOf(args, A_GRID);
    if (G < 1) argError(A_GRID, "is empty");
    if (lengthOf(args, A_GRIDPROB) != G)
      argError(A_GRIDPROB, "has length %d but alphaGrid has length %d",
               lengthOf(args, A_GRIDPROB), G);
    const double* g = REAL(args[A_GRID]);
    const double* w = REAL(args[A_GRIDPROB]);
    for (int j = 0; j < G; j++) {
      // Written as a negated comparison so that NaN, which fails every ordering test, is refused
      // too. The weights are tested the same way, except that 0 is allowed.
      if (!(g[j] > 0.0) || !std::isfinite(g[j]))
        argError(A_GRID, "has element %d equal to %g; grid values must be "
                 "positive and finite", j + 1, g[j]);
      if (!(w[j] >= 0.0) || !std::isfinite(w[j]))
        argError(A_GRIDPROB, "has element %d equal to %g; prior weights must "
                 "be finite and not negative", j + 1, w[j]);
    }
  }

  // Columns asked for by the run options are added and those the compact record saves are taken
  // off, all in 64 bits before the limit is applied.
  const long long w =
      resultWidth(nFixed, p, q, q > 0 ? nUnits : 0, !o.omitUnitMeans) +
      (o.recordMixture ? mixtureWidth(q, K) : 0) +
      (o.fullCovariance ? covarianceWidth(q) : 0) -
      compactSaving(o, q, q > 0 ? nUnits : 0);
  if (w > INT_MAX)
    argError(A_NUNITS, "gives a result of %.0f columns, more than %d",
             (double)w, INT_MAX);
  // Memory is claimed up front and filled at once; sizes beyond the
  // machine would end in the system's out-of-memory killer, not an error.
  const double memory = physicalMemory();
  // An unknown memory size skips both tests rather than refusing the call.
  if (memory > 0) {
    // An estimate in bytes: K = 1000000 with q = 2 gives 8 * 1000000 * 24 = 1.92e8, reported as
    // 183 MB.
    const double mixture = 8.0 * K * (16.0 + 4.0 * q);
    if (mixture > memory)
      argError(A_NCOMP, "needs %.0f MB for the mixture's state, more than "
               "the machine's %.0f MB", mixture / 1048576, memory / 1048576);
    // Eight bytes per cell of the nKeep x width result. Two factors near INT_MAX would overflow
    // even 64-bit integers here, hence the double.
    const double result = 8.0 * keep * (double)w;
    if (result > memory)
      argError(A_NKEEP, "gives a result of %.0f MB, more than the machine's "
               "%.0f MB", result / 1048576, memory / 1048576);
  }
  // The outputs are set only once every test has passed, so a throw leaves the caller's values as
  // they were.
  nKeep = keep;
  width = (int)w;
}

// The checked matrix argument x, read in place as its transpose.
static DesignView viewTransposed(SEXP x) {
  // R stores by column, so its data read row by row is the transpose, and the two dims swap: a 100
  // x 3 design becomes a view of 3 rows and 100 columns. Nothing is copied; data points into the R
  // object and is valid only as long as that object.
  DesignView v;
  v.data = REAL(x);
  v.rows = INTEGER(Rf_getAttrib(x, R_DimSymbol))[1];
  v.cols = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
  return v;
}

// Runs inside guarded's frame, since vec2col and getMatrix build newmat objects and can throw.
void readArguments(const SEXP* args, ModelArgs& a) {
  a.nUnits = intArg(args, A_NUNITS);
  a.nObs = intArg(args, A_NOBS);
  a.nComponents = intArg(args, A_NCOMP);
  a.nFixed = intArg(args, A_NFIXED);
  a.effectDim = intArg(args, A_EFFDIM);
  // The copy keeps the sizes as given, fractions included, so code that counts rows from them must
  // truncate each one as the check did or the total will no longer match the response.
  a.unitSizes = vec2col(args[A_UNITSIZES]);
  a.response = vec2col(args[A_RESPONSE]);
  a.fixedFit = vec2col(args[A_FIXEDFIT]);
  a.centringFit = vec2col(args[A_CENTRINGFIT]);
  a.penalizedFit = vec2col(args[A_PENFIT]);
  a.effectFit = vec2col(args[A_EFFFIT]);
  // A design of a block that is off is never read.
  if (a.nFixed > 0) a.fixedDesignT = viewTransposed(args[A_FIXEDDESIGN]);
  if (intArg(args, A_NPEN) > 0)
    a.penalizedDesignT = viewTransposed(args[A_PENDESIGN]);
  // Unlike the two transposed views, this is a copy turned into newmat's row order, independent of
  // R's memory.
  if (a.effectDim > 0) a.effectDesign = getMatrix(args[A_EFFDESIGN]);
  a.nPenalized = intArg(args, A_NPEN);
  // The field is set just above; the penalized design, read earlier, had to take the count from
  // the arguments instead.
  if (a.nPenalized > 0) a.penaltyMatrix = getMatrix(args[A_PENALTY]);
  a.burnin = intArg(args, A_BURNIN);
  a.nKeep = intArg(args, A_NKEEP);
  a.thin = intArg(args, A_THIN);
  a.printEvery = intArg(args, A_PRINTEVERY);
  a.errorShape = REAL(args[A_ERRSHAPE])[0];
  a.errorRate = REAL(args[A_ERRRATE])[0];
  a.fixedVarShape = REAL(args[A_FVSHAPE])[0];
  a.fixedVarRate = REAL(args[A_FVRATE])[0];
  a.fixedMeanPriorMean = REAL(args[A_FMPM])[0];
  a.fixedMeanPriorVar = REAL(args[A_FMPV])[0];
  // Copied even when nothing is penalized, in which case its value has not been tested and may be
  // missing.
  a.penaltyRankDeficiency = intArg(args, A_RANKDEF);
  a.penalizedVarShape = REAL(args[A_PVSHAPE])[0];
  a.penalizedVarRate = REAL(args[A_PVRATE])[0];
  a.effectVarShape = REAL(args[A_EVSHAPE])[0];
  a.effectVarRate = REAL(args[A_EVRATE])[0];
  a.baseVarShape = REAL(args[A_BVSHAPE])[0];
  a.baseVarRate = REAL(args[A_BVRATE])[0];
  a.baseMeanPriorMean = REAL(args[A_BMPM])[0];
  a.baseMeanPriorVar = REAL(args[A_BMPV])[0];
  a.alpha = REAL(args[A_ALPHA])[0];
  a.alphaMode = intArg(args, A_ALPHAMODE);
  a.alphaShape = REAL(args[A_ALPHASHAPE])[0];
  a.alphaRate = REAL(args[A_ALPHARATE])[0];
  // Both grid vectors are copied whatever the mode; their values have been tested only for mode 3.
  a.alphaGrid = vec2col(args[A_GRID]);
  a.alphaGridProb = vec2col(args[A_GRIDPROB]);
  a.errorVar = REAL(args[A_ERRORVAR])[0];
}
