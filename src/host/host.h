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

#endif
