// A chain's state handed back after a run and restored to go on from it.
//
// It holds what the next sweep reads and the sweeps do not form afresh:
// every block's draws, the mixture, the half-t auxiliaries, the counters.
// The units' means are the locations of their components at the end of a
// sweep, and each factor's fit its design times its effects, so both are
// rebuilt; the projections and the sum of squares are formed by one pass
// over the rows, as every residualEvery iterations anyway: a run from a
// state is the run it continues bit for bit when the state is of such an
// iteration, and to rounding otherwise.
#include "sampler/state.h"
#include "blocks/blocks.h"
#include <climits>
#include <cstdio>
#include <cstring>

namespace {
// 2: the negative binomial's size joined the fields.
const int stateVersion = 2;

// Each value is both an element's position in the state list and its index in fieldNames, so the
// two orders must agree. F_FACTORS has to stay the last before F_COUNT, because the loops over the
// plain vectors stop at it. A change of meaning that leaves names, types and lengths alone is
// caught only by a new stateVersion.
enum Field {
  F_VERSION, F_ITERATION, F_THIN, F_ERRPREC, F_ALPHA, F_PENVAR, F_BETAF, F_FMEAN,
  F_FVAR, F_BETAP, F_EFFECTS, F_AVERAGE, F_EVAR, F_BMEAN, F_BVAR, F_COV, F_COVINV,
  F_AUX, F_LOCATIONS, F_LABELS, F_COUNTS, F_STICKS, F_COMPLEMENTS, F_WEIGHTS,
  F_SIZE, F_FACTORS, F_COUNT
};
// Sized by F_COUNT, so a name left out would compile and leave a null pointer at the end.
const char* const fieldNames[F_COUNT] = {
    "version", "iteration", "thinCounter", "errorPrecision", "alpha", "penalizedVar",
    "betaFixed", "fixedMean", "fixedVar", "betaPenalized", "unitEffects",
    "effectAverage", "effectVar", "baseMean", "baseVar", "effectCov", "effectCovInv",
    "effectAux", "locations", "labels", "counts", "stickFractions",
    "stickComplements", "weights", "size", "factors"};
// saveState(), restoreState() and factorLength() use these positions as bare numbers 0 to 4, so a
// new order here must be carried into all three.
const int nFactorFields = 5;
const char* const factorNames[nFactorFields] = {"effects", "var", "cov", "covInv", "aux"};

struct Sizes {
  int n, K, pF, pP, q;
};

// Takes the dimensions from R's arguments, so that a state can be allocated or checked without a
// SamplerState. Without effects n counts as 0, which gives the labels length 0; restoreState()
// applies the same rule.
Sizes sizesOf(const SEXP* args) {
  Sizes z;
  z.q = INTEGER(args[4])[0];
  z.n = z.q > 0 ? INTEGER(args[0])[0] : 0;
  z.K = INTEGER(args[2])[0];
  z.pF = INTEGER(args[3])[0];
  z.pP = INTEGER(args[14])[0];
  return z;
}

// Length of each field but the factors' list.
long long fieldLength(int f, const Sizes& z) {
  // Widened so that the products below are formed in 64 bits.
  const long long q = z.q;
  switch (f) {
    case F_BETAF: case F_FMEAN: case F_FVAR: return z.pF;
    case F_BETAP: return z.pP;
    case F_EFFECTS: return q * z.n;
    case F_AVERAGE: case F_EVAR: case F_BMEAN: case F_BVAR: case F_AUX: return q;
    case F_COV: case F_COVINV: return q * q;
    case F_LOCATIONS: return q * z.K;
    case F_LABELS: return z.n;
    case F_COUNTS: case F_STICKS: case F_COMPLEMENTS: case F_WEIGHTS: return z.K;
    // The scalars: version, counters, precision, alpha, penalized variance and size. F_FACTORS
    // would land here as well, but callers stop before it.
    default: return 1;
  }
}

// Shared by allocState() and checkState(), so that a state handed out is also accepted back.
// Labels are integers here but doubles in the sampler, which is why they are converted element by
// element and not through copyOut() and copyIn().
bool isInteger(int f) {
  return f == F_VERSION || f == F_ITERATION || f == F_THIN || f == F_LABELS;
}

// With q = 2 and 10 levels the five lengths are 20, 2, 4, 4 and 2.
long long factorLength(int f, const FactorOptions& sp) {
  const long long q = sp.q;
  return f == 0 ? q * sp.levels : (f == 1 || f == 4) ? q : q * q;
}

// The result comes back unprotected: the caller must protect it or attach it to a protected object
// before the next R allocation.
SEXP namedList(const char* const* names, int count) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, count));
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_unprotect(2);
  return out;
}

