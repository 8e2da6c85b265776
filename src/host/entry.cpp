// The .Call entry points and the one place where C++ failures become R errors.
//
// Nothing that R can longjmp out of runs while a C++ object is alive: the
// work runs in frames of its own that catch everything and return a status;
// the R error is raised in `guarded`, or R's own jump (an interrupt, an error
// inside R) resumed, once they have unwound and R's random-number state has
// been handed back.
#include "host/host.h"
#include "host/rcall.h"
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

enum Status { OK = 0, FAILED = 1, JUMPED = 2 };

// Static, so that no C++ object is alive when Rf_error jumps.
static char errorMessage[2048];

static void setMessage(const char* what) {
  snprintf(errorMessage, sizeof errorMessage, "%s", what ? what : "");
}

// Runs fn with every C++ exception caught; an R jump intercepted inside it
// arrives here as RJump.
static int attempt(SEXP (*fn)(void*), void* data, SEXP* out) {
  try {
    *out = fn(data);
    return OK;
  } catch (const ModelError& e) {
    setMessage(e.what());
  } catch (const RJump&) {
    return JUMPED;
  } catch (const NEWMAT::BaseException&) {
    char buf[1500];
    snprintf(buf, sizeof buf, "matrix library: %s",
             NEWMAT::BaseException::what() ? NEWMAT::BaseException::what()
                                           : "unknown failure");
    setMessage(buf);
  } catch (const std::bad_alloc&) {
    setMessage("not enough memory for the sampler's state");
  } catch (const std::exception& e) {
    setMessage(e.what());
  } catch (...) {
    setMessage("unknown failure in the sampler");
  }
  return FAILED;
}

SEXP guarded(SEXP (*fn)(void*), void* data) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  SEXP outerToken = setUnwindToken(token);
  SEXP out = R_NilValue;
  const int status = attempt(fn, data, &out);
  setUnwindToken(outerToken);
  // Resumed while still protected; the jump resets the protection stack.
  if (status == JUMPED) R_ContinueUnwind(token);
  Rf_unprotect(1);
  if (status != OK) Rf_error("%s", errorMessage);
  return out;
}

namespace {
// What one call of an entry point works on; plain data, safe to jump over.
struct EntryCall {
  const SEXP* args;
  SEXP optionList;  // the interface's run options, or null
  RunOptions options;
  int nKeep, width;
  double* result;
  SEXP state;  // the chain's state at the end, to fill, or null
  // The compact record's labels (bytes or integers) and sums, or null.
  unsigned char* labelBytes;
  int* labelInts;
  double* effectSums;
};

SEXP checkStep(void* p) {
  EntryCall* c = static_cast<EntryCall*>(p);
  if (c->optionList) readSwitches(c->optionList, c->options);
  checkArguments(c->args, c->options, c->nKeep, c->width);
  if (c->optionList) readPriorVectors(c->optionList, c->args, c->options);
  const long long w = (long long)c->width + factorsWidth(c->options) + c->options.negbin;
  if (w > INT_MAX) throw ModelError("the further grouping factors make a draw of more than INT_MAX columns");
  c->width = (int)w;
  return R_NilValue;
}

SEXP runStep(void* p) {
  EntryCall* c = static_cast<EntryCall*>(p);
  SamplerState s;
  readArguments(c->args, s.a);
  s.options = c->options;
  s.result = c->result;
  s.width = c->width;
  s.labelBytes = c->labelBytes;
  s.labelInts = c->labelInts;
  s.effectSums = c->effectSums;
  initState(s);
  if (s.options.lastIteration) s.nIterations = s.options.lastIteration;
  if (s.options.startState) restoreState(s);
  runChain(s);
  assembleResult(s);
  if (c->state) saveState(s, c->state);
  return R_NilValue;
}
}  // namespace

