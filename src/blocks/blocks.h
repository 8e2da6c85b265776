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
// Rows [j0, j1) only: out[j - j0] = (X beta)_j, and h = X' r over those rows
// with r[j - j0] for row j; the same numbers for every thread count.
void fitDesignRows(const DesignView& XT, const SparseDesign& sp,
                   const double* beta, double* out, int j0, int j1);
void projectDesignRows(const DesignView& XT, const SparseDesign& sp,
                       const double* r, double* h, int j0, int j1);
// The sparse form of a design with few non-zeros, else an unused one.
SparseDesign sparseRows(const DesignView& XT);
// The working-response projections of the first iteration, from the fits
// passed in; draws nothing.
void initProjections(SamplerState& s);
// One pass over the rows: the full residual's sum of squares, returned, and
// the working-response projections of every block, fresh from the current
// coefficients (the fit vectors too when the run keeps them).
double residualPass(SamplerState& s);
// unitProj_i -= C_i change for every unit, C_i the unit's q x p block of
// `cross`: a block's change of coefficients seen by the unit effects.
void subtractUnitChange(SamplerState& s, const double* cross,
                        const double* change, int p);
// Z_i' e_i of unit i, e the full residual, from its projection and its
// effects; q values into `out`.
void unitResidual(const SamplerState& s, int i, double* out);
[[noreturn]] void notPositiveDefinite(const char* what, int iteration);

#endif