// The option's name is put in front, so `what` has to read on from it, as in "has an invalid
// 'iteration'".
[[noreturn]] void stateError(const char* what) {
  char msg[256];
  snprintf(msg, sizeof msg, "run option 'startState' %s", what);
  throw ModelError(msg);
}

// Stops unless x is a list of exactly the elements `names`, in order.
void checkNames(SEXP x, const char* const* names, int count, const char* what) {
  SEXP nm = Rf_getAttrib(x, R_NamesSymbol);
  // A list without names gives R_NilValue, which is no STRSXP, so it stops here before
  // STRING_ELT() could read it.
  if (TYPEOF(x) != VECSXP || XLENGTH(x) != count || TYPEOF(nm) != STRSXP)
    stateError(what);
  for (int i = 0; i < count; i++)
    if (std::strcmp(CHAR(STRING_ELT(nm, i)), names[i])) stateError(what);
}

// The type must match exactly, with no coercion, as the values are later read straight through
// REAL() or INTEGER(). The length matters as much: copyIn() copies as many elements as the R
// vector has, so this test is what keeps a restore inside the sampler's buffers.
void checkVector(SEXP v, bool integer, long long length, const char* name) {
  if (TYPEOF(v) != (integer ? INTSXP : REALSXP) || XLENGTH(v) != length) {
    char what[160];
    snprintf(what, sizeof what, "has a '%s' that is not %s of length %lld: a state of "
             "another model", name, integer ? "an integer vector" : "a double vector", length);
    stateError(what);
  }
}

// The R vector sets the length, so `from` must hold at least that many values; a block the model
// lacks has length 0 and copies nothing.
void copyOut(const double* from, SEXP to) {
  std::copy(from, from + XLENGTH(to), REAL(to));
}

void copyIn(SEXP from, double* to) {
  std::copy(REAL(from), REAL(from) + XLENGTH(from), to);
}
}  // namespace

// Reads the field without a test, so the state must have passed checkState().
int stateIteration(SEXP state) { return INTEGER(VECTOR_ELT(state, F_ITERATION))[0]; }

// Counts the draws kept through iteration `last`, by the rule of runChain(): every thin-th
// iteration after the burn-in. With burnin 100 and thin 5, iteration 104 gives 0, 105 gives 1 and
// 112 gives 2.
long long keptUpTo(long long last, int burnin, int thin) {
  return last > burnin ? (last - burnin) / thin : 0;
}

// Builds the whole list with its final types and lengths, but the numbers stay unset until
// saveState() fills them. Only `out` is protected: each new vector is attached to it before the
// next allocation, which keeps it from the garbage collector. The result is returned unprotected.
SEXP allocState(const SEXP* args, const RunOptions& o) {
  const Sizes z = sizesOf(args);
  SEXP out = Rf_protect(namedList(fieldNames, F_COUNT));
  for (int f = 0; f < F_FACTORS; f++)
    SET_VECTOR_ELT(out, f, Rf_allocVector(isInteger(f) ? INTSXP : REALSXP,
                                          (R_xlen_t)fieldLength(f, z)));
  SEXP factors = Rf_allocVector(VECSXP, o.nFactors);
  SET_VECTOR_ELT(out, F_FACTORS, factors);
  for (int k = 0; k < o.nFactors; k++) {
    SEXP one = namedList(factorNames, nFactorFields);
    SET_VECTOR_ELT(factors, k, one);
    for (int f = 0; f < nFactorFields; f++)
      SET_VECTOR_ELT(one, f, Rf_allocVector(REALSXP, (R_xlen_t)factorLength(f, o.factors[k])));
  }
  Rf_unprotect(1);
  return out;
}

