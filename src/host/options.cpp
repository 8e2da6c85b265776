// The run options of the R interface's entry point: a named list of switches
// and per-coefficient prior vectors.
#include "host/host.h"
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
const char* const known[] = {
    "base", "recordMixture", "omitUnitMeans", "progress", "progressEvery",
    "fixedMeanPriorMeans", "fixedMeanPriorVars",
    "fixedVarRates", "effectVarRates", "baseVarRates", "baseMeanPriorMeans",
    "baseMeanPriorVars", "alphaGivenLabels", "labelSwaps", "splitMerge",
    "shiftColumns", "shiftLoadings", "translateComponents", "scaleEffects",
    "integratedLabels", "integratedFixed", "collapsedLabels", "satelliteMoves", "collapsedFactors", "translateFactors", "startLabels", "start", "startComponents", "threads",
    "normalInversion", "residualEvery", "movesEvery", "scaleEvery", "effectPrior", "effectSdScales", "effectSdDf",
    "effectCovariance", "factors", "startState", "lastIteration", "returnState",
    "probit", "probitOffset", "logit", "logitOffset", "poisson", "poissonOffset",
    "negbinomial", "negbinomialOffset", "sizePrior", "sizeStart", "compactRecord", "keptUnits",
    "sumMap", "sumStart", "unitNames"};

[[noreturn]] void optionError(const char* name, const char* what) {
  char msg[512];
  snprintf(msg, sizeof msg, "run option '%s' %s", name, what);
  throw ModelError(msg);
}

// The element called `name`, or null when the list has none.
SEXP entry(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); i++)
    if (!std::strcmp(CHAR(STRING_ELT(names, i)), name))
      return VECTOR_ELT(list, i);
  return nullptr;
}

// A schedule's period: one positive integer, 1 when absent.
int period(SEXP list, const char* name) {
  SEXP x = entry(list, name);
  if (!x) return 1;
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER || INTEGER(x)[0] < 1)
    optionError(name, "must be one positive integer");
  return INTEGER(x)[0];
}

bool flag(SEXP list, const char* name) {
  SEXP x = entry(list, name);
  if (!x) return false;
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    optionError(name, "must be TRUE or FALSE");
  return LOGICAL(x)[0] != 0;
}

// A count of threads: one integer from 1 to 1024, 1 when absent.
int threadCount(SEXP list, const char* name) {
  SEXP x = entry(list, name);
  if (!x) return 1;
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < 1 || INTEGER(x)[0] > 1024)
    optionError(name, "must be one integer from 1 to 1024");
  return INTEGER(x)[0];
}

// A double vector of `length` finite elements (positive ones if asked), read
// in place; errors name it `label` when given (an element of a list option).
const double* priorVector(SEXP list, const char* name, int length, bool positive,
                          const char* sizeName, const char* label = nullptr) {
  SEXP x = entry(list, name);
  if (!x) return nullptr;
  if (label) name = label;
  char what[160];
  if (TYPEOF(x) != REALSXP || Rf_isMatrix(x))
    optionError(name, "must be a double vector");
  if (XLENGTH(x) != length) {
    snprintf(what, sizeof what, "has length %lld but %s is %d",
             (long long)XLENGTH(x), sizeName, length);
    optionError(name, what);
  }
  const double* v = REAL(x);
  for (int i = 0; i < length; i++)
    if (!std::isfinite(v[i]) || (positive && !(v[i] > 0.0))) {
      snprintf(what, sizeof what, "has element %d equal to %g; it must be %s",
               i + 1, v[i], positive ? "positive and finite" : "finite");
      optionError(name, what);
    }
  return v;
}

