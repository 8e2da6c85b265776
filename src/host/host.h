// Conversions between R objects and newmat objects, and argument reading.
#ifndef KORVELIN_HOST_H
#define KORVELIN_HOST_H

#include <R.h>
#include <Rinternals.h>
#include "sampler/state.h"

extern const char* const vec2colMessage;

ColumnVector vec2col(const SEXP& x);
Matrix getMatrix(const SEXP& x);
Matrix getMatrixTransposed(const SEXP& x);
SEXP putMatrix(const Matrix& m);
SEXP putVector(const ColumnVector& v);

// Checks the 42 arguments without converting anything; throws a ModelError
// naming the first offending argument. On success gives the result's shape,
// with the columns the run options add or leave out.
void checkArguments(const SEXP* args, const RunOptions& o, int& nKeep,
                    int& width);
// Reads the run options of the interface's entry point, a named list, into
// `o`; the switches first, then (with the 42 arguments checked) the prior
// vectors against the sizes. Throws a ModelError naming the option.
void readSwitches(SEXP list, RunOptions& o);
void readPriorVectors(SEXP list, const SEXP* args, RunOptions& o);
// Converts the 42 arguments (already checked) into `a`.
void readArguments(const SEXP* args, ModelArgs& a);

// The one boundary: runs fn(data), turning a C++ failure into an R error and
// resuming an intercepted R jump, both after fn's frames have unwound.
SEXP guarded(SEXP (*fn)(void*), void* data);

// The 42 arguments of the entry points (and of the hooks that take them),
// and the array of them.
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

#endif