// Tests in an order where each step makes the next one valid: names first, so that positions can
// be trusted to exist, then the version, types and lengths, and last the values used as counters
// or indices. The first failure throws a ModelError.
void checkState(SEXP state, const SEXP* args, const RunOptions& o) {
  const char* form = "must be a chain's state as a run with 'returnState' gives it";
  checkNames(state, fieldNames, F_COUNT, form);
  if (TYPEOF(VECTOR_ELT(state, F_VERSION)) != INTSXP ||
      XLENGTH(VECTOR_ELT(state, F_VERSION)) != 1 ||
      INTEGER(VECTOR_ELT(state, F_VERSION))[0] != stateVersion)
    stateError("comes from another version of the sampler");
  const Sizes z = sizesOf(args);
  for (int f = 0; f < F_FACTORS; f++)
    checkVector(VECTOR_ELT(state, f), isInteger(f), fieldLength(f, z), fieldNames[f]);
  const int it = INTEGER(VECTOR_ELT(state, F_ITERATION))[0];
  // 0 is valid, the state of a run without iterations; INT_MAX is not, because restoreState() adds
  // one.
  if (it == NA_INTEGER || it < 0 || it == INT_MAX) stateError("has an invalid 'iteration'");
  // No lower bound, since the counter is negative during the burn-in.
  if (INTEGER(VECTOR_ELT(state, F_THIN))[0] == NA_INTEGER)
    stateError("has an invalid 'thinCounter'");
  const int* lab = INTEGER(VECTOR_ELT(state, F_LABELS));
  // Labels become indices in restoreState(): a 0 would read the element before the component
  // locations of its dimension.
  for (int i = 0; i < z.n; i++)
    if (lab[i] == NA_INTEGER || lab[i] < 1 || lab[i] > z.K)
      stateError("has labels outside 1 to nComponents");
  SEXP factors = VECTOR_ELT(state, F_FACTORS);
  if (TYPEOF(factors) != VECSXP || XLENGTH(factors) != o.nFactors)
    stateError("has another number of grouping factors than the run");
  for (int k = 0; k < o.nFactors; k++) {
    SEXP one = VECTOR_ELT(factors, k);
    checkNames(one, factorNames, nFactorFields, form);
    for (int f = 0; f < nFactorFields; f++)
      checkVector(VECTOR_ELT(one, f), false, factorLength(f, o.factors[k]), factorNames[f]);
  }
}