// The checks run before the result is allocated, so that a rejected call
// allocates nothing; the draws are then written into the protected result.
static SEXP runEntry(const SEXP* args, const RunOptions& options,
                     SEXP optionList = nullptr) {
  EntryCall c = {args, optionList, options, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  guarded(checkStep, &c);
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, c.nKeep, c.width));
  c.result = REAL(result);
  // The compact record's labels and sums go back as attributes; the sums
  // start from those so far.
  if (c.options.compactRecord) {
    const int n = INTEGER(args[0])[0], K = INTEGER(args[2])[0], q = INTEGER(args[4])[0];
    SEXP labels = Rf_protect(Rf_allocMatrix(K <= 255 ? RAWSXP : INTSXP, c.nKeep, n));
    Rf_setAttrib(result, Rf_install("labels"), labels);
    if (c.options.unitNames) {
      SEXP dn = Rf_protect(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dn, 1, c.options.unitNames);
      Rf_setAttrib(labels, R_DimNamesSymbol, dn);
      Rf_unprotect(1);
    }
    Rf_unprotect(1);
    if (K <= 255) c.labelBytes = RAW(labels);
    else c.labelInts = INTEGER(labels);
    const R_xlen_t qn = (R_xlen_t)q * n;
    SEXP sums = Rf_protect(Rf_allocVector(REALSXP, qn));
    Rf_setAttrib(result, Rf_install("effectSums"), sums);
    Rf_unprotect(1);
    c.effectSums = REAL(sums);
    for (R_xlen_t j = 0; j < qn; j++) c.effectSums[j] = c.options.sumStart ? c.options.sumStart[j] : 0.0;
  }
  // The state goes back as the result's attribute "state".
  if (c.options.returnState) {
    c.state = allocState(args, c.options);
    Rf_setAttrib(result, Rf_install("state"), c.state);
  }
  guarded(runStep, &c);
  Rf_unprotect(1);
  return result;
}

extern "C" {

// The sampler with the base distribution drawn from the units' means.
SEXP R_DPMmodel(ARGS42) {
  const SEXP args[42] = LIST42;
  RunOptions options;
  return runEntry(args, options);
}

// The same sampler, the base distribution drawn from the component
// locations: the full conditional of the model's prior on the locations.
SEXP R_DPMmodelComponents(ARGS42) {
  const SEXP args[42] = LIST42;
  RunOptions options;
  options.baseFromComponents = true;
  return runEntry(args, options);
}

// For joint-distribution tests only: after every sweep the response is drawn
// afresh from the model given the state. `base` is "units" or "components",
// or a named list of run options as the interface's entry point takes them.
SEXP R_DPMmodelJoint(ARGS42, SEXP base) {
  const SEXP args[42] = LIST42;
  RunOptions options;
  options.redrawResponse = true;
  if (TYPEOF(base) == VECSXP) return runEntry(args, options, base);
  options.baseFromComponents =
      TYPEOF(base) == STRSXP && Rf_length(base) == 1 &&
      std::strcmp(CHAR(STRING_ELT(base, 0)), "components") == 0;
  return runEntry(args, options);
}

// The R interface's run: the same sampler, with run options (a named list):
// `base` ("components", the default, or "units"), `recordMixture`,
// `omitUnitMeans`, a `progress` function called every `progressEvery`
// iterations, the mixture moves, prior vectors per fixed coefficient and per
// effect dimension, and the moves along between-unit directions
// (`shiftColumns`, `shiftLoadings`), of components with their units and of
// scales. With `returnState` the result carries the chain's state at the
// end, from which a run with `startState` and `lastIteration` goes on. With
// `compactRecord` it keeps only what the interface's fit holds: the kept
// units' effects (`keptUnits`), the labels in the attribute "labels" and
// every unit's sums of effects (`sumMap`, from `sumStart`) in "effectSums".
SEXP R_korvelinRun(ARGS42, SEXP options) {
  const SEXP args[42] = LIST42;
  RunOptions defaults;
  return runEntry(args, defaults, options);
}

}  // extern "C"
