// Shared pieces of the regression blocks.
#ifndef KORVELIN_BLOCKS_H
#define KORVELIN_BLOCKS_H

#include "sampler/state.h"

// h = XT r for a transposed design XT (p rows of length N).
void projectTransposed(const double* XT, int p, int N, const double* r,
                       double* h);
// fit = XT' beta, that is the design times the coefficients.
void fitTransposed(const double* XT, int p, int N, const double* beta,
                   double* fit);
[[noreturn]] void notPositiveDefinite(const char* what, int iteration);

#endif
