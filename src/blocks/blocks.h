// Shared pieces of the regression blocks.
#ifndef KORVELIN_BLOCKS_H
#define KORVELIN_BLOCKS_H

#include "sampler/state.h"

// h = X' r and fit = X beta for a design held transposed (p rows of N), on
// up to `threads` threads; the same numbers for every count.
void projectTransposed(const double* XT, int p, int N, const double* r,
                       double* h, int threads);
void fitTransposed(const double* XT, int p, int N, const double* beta,
                   double* fit, int threads);
// The same through the non-zeros when the design is sparse.
void projectDesign(const DesignView& XT, const SparseDesign& sp,
                   const double* r, double* h, int threads);
void fitDesign(const DesignView& XT, const SparseDesign& sp,
               const double* beta, double* fit, int threads);
// The sparse form of a design with few non-zeros, else an unused one.
SparseDesign sparseRows(const DesignView& XT);
// effectFit = Z_i b_i from the current unit effects.
void refitEffects(SamplerState& s);
[[noreturn]] void notPositiveDefinite(const char* what, int iteration);

#endif
