// Calls into R from C++ frames without letting R's long jumps cross them.
#ifndef KORVELIN_RCALL_H
#define KORVELIN_RCALL_H

#include <R.h>
#include <Rinternals.h>

// Thrown when R jumped out of a protected call (an error, an interrupt, a
// restart); the boundary resumes that jump once the C++ frames are gone.
struct RJump {};

// The continuation token of the call under way, made by the boundary; returns
// the one it replaces, which the boundary puts back on its way out (a fit can
// run inside an R handler called from another fit).
SEXP setUnwindToken(SEXP token);

// Runs fn(data); if R jumps out of it, throws RJump instead.
void protectedRCall(void (*fn)(void*), void* data);

#endif