// The between-unit fixed columns and their loadings on the unit effects: an
// integer vector of distinct fixed columns (1-based) and a matrix with one
// column of q x n finite loadings per fixed column.
void readShifts(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP cols = entry(list, "shiftColumns"), load = entry(list, "shiftLoadings");
  if (!cols && !load) return;
  if (!cols) optionError("shiftLoadings", "needs shiftColumns");
  if (!load) optionError("shiftColumns", "needs shiftLoadings");
  const int p = INTEGER(args[3])[0], q = INTEGER(args[4])[0];
  const int n = INTEGER(args[0])[0];
  char what[160];
  if (TYPEOF(cols) != INTSXP) optionError("shiftColumns", "must be an integer vector");
  const R_xlen_t m = XLENGTH(cols);
  if (m > p) optionError("shiftColumns", "has more elements than nFixed");
  const int* c = INTEGER(cols);
  for (R_xlen_t k = 0; k < m; k++) {
    if (c[k] == NA_INTEGER || c[k] < 1 || c[k] > p) {
      snprintf(what, sizeof what, "has element %lld outside 1 to nFixed (%d)",
               (long long)k + 1, p);
      optionError("shiftColumns", what);
    }
    for (R_xlen_t h = 0; h < k; h++)
      if (c[h] == c[k]) optionError("shiftColumns", "has repeated elements");
  }
  if (m > 0 && q == 0) optionError("shiftColumns", "needs unit effects (effectDim > 0)");
  if (TYPEOF(load) != REALSXP || !Rf_isMatrix(load))
    optionError("shiftLoadings", "must be a double matrix");
  SEXP dim = Rf_getAttrib(load, R_DimSymbol);
  if ((double)INTEGER(dim)[0] != (double)q * n || INTEGER(dim)[1] != m) {
    snprintf(what, sizeof what,
             "must have effectDim x nUnits (%.0f) rows and one column per shift column (%lld)",
             (double)q * n, (long long)m);
    optionError("shiftLoadings", what);
  }
  const double* g = REAL(load);
  for (R_xlen_t k = 0; k < XLENGTH(load); k++)
    if (!std::isfinite(g[k])) optionError("shiftLoadings", "must be finite");
  o.nShift = (int)m;
  o.shiftColumns = m > 0 ? c : nullptr;
  o.shiftLoadings = m > 0 ? g : nullptr;
}
// One further grouping factor: a named list of its number of levels, each
// row's level, its design (N x q) and its covariance prior.
void readFactor(SEXP x, int f, int N, FactorOptions& sp) {
  char name[64];
  snprintf(name, sizeof name, "factors[[%d]]", f + 1);
  if (TYPEOF(x) != VECSXP) optionError(name, "must be a named list");
  const char* fields[] = {"levels", "index", "design", "prior", "sdScales", "sdDf",
                          "covariance", "varShape", "varRates"};
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (XLENGTH(x) > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(x)))
    optionError(name, "must be a named list");
  for (R_xlen_t i = 0; i < XLENGTH(x); i++) {
    bool ok = false;
    for (const char* k : fields) ok = ok || !std::strcmp(CHAR(STRING_ELT(names, i)), k);
    if (!ok) optionError(name, "has an element that is not levels, index, design, prior, "
                               "sdScales, sdDf, covariance, varShape or varRates");
  }
  SEXP lev = entry(x, "levels");
  if (!lev || TYPEOF(lev) != INTSXP || XLENGTH(lev) != 1 || INTEGER(lev)[0] == NA_INTEGER ||
      INTEGER(lev)[0] < 1)
    optionError(name, "needs 'levels', one positive integer");
  sp.levels = INTEGER(lev)[0];
  SEXP idx = entry(x, "index");
  if (!idx || TYPEOF(idx) != INTSXP || XLENGTH(idx) != N)
    optionError(name, "needs 'index', an integer vector of one level per observation");
  const int* ix = INTEGER(idx);
  for (int j = 0; j < N; j++)
    if (ix[j] == NA_INTEGER || ix[j] < 1 || ix[j] > sp.levels)
      optionError(name, "has an 'index' outside 1 to 'levels'");
  sp.index = ix;
  SEXP des = entry(x, "design");
  if (!des || TYPEOF(des) != REALSXP || !Rf_isMatrix(des) ||
      INTEGER(Rf_getAttrib(des, R_DimSymbol))[0] != N)
    optionError(name, "needs 'design', a double matrix of one row per observation");
  sp.q = INTEGER(Rf_getAttrib(des, R_DimSymbol))[1];
  if (sp.q < 1 || sp.q > 64) optionError(name, "needs 'design' of 1 to 64 columns");
  for (R_xlen_t k = 0; k < XLENGTH(des); k++)
    if (!std::isfinite(REAL(des)[k])) optionError(name, "has a 'design' that is not finite");
  sp.design = REAL(des);
  SEXP pr = entry(x, "prior");
  if (!pr || TYPEOF(pr) != STRSXP || XLENGTH(pr) != 1 ||
      (std::strcmp(CHAR(STRING_ELT(pr, 0)), "half-t") &&
       std::strcmp(CHAR(STRING_ELT(pr, 0)), "inverse-gamma")))
    optionError(name, "needs 'prior', \"half-t\" or \"inverse-gamma\"");
  sp.halfT = !std::strcmp(CHAR(STRING_ELT(pr, 0)), "half-t");
  SEXP cov = entry(x, "covariance");
  if (cov && (TYPEOF(cov) != LGLSXP || XLENGTH(cov) != 1 || LOGICAL(cov)[0] == NA_LOGICAL))
    optionError(name, "has a 'covariance' that is not TRUE or FALSE");
  sp.full = cov && LOGICAL(cov)[0] && sp.q > 1;
  if (sp.full && !sp.halfT) optionError(name, "needs prior \"half-t\" for a full covariance");
  auto positive = [&](const char* field, int len) -> const double* {
    SEXP v = entry(x, field);
    if (!v || TYPEOF(v) != REALSXP || XLENGTH(v) != len) {
      char what[96];
      snprintf(what, sizeof what, "needs '%s', %d positive number%s", field, len, len > 1 ? "s" : "");
      optionError(name, what);
    }
    for (int k = 0; k < len; k++)
      if (!std::isfinite(REAL(v)[k]) || !(REAL(v)[k] > 0.0)) {
        char what[96];
        snprintf(what, sizeof what, "has a '%s' that is not positive and finite", field);
        optionError(name, what);
      }
    return REAL(v);
  };
  if (sp.halfT) {
    sp.scales = positive("sdScales", sp.q);
    sp.dof = positive("sdDf", 1)[0];
  } else {
    sp.shape = positive("varShape", 1)[0];
    sp.rates = positive("varRates", sp.q);
  }
}