// Fills the vectors of allocState() in place and allocates nothing. The list must have been made
// for the same model, since its lengths decide how much is copied.
void saveState(const SamplerState& s, SEXP st) {
  INTEGER(VECTOR_ELT(st, F_VERSION))[0] = stateVersion;
  // The last iteration run; nIterations when the loop ran to it.
  const bool ran = s.nIterations > 0;
  INTEGER(VECTOR_ELT(st, F_ITERATION))[0] = ran ? s.iteration : 0;
  // The loop starts iteration 1 with the counter at 1 - burnin, so iteration 0 belongs to -burnin.
  // With burnin 100, -100 is saved and the run that goes on starts at -99, as a fresh one would.
  INTEGER(VECTOR_ELT(st, F_THIN))[0] = ran ? s.thinCounter : -s.a.burnin;
  REAL(VECTOR_ELT(st, F_ERRPREC))[0] = s.errorPrecision;
  REAL(VECTOR_ELT(st, F_ALPHA))[0] = s.alpha;
  REAL(VECTOR_ELT(st, F_PENVAR))[0] = s.penalizedVar;
  REAL(VECTOR_ELT(st, F_SIZE))[0] = s.size;
  copyOut(s.betaFixed.Store(), VECTOR_ELT(st, F_BETAF));
  copyOut(s.fixedMean.Store(), VECTOR_ELT(st, F_FMEAN));
  copyOut(s.fixedVar.Store(), VECTOR_ELT(st, F_FVAR));
  copyOut(s.betaPenalized.Store(), VECTOR_ELT(st, F_BETAP));
  copyOut(s.unitEffects.Store(), VECTOR_ELT(st, F_EFFECTS));
  copyOut(s.effectAverage.Store(), VECTOR_ELT(st, F_AVERAGE));
  copyOut(s.effectVar.Store(), VECTOR_ELT(st, F_EVAR));
  copyOut(s.baseMean.Store(), VECTOR_ELT(st, F_BMEAN));
  copyOut(s.baseVar.Store(), VECTOR_ELT(st, F_BVAR));
  copyOut(s.effectCov.data(), VECTOR_ELT(st, F_COV));
  copyOut(s.effectCovInv.data(), VECTOR_ELT(st, F_COVINV));
  copyOut(s.effectAux.data(), VECTOR_ELT(st, F_AUX));
  copyOut(s.componentLocations.Store(), VECTOR_ELT(st, F_LOCATIONS));
  int* lab = INTEGER(VECTOR_ELT(st, F_LABELS));
  for (int i = 0; i < XLENGTH(VECTOR_ELT(st, F_LABELS)); i++) lab[i] = (int)s.labels.element(i);
  copyOut(s.componentCounts.Store(), VECTOR_ELT(st, F_COUNTS));
  copyOut(s.stickFractions.Store(), VECTOR_ELT(st, F_STICKS));
  copyOut(s.stickComplements.Store(), VECTOR_ELT(st, F_COMPLEMENTS));
  copyOut(s.weights.Store(), VECTOR_ELT(st, F_WEIGHTS));
  SEXP factors = VECTOR_ELT(st, F_FACTORS);
  for (int k = 0; k < s.options.nFactors; k++) {
    const FactorState& fs = s.factors[k];
    SEXP one = VECTOR_ELT(factors, k);
    copyOut(fs.effects.data(), VECTOR_ELT(one, 0));
    copyOut(fs.var.data(), VECTOR_ELT(one, 1));
    copyOut(fs.cov.data(), VECTOR_ELT(one, 2));
    copyOut(fs.covInv.data(), VECTOR_ELT(one, 3));
    copyOut(fs.aux.data(), VECTOR_ELT(one, 4));
  }
}

