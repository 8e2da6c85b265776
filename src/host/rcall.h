// Calls into R from C++ frames without letting R's long jumps cross them.
#ifndef KORVELIN_RCALL_H
#define KORVELIN_RCALL_H

#include <R.h>
#include <Rinternals.h>

// Thrown when R jumped out of a protected call (an error, an interrupt, a
// restart); the boundary resumes that jump once the C++ frames are gone.
struct RJump {};

// The continuation token of the call under way, made by the boundary.
void setUnwindToken(SEXP token);

// Runs fn(data); if R jumps out of it, throws RJump instead.
void protectedRCall(void (*fn)(void*), void* data);

#endif