void readFactors(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP x = entry(list, "factors");
  if (!x) return;
  if (TYPEOF(x) != VECSXP) optionError("factors", "must be a list of grouping factors");
  if (XLENGTH(x) > maxFactors) {
    char what[96];
    snprintf(what, sizeof what, "has more than %d grouping factors", maxFactors);
    optionError("factors", what);
  }
  const int N = INTEGER(args[1])[0];
  o.nFactors = (int)XLENGTH(x);
  for (int f = 0; f < o.nFactors; f++) readFactor(VECTOR_ELT(x, f), f, N, o.factors[f]);
}
}  // namespace

void readSwitches(SEXP list, RunOptions& o) {
  if (TYPEOF(list) != VECSXP)
    throw ModelError("the run options must be a named list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (XLENGTH(list) > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(list)))
    throw ModelError("the run options must be a named list");
  for (R_xlen_t i = 0; i < XLENGTH(list); i++) {
    const char* nm = CHAR(STRING_ELT(names, i));
    bool ok = false;
    for (const char* k : known) ok = ok || !std::strcmp(nm, k);
    if (!ok) optionError(nm, "is not a run option");
  }
  SEXP base = entry(list, "base");
  if (base) {
    if (TYPEOF(base) != STRSXP || XLENGTH(base) != 1 ||
        (std::strcmp(CHAR(STRING_ELT(base, 0)), "units") &&
         std::strcmp(CHAR(STRING_ELT(base, 0)), "components")))
      optionError("base", "must be \"units\" or \"components\"");
    o.baseFromComponents = !std::strcmp(CHAR(STRING_ELT(base, 0)), "components");
  } else {
    o.baseFromComponents = true;
  }
  o.recordMixture = flag(list, "recordMixture");
  o.alphaGivenLabels = flag(list, "alphaGivenLabels");
  o.labelSwaps = flag(list, "labelSwaps");
  o.splitMerge = flag(list, "splitMerge");
  o.integratedLabels = flag(list, "integratedLabels");
  o.collapsedLabels = flag(list, "collapsedLabels");
  o.satelliteMoves = flag(list, "satelliteMoves");
  o.integratedFixed = flag(list, "integratedFixed");
  o.translateComponents = flag(list, "translateComponents");
  o.collapsedFactors = flag(list, "collapsedFactors");
  o.translateFactors = flag(list, "translateFactors");
  o.scaleEffects = flag(list, "scaleEffects");
  o.omitUnitMeans = flag(list, "omitUnitMeans");
  // Only the caller knows R's normal kind; TRUE under another kind would
  // give other (still normal) deviates than norm_rand().
  o.normalInversion = flag(list, "normalInversion");
  SEXP fn = entry(list, "progress");
  SEXP every = entry(list, "progressEvery");
  if (fn && !Rf_isFunction(fn)) optionError("progress", "must be a function");
  if (fn && !every) optionError("progress", "needs 'progressEvery'");
  if (every) {
    if (TYPEOF(every) != INTSXP || XLENGTH(every) != 1 ||
        INTEGER(every)[0] == NA_INTEGER || INTEGER(every)[0] < 1)
      optionError("progressEvery", "must be one positive integer");
    o.progressEvery = INTEGER(every)[0];
  }
  o.progress = fn;
  o.threads = threadCount(list, "threads");
  SEXP prior = entry(list, "effectPrior");
  if (prior) {
    if (TYPEOF(prior) != STRSXP || XLENGTH(prior) != 1 ||
        (std::strcmp(CHAR(STRING_ELT(prior, 0)), "half-t") &&
         std::strcmp(CHAR(STRING_ELT(prior, 0)), "inverse-gamma")))
      optionError("effectPrior", "must be \"half-t\" or \"inverse-gamma\"");
    o.halfT = !std::strcmp(CHAR(STRING_ELT(prior, 0)), "half-t");
  }
  SEXP df = entry(list, "effectSdDf");
  if (df) {
    if (TYPEOF(df) != REALSXP || XLENGTH(df) != 1 || !std::isfinite(REAL(df)[0]) ||
        !(REAL(df)[0] > 0.0))
      optionError("effectSdDf", "must be one positive finite number");
    if (!o.halfT) optionError("effectSdDf", "needs effectPrior \"half-t\"");
    o.effectSdDf = REAL(df)[0];
  }
  o.fullCovariance = flag(list, "effectCovariance");
  if (o.fullCovariance) {
    if (!o.halfT) optionError("effectCovariance", "needs effectPrior \"half-t\"");
  }
  o.returnState = flag(list, "returnState");
  o.compactRecord = flag(list, "compactRecord");
  SEXP kept = entry(list, "keptUnits");
  if (kept && !o.compactRecord) optionError("keptUnits", "needs 'compactRecord'");
  if (entry(list, "sumMap") && !o.compactRecord) optionError("sumMap", "needs 'compactRecord'");
  if (entry(list, "sumStart") && !o.compactRecord) optionError("sumStart", "needs 'compactRecord'");
  SEXP un = entry(list, "unitNames");
  if (un && !o.compactRecord) optionError("unitNames", "needs 'compactRecord'");
  if (un && TYPEOF(un) != STRSXP) optionError("unitNames", "must be a character vector");
  o.unitNames = un;
  if (o.compactRecord && !o.omitUnitMeans) optionError("compactRecord", "needs 'omitUnitMeans'");
  if (o.compactRecord && !o.recordMixture) optionError("compactRecord", "needs 'recordMixture'");
  // The width of a draw needs the count; the units are checked with the sizes.
  if (kept && TYPEOF(kept) != INTSXP) optionError("keptUnits", "must be an integer vector");
  o.nKept = kept ? (int)XLENGTH(kept) : 0;
  SEXP state = entry(list, "startState");
  if (state && TYPEOF(state) != VECSXP)
    optionError("startState", "must be a chain's state as a run with 'returnState' gives it");
  o.startState = state;
  SEXP last = entry(list, "lastIteration");
  if (last) {
    if (TYPEOF(last) != INTSXP || XLENGTH(last) != 1 || INTEGER(last)[0] == NA_INTEGER ||
        INTEGER(last)[0] < 1)
      optionError("lastIteration", "must be one positive integer");
    o.lastIteration = INTEGER(last)[0];
  }
  if (state && !last) optionError("startState", "needs 'lastIteration'");
  SEXP pass = entry(list, "residualEvery");
  if (pass) {
    if (TYPEOF(pass) != INTSXP || XLENGTH(pass) != 1 ||
        INTEGER(pass)[0] == NA_INTEGER || INTEGER(pass)[0] < 1)
      optionError("residualEvery", "must be one positive integer");
    o.residualEvery = INTEGER(pass)[0];
  }
  o.movesEvery = period(list, "movesEvery");
  o.scaleEvery = period(list, "scaleEvery");
}

// Labels to start from in place of every unit in component 1, so that
// samplers can be compared from one state.
void readStartLabels(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP start = entry(list, "startLabels");
  if (!start) return;
  const int n = INTEGER(args[0])[0], K = INTEGER(args[2])[0];
  if (TYPEOF(start) != INTSXP || XLENGTH(start) != n)
    optionError("startLabels", "must be an integer vector of one label per unit");
  const int* l = INTEGER(start);
  for (int i = 0; i < n; i++)
    if (l[i] == NA_INTEGER || l[i] < 1 || l[i] > K)
      optionError("startLabels", "must hold labels from 1 to nComponents");
  o.startLabels = l;
}

// The mixture's starting point: a named list of four vectors of one value
// per effect dimension, the variances positive.
void readStart(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP start = entry(list, "start");
  if (!start) return;
  const char* const parts[] = {"location", "effectVar", "baseMean", "baseVar"};
  SEXP names = Rf_getAttrib(start, R_NamesSymbol);
  if (TYPEOF(start) != VECSXP || XLENGTH(start) != 4 || TYPEOF(names) != STRSXP)
    optionError("start", "must be a list of location, effectVar, baseMean and baseVar");
  for (const char* nm : parts)
    if (!entry(start, nm))
      optionError("start", "must be a list of location, effectVar, baseMean and baseVar");
  const int q = INTEGER(args[4])[0];
  const double* v[4];
  for (int k = 0; k < 4; k++) {
    char label[32];
    snprintf(label, sizeof label, "start$%s", parts[k]);
    v[k] = priorVector(start, parts[k], q, k == 1 || k == 3, "effectDim", label);
  }
  o.startLocation = v[0];
  o.startEffectVar = v[1];
  o.startBaseMean = v[2];
  o.startBaseVar = v[3];
}

// Where each component starts, with the labels and the start above: a
// list of its locations (q x K, a component per column) and its weights (K,
// positive, summing to 1). Without it every component starts at the one
// location with equal weights, and the first allocation then spreads the
// units over all K components.
void readStartComponents(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP start = entry(list, "startComponents");
  if (!start) return;
  if (TYPEOF(start) != VECSXP || !entry(start, "locations") || !entry(start, "weights"))
    optionError("startComponents", "must be a list of locations and weights");
  if (!o.startLabels || !o.startLocation)
    optionError("startComponents", "needs the run options 'startLabels' and 'start'");
  const int q = INTEGER(args[4])[0], K = INTEGER(args[2])[0];
  SEXP loc = entry(start, "locations");
  if (TYPEOF(loc) != REALSXP || XLENGTH(loc) != (R_xlen_t)q * K)
    optionError("startComponents", "needs locations of effectDim x nComponents doubles");
  for (R_xlen_t j = 0; j < XLENGTH(loc); j++)
    if (!std::isfinite(REAL(loc)[j])) optionError("startComponents", "needs finite locations");
  const double* w = priorVector(start, "weights", K, true, "nComponents", "startComponents$weights");
  double sum = 0.0;
  for (int k = 0; k < K; k++) sum += w[k];
  if (std::fabs(sum - 1.0) > 1e-8) optionError("startComponents", "needs weights that sum to 1");
  o.startLocations = REAL(loc);
  o.startWeights = w;
}

// The iterations of a run that starts from a state or stops early: the
// draws they keep must be the result's nKeep.
void readSchedule(const SEXP* args, RunOptions& o) {
  if (o.startState) checkState(o.startState, args, o);
  if (!o.lastIteration) return;
  const int burnin = INTEGER(args[16])[0], nKeep = INTEGER(args[17])[0];
  const int thin = INTEGER(args[18])[0];
  const int done = o.startState ? stateIteration(o.startState) : 0;
  char what[200];
  if (o.lastIteration <= done) {
    snprintf(what, sizeof what, "is %d but the state is at iteration %d already",
             o.lastIteration, done);
    optionError("lastIteration", what);
  }
  const long long kept = keptUpTo(o.lastIteration, burnin, thin) - keptUpTo(done, burnin, thin);
  if (kept != nKeep) {
    snprintf(what, sizeof what, "keeps %lld draws after iteration %d but nKeep is %d", kept,
             done, nKeep);
    optionError("lastIteration", what);
  }
}

// The binary links' outcomes: one 0 or 1 per observation, in the rows'
// order, and optionally an offset of the link per row; under the probit
// the response is then where the latent normal starts, under the logit it
// is replaced in the first iteration.
void readOutcomes(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP yp = entry(list, "probit"), yl = entry(list, "logit");
  if (!yp && entry(list, "probitOffset")) optionError("probitOffset", "needs 'probit'");
  if (!yl && entry(list, "logitOffset")) optionError("logitOffset", "needs 'logit'");
  if (yp && yl) optionError("logit", "cannot go with 'probit'");
  if (!yp && !yl) return;
  const char* name = yp ? "probit" : "logit";
  SEXP y = yp ? yp : yl;
  const int N = INTEGER(args[1])[0];
  if (TYPEOF(y) != INTSXP || Rf_isMatrix(y) || XLENGTH(y) != N)
    optionError(name, "must be an integer vector of one outcome per observation");
  const int* v = INTEGER(y);
  for (int j = 0; j < N; j++)
    if (v[j] != 0 && v[j] != 1) optionError(name, "must hold outcomes 0 and 1 only");
  o.probit = yp != nullptr;
  o.logit = yl != nullptr;
  o.outcomes = v;
  o.latentOffset = priorVector(list, yp ? "probitOffset" : "logitOffset", N, false, "nObs");
}

// The negative binomial's counts, one whole number of 0 or more per
// observation, an optional offset of the log link per row, the size's
// gamma prior (shape, rate) and its starting value. It runs the logit's
// steps, with the weights' shapes y_j + r.
void readNegbin(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP y = entry(list, "negbinomial");
  const char* extras[] = {"negbinomialOffset", "sizePrior", "sizeStart"};
  if (!y) {
    for (const char* e : extras)
      if (entry(list, e)) optionError(e, "needs 'negbinomial'");
    return;
  }
  if (o.probit || o.logit || o.poisson)
    optionError("negbinomial", o.probit  ? "cannot go with 'probit'"
                               : o.logit ? "cannot go with 'logit'"
                                         : "cannot go with 'poisson'");
  const int N = INTEGER(args[1])[0];
  if (TYPEOF(y) != REALSXP || Rf_isMatrix(y) || XLENGTH(y) != N)
    optionError("negbinomial", "must be a double vector of one count per observation");
  const double* v = REAL(y);
  for (int j = 0; j < N; j++)
    if (!(v[j] >= 0.0 && v[j] < 1e15 && v[j] == std::floor(v[j])))
      optionError("negbinomial", "must hold whole numbers of 0 or more only");
  o.logit = o.negbin = true;
  o.counts = v;
  o.latentOffset = priorVector(list, "negbinomialOffset", N, false, "nObs");
  if (const double* p = priorVector(list, "sizePrior", 2, true, "2")) {
    o.sizeShape = p[0];
    o.sizeRate = p[1];
  }
  if (const double* p = priorVector(list, "sizeStart", 1, true, "1")) o.sizeStart = p[0];
}

// Counts under the log link: one whole number >= 0 per observation, in the
// rows' order, and optionally the offset of the predictor per row. The
// steps of a normal likelihood alone (the translations and scalings, labels
// with the effects integrated out) have no form for it here; the shift only
// along columns in the units' spans (initPoisson checks). The penalized
// block and the further factors' levels take the count steps.
void readCounts(SEXP list, const SEXP* args, RunOptions& o) {
  SEXP y = entry(list, "poisson");
  if (!y && entry(list, "poissonOffset")) optionError("poissonOffset", "needs 'poisson'");
  if (!y) return;
  if (o.probit || o.logit) optionError("poisson", "cannot go with 'probit' or 'logit'");
  const int N = INTEGER(args[1])[0];
  if (TYPEOF(y) != REALSXP || Rf_isMatrix(y) || XLENGTH(y) != N)
    optionError("poisson", "must be a double vector of one count per observation");
  const double* v = REAL(y);
  for (int j = 0; j < N; j++)
    if (!(v[j] >= 0.0 && v[j] <= 1e15 && v[j] == std::floor(v[j])))
      optionError("poisson", "must hold whole numbers >= 0 only");
  const char* off[] = {"translateComponents", "scaleEffects", "integratedLabels", "integratedFixed"};
  const bool on[] = {o.translateComponents, o.scaleEffects, o.integratedLabels, o.integratedFixed};
  for (int k = 0; k < 4; k++) {
    char what[100];
    snprintf(what, sizeof what, "cannot go with '%s'", off[k]);
    if (on[k]) optionError("poisson", what);
  }
  o.poisson = true;
  o.counts = v;
  o.latentOffset = priorVector(list, "poissonOffset", N, false, "nObs");
}

// What the compact record keeps: the kept units, ascending and within 1 to
// nUnits, the map of the sums to the data's scale, a named list (scale and
// shift per effect dimension, fixedScale nFixed x nFixed, fixedShift and
// fixedCross per fixed coefficient, lendColumn 0 to effectDim; each
// optional), and the sums so far.
static void readRecord(SEXP list, const SEXP* args, RunOptions& o) {
  if (!o.compactRecord) return;
  const int n = INTEGER(args[0])[0], p = INTEGER(args[3])[0], q = INTEGER(args[4])[0];
  if (q < 1) optionError("compactRecord", "needs unit effects (effectDim > 0)");
  if (o.nKept > 0) {
    const int* k = INTEGER(entry(list, "keptUnits"));
    for (int i = 0; i < o.nKept; i++)
      if (k[i] == NA_INTEGER || k[i] < 1 || k[i] > n || (i > 0 && k[i] <= k[i - 1]))
        optionError("keptUnits", "must hold units from 1 to nUnits in increasing order");
    o.keptUnits = k;
  }
  char label[48];
  SEXP map = entry(list, "sumMap");
  if (map) {
    const char* const parts[] = {"scale", "shift", "fixedScale", "fixedShift", "fixedCross",
                                 "lendColumn"};
    SEXP names = Rf_getAttrib(map, R_NamesSymbol);
    if (TYPEOF(map) != VECSXP || (XLENGTH(map) > 0 && TYPEOF(names) != STRSXP))
      optionError("sumMap", "must be a named list");
    for (R_xlen_t i = 0; i < XLENGTH(map); i++) {
      bool ok = false;
      for (const char* nm : parts) ok = ok || !std::strcmp(CHAR(STRING_ELT(names, i)), nm);
      if (!ok)
        optionError("sumMap", "has an element that is not scale, shift, fixedScale, "
                              "fixedShift, fixedCross or lendColumn");
    }
    DrawMap& m = o.sums;
    const int sizes[] = {q, q, p * p, p, p};
    const char* what[] = {"effectDim", "effectDim", "nFixed squared", "nFixed", "nFixed"};
    const double** to[] = {&m.scale, &m.shift, &m.fixedScale, &m.fixedShift, &m.fixedCross};
    for (int k = 0; k < 5; k++) {
      snprintf(label, sizeof label, "sumMap$%s", parts[k]);
      *to[k] = priorVector(map, parts[k], sizes[k], false, what[k], label);
    }
    SEXP lend = entry(map, "lendColumn");
    if (lend) {
      if (TYPEOF(lend) != INTSXP || XLENGTH(lend) != 1 || INTEGER(lend)[0] == NA_INTEGER ||
          INTEGER(lend)[0] < 0 || INTEGER(lend)[0] > q)
        optionError("sumMap$lendColumn", "must be one integer from 0 to effectDim");
      m.lendColumn = INTEGER(lend)[0];
      if (m.lendColumn > 0 && !m.fixedCross)
        optionError("sumMap$lendColumn", "needs 'fixedCross'");
    }
  }
  o.sumStart = priorVector(list, "sumStart", q * n, false, "effectDim x nUnits");
  if (o.unitNames && XLENGTH(o.unitNames) != n)
    optionError("unitNames", "must have one name per unit");
}

void readPriorVectors(SEXP list, const SEXP* args, RunOptions& o) {
  const int p = INTEGER(args[3])[0], q = INTEGER(args[4])[0];
  o.fixedMeanPriorMeans = priorVector(list, "fixedMeanPriorMeans", p, false, "nFixed");
  o.fixedMeanPriorVars = priorVector(list, "fixedMeanPriorVars", p, true, "nFixed");
  o.fixedVarRates = priorVector(list, "fixedVarRates", p, true, "nFixed");
  o.effectVarRates = priorVector(list, "effectVarRates", q, true, "effectDim");
  o.baseVarRates = priorVector(list, "baseVarRates", q, true, "effectDim");
  o.baseMeanPriorMeans = priorVector(list, "baseMeanPriorMeans", q, false, "effectDim");
  o.baseMeanPriorVars = priorVector(list, "baseMeanPriorVars", q, true, "effectDim");
  o.effectSdScales = priorVector(list, "effectSdScales", q, true, "effectDim");
  if (o.halfT && q > 0 && !o.effectSdScales)
    optionError("effectPrior", "\"half-t\" needs effectSdScales");
  if (!o.halfT && o.effectSdScales) optionError("effectSdScales", "needs effectPrior \"half-t\"");
  readShifts(list, args, o);
  readStartLabels(list, args, o);
  readStart(list, args, o);
  readStartComponents(list, args, o);
  readFactors(list, args, o);
  readSchedule(args, o);
  readOutcomes(list, args, o);
  readCounts(list, args, o);
  readNegbin(list, args, o);
  readRecord(list, args, o);
  // The joint draw with the mixture's level reads the rows' shift as 1 each,
  // which the logit's weights scale.
  if (o.logit && o.collapsedFactors)
    optionError("collapsedFactors", o.negbin ? "cannot go with 'negbinomial'" : "cannot go with 'logit'");
  // Centred effects leave the centred-out average in the effects step's
  // residual but not in what the mixture sees, so the labels' conditional
  // with the effects integrated out is not the one the rest of the chain
  // keeps: long runs then disagree with the blocked sampler.
  if (o.integratedLabels && q > 0 && INTEGER(args[14])[0] > 0)
    optionError("integratedLabels", "needs uncentred unit effects (nPenalized 0)");
  // The centred-out average is no part of the effects' prior that the
  // integration takes.
  if (o.integratedFixed && q > 0 && INTEGER(args[14])[0] > 0)
    optionError("integratedFixed", "needs uncentred unit effects (nPenalized 0)");
}