// Expects a state that checkState() has passed and must run before runChain(), which keeps these
// counters when a start state is given. The order matters: locations and labels come before the
// unit means, factor effects before their fits, and the fits before the response.
void restoreState(SamplerState& s) {
  SEXP st = s.options.startState;
  const int n = s.q > 0 ? s.n : 0, q = s.q, K = s.K, N = s.N;
  // The iteration after the state's, as the loop would go on to it.
  s.iteration = INTEGER(VECTOR_ELT(st, F_ITERATION))[0] + 1;
  s.thinCounter = INTEGER(VECTOR_ELT(st, F_THIN))[0] + 1;
  s.errorPrecision = REAL(VECTOR_ELT(st, F_ERRPREC))[0];
  // Not stored, but formed from the precision just as runChain() does at the end of a sweep, so
  // both give the same bits.
  s.errorVar = 1.0 / s.errorPrecision;
  s.alpha = REAL(VECTOR_ELT(st, F_ALPHA))[0];
  s.penalizedVar = REAL(VECTOR_ELT(st, F_PENVAR))[0];
  s.size = REAL(VECTOR_ELT(st, F_SIZE))[0];
  copyIn(VECTOR_ELT(st, F_BETAF), s.betaFixed.Store());
  copyIn(VECTOR_ELT(st, F_FMEAN), s.fixedMean.Store());
  copyIn(VECTOR_ELT(st, F_FVAR), s.fixedVar.Store());
  copyIn(VECTOR_ELT(st, F_BETAP), s.betaPenalized.Store());
  copyIn(VECTOR_ELT(st, F_EFFECTS), s.unitEffects.Store());
  copyIn(VECTOR_ELT(st, F_AVERAGE), s.effectAverage.Store());
  copyIn(VECTOR_ELT(st, F_EVAR), s.effectVar.Store());
  copyIn(VECTOR_ELT(st, F_BMEAN), s.baseMean.Store());
  copyIn(VECTOR_ELT(st, F_BVAR), s.baseVar.Store());
  copyIn(VECTOR_ELT(st, F_COV), s.effectCov.data());
  copyIn(VECTOR_ELT(st, F_COVINV), s.effectCovInv.data());
  copyIn(VECTOR_ELT(st, F_AUX), s.effectAux.data());
  copyIn(VECTOR_ELT(st, F_LOCATIONS), s.componentLocations.Store());
  const int* lab = INTEGER(VECTOR_ELT(st, F_LABELS));
  for (int i = 0; i < n; i++) s.labels.element(i) = lab[i];
  copyIn(VECTOR_ELT(st, F_COUNTS), s.componentCounts.Store());
  copyIn(VECTOR_ELT(st, F_STICKS), s.stickFractions.Store());
  copyIn(VECTOR_ELT(st, F_COMPLEMENTS), s.stickComplements.Store());
  copyIn(VECTOR_ELT(st, F_WEIGHTS), s.weights.Store());
  double* um = s.unitMeans.Store();
  const double* loc = s.componentLocations.Store();
  // Locations lie dimension by dimension, K at a time: with K = 5, label 3 in dimension d = 1 is
  // element 1 * 5 + 3 - 1 = 7.
  for (int i = 0; i < n; i++)
    for (int d = 0; d < q; d++) um[(size_t)d * n + i] = loc[d * K + lab[i] - 1];
  // The factors' effects, their fits, and the response less those fits
  // that the blocks see.
  SEXP factors = VECTOR_ELT(st, F_FACTORS);
  for (int k = 0; k < s.options.nFactors; k++) {
    const FactorOptions& sp = s.options.factors[k];
    FactorState& fs = s.factors[k];
    SEXP one = VECTOR_ELT(factors, k);
    copyIn(VECTOR_ELT(one, 0), fs.effects.data());
    copyIn(VECTOR_ELT(one, 1), fs.var.data());
    copyIn(VECTOR_ELT(one, 2), fs.cov.data());
    copyIn(VECTOR_ELT(one, 3), fs.covInv.data());
    copyIn(VECTOR_ELT(one, 4), fs.aux.data());
    for (int j = 0; j < N; j++) {
      // The index is 1-based and the effects lie column by column, `levels` to a column: with 10
      // levels, index 4 starts at element 3 and its second coefficient is element 13.
      const double* u = fs.effects.data() + (sp.index[j] - 1);
      double fit = 0.0;
      for (int l = 0; l < sp.q; l++) fit += sp.design[(size_t)l * N + j] * u[(size_t)l * sp.levels];
      fs.fit[j] = fit;
    }
  }
  // Formed from baseResponse, which is only read here, so that y never has a fit taken off twice.
  // Without factors y stays as it was passed in.
  if (s.options.nFactors > 0) {
    double* y = s.a.response.Store();
    for (int j = 0; j < N; j++) {
      double fit = 0.0;
      for (int f = 0; f < s.options.nFactors; f++) fit += s.factors[f].fit[j];
      y[j] = s.baseResponse[j] - fit;
    }
  }
  // Every block now holds coefficients of its own, not a fit passed in: the
  // projections of the full residual, formed afresh.
  s.fixedFromArg = s.penalizedFromArg = false;
  // Comes last because the residual depends on the response and on every coefficient restored
  // above.
  afterDraw(s, s.effectsFromArg);
}
