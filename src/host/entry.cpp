// The .Call entry points and the one place where C++ failures become R errors.
//
// Nothing that R can longjmp out of runs while a C++ object is alive: the
// checks and the run live in their own frames, which catch everything and
// return a status; the R error is raised here, or R's own jump (an
// interrupt, an error inside R) resumed, once they have unwound and R's
// random-number state has been handed back.
#include "host/host.h"
#include "host/rcall.h"
#include <cstdio>
#include <cstring>
#include <new>

enum Status { OK = 0, FAILED = 1, JUMPED = 2 };

// Static, so that no C++ object is alive when Rf_error jumps.
static char errorMessage[2048];

static void setMessage(const char* what) {
  snprintf(errorMessage, sizeof errorMessage, "%s", what ? what : "");
}

#define KORVELIN_CATCH                                                     \
  catch (const ModelError& e) {                                            \
    setMessage(e.what());                                                  \
    return FAILED;                                                         \
  }                                                                        \
  catch (const RJump&) {                                                   \
    return JUMPED;                                                         \
  }                                                                        \
  catch (const NEWMAT::BaseException&) {                                   \
    char buf[1500];                                                        \
    snprintf(buf, sizeof buf, "matrix library: %s",                        \
             NEWMAT::BaseException::what() ? NEWMAT::BaseException::what() \
                                           : "unknown failure");           \
    setMessage(buf);                                                       \
    return FAILED;                                                         \
  }                                                                        \
  catch (const std::bad_alloc&) {                                          \
    setMessage("not enough memory for the sampler's state");               \
    return FAILED;                                                         \
  }                                                                        \
  catch (const std::exception& e) {                                        \
    setMessage(e.what());                                                  \
    return FAILED;                                                         \
  }                                                                        \
  catch (...) {                                                            \
    setMessage("unknown failure in the sampler");                          \
    return FAILED;                                                         \
  }

static int checkPhase(const SEXP* args, int* nKeep, int* width) {
  try {
    checkArguments(args, *nKeep, *width);
    return OK;
  }
  KORVELIN_CATCH
}

static int runPhase(const SEXP* args, const RunOptions& options,
                    double* result, int width) {
  try {
    SamplerState s;
    readArguments(args, s.a);
    s.options = options;
    s.result = result;
    s.width = width;
    initState(s);
    runChain(s);
    assembleResult(s);
    return OK;
  }
  KORVELIN_CATCH
}

static SEXP runEntry(const SEXP* args, const RunOptions& options) {
  int nKeep = 0, width = 0;
  if (checkPhase(args, &nKeep, &width) != OK) Rf_error("%s", errorMessage);
  SEXP token = Rf_protect(R_MakeUnwindCont());
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, nKeep, width));
  SEXP outerToken = setUnwindToken(token);
  int status = runPhase(args, options, REAL(result), width);
  setUnwindToken(outerToken);
  // Resumed while still protected; the jump resets the protection stack.
  if (status == JUMPED) R_ContinueUnwind(token);
  Rf_unprotect(2);
  if (status != OK) Rf_error("%s", errorMessage);
  return result;
}

#define ARGS42                                                                \
  SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6, SEXP a7, SEXP a8,     \
      SEXP a9, SEXP a10, SEXP a11, SEXP a12, SEXP a13, SEXP a14, SEXP a15,    \
      SEXP a16, SEXP a17, SEXP a18, SEXP a19, SEXP a20, SEXP a21, SEXP a22,   \
      SEXP a23, SEXP a24, SEXP a25, SEXP a26, SEXP a27, SEXP a28, SEXP a29,   \
      SEXP a30, SEXP a31, SEXP a32, SEXP a33, SEXP a34, SEXP a35, SEXP a36,   \
      SEXP a37, SEXP a38, SEXP a39, SEXP a40, SEXP a41, SEXP a42
#define LIST42                                                               \
  {a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10, a11, a12, a13, a14,     \
   a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28,     \
   a29, a30, a31, a32, a33, a34, a35, a36, a37, a38, a39, a40, a41, a42}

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
// afresh from the model given the state. `base` is "units" or "components".
SEXP R_DPMmodelJoint(ARGS42, SEXP base) {
  const SEXP args[42] = LIST42;
  RunOptions options;
  options.redrawResponse = true;
  options.baseFromComponents =
      TYPEOF(base) == STRSXP && Rf_length(base) == 1 &&
      std::strcmp(CHAR(STRING_ELT(base, 0)), "components") == 0;
  return runEntry(args, options);
}

}  // extern "C"
