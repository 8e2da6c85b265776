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
    "integratedLabels", "collapsedLabels", "startLabels", "threads", "normalInversion",
    "residualEvery", "effectPrior", "effectSdScales", "effectSdDf", "effectCovariance"};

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
// in place.
const double* priorVector(SEXP list, const char* name, int length, bool positive,
                     const char* sizeName) {
  SEXP x = entry(list, name);
  if (!x) return nullptr;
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
  o.translateComponents = flag(list, "translateComponents");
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
    // These moves integrate the locations out dimension by dimension, which
    // only a diagonal covariance allows.
    if (o.collapsedLabels) optionError("effectCovariance", "cannot be combined with collapsedLabels");
    if (o.splitMerge) optionError("effectCovariance", "cannot be combined with splitMerge");
    if (o.integratedLabels) optionError("effectCovariance", "cannot be combined with integratedLabels");
  }
  SEXP pass = entry(list, "residualEvery");
  if (pass) {
    if (TYPEOF(pass) != INTSXP || XLENGTH(pass) != 1 ||
        INTEGER(pass)[0] == NA_INTEGER || INTEGER(pass)[0] < 1)
      optionError("residualEvery", "must be one positive integer");
    o.residualEvery = INTEGER(pass)[0];
  }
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
  // Centred effects leave the centred-out average in the effects step's
  // residual but not in what the mixture sees, so the labels' conditional
  // with the effects integrated out is not the one the rest of the chain
  // keeps: long runs then disagree with the blocked sampler.
  if (o.integratedLabels && q > 0 && INTEGER(args[14])[0] > 0)
    optionError("integratedLabels", "needs uncentred unit effects (nPenalized 0)");
}
