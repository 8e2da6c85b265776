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
// The projections and the residual's sum of squares of the first
// iteration, from the fits passed in; draws nothing.
void initProjections(SamplerState& s);
// One pass over the rows: the residual's sum of squares and projections
// afresh from the current coefficients (the fit vectors too when the run
// keeps them). While a block still holds the fit passed in, the
// projections are of the working responses instead.
void residualPass(SamplerState& s);
// The pass's residual per row (rowResidual) and nothing else.
void residualRows(SamplerState& s);
// Whether this iteration's error-variance step starts with the pass.
bool refreshDue(const SamplerState& s);
// A block's draw in the first iteration: its fit is replaced, so the pass.
void afterDraw(SamplerState& s, bool& fromArg);
// A change of coefficients d (nFixed or nPenalized), or of unit i's fit by
// Z_i d (q), carried to every projection and the sum of squares.
void addFixedChange(SamplerState& s, const double* d);
void addPenalizedChange(SamplerState& s, const double* d);
void addUnitChange(SamplerState& s, int i, const double* d);
// addUnitChange for unit i without the sum of squares and the size of the
// terms: its two terms of them into change and size.
void unitChangeTerms(SamplerState& s, int i, const double* d, double* change,
                     double* size);
// The terms of every unit added to the sum of squares and the size, in unit
// order, as addUnitChange adds them unit by unit.
void addUnitTerms(SamplerState& s, const double* change, const double* size);
void settleUnitProjections(SamplerState& s);
// addUnitChange for every unit in unit order, unit i's change written into
// d (q) by change(i, d); the units on the run's threads and their terms
// summed after in unit order, so the same numbers as the serial calls for
// every thread count. `change` may touch unit i's values alone, and must
// not call R or throw.
template <class Change>
void addUnitChanges(SamplerState& s, Change change) {
  const int n = s.n, q = s.q;
  if (n < 1 || q < 1) return;
  const int t = threadsFor(s.options.threads, (double)n * q * (q + 4));
  if (t <= 1) {
    // One pass, each unit's terms added as they come.
    double* d = s.effectChangeScratch.data();
    for (int i = 0; i < n; i++) {
      change(i, d);
      addUnitChange(s, i, d);
    }
    return;
  }
  settleUnitProjections(s);
  double* terms = s.unitTerms.data();
  parallelRanges(t, n, 4096, [&](long long i0, long long i1, int me) {
    double* d = s.effectChangeScratch.data() + (size_t)me * probStride(q);
    for (long long i = i0; i < i1; i++) {
      change((int)i, d);
      unitChangeTerms(s, (int)i, d, terms + i, terms + n + i);
    }
  });
  addUnitTerms(s, terms, terms + n);
}
// Every unit's change of fit after the effects' draw, from the effects and
// average before it (n x q and q), on the run's threads.
void addEffectChanges(SamplerState& s, const double* before,
                      const double* avgBefore);
// After the changes of a step: the pass when they were large against the
// sum of squares they leave, whose accuracy they would otherwise cost.
void settleChanges(SamplerState& s);
// The units' pending changes carried to the coefficients' projections.
void flushUnitChange(SamplerState& s);
// unitProj_i -= C_i change for every unit, C_i the unit's q x p block of
// `cross`.
void subtractUnitChange(SamplerState& s, const double* cross,
                        const double* change, int p);
// The coefficient blocks' waiting changes carried to every unit's
// projection; and to units [u0, u1)'s alone, for a step that then reads
// no other.
void settleUnitProjections(SamplerState& s);
void carryCoefficientChanges(SamplerState& s, int u0, int u1);
// The change of units [u0, u1)'s fits since their effects were drawn
// (effectsBefore plus avgBefore against the draws), carried to their own
// projections, and times their cross products with the fixed and penalized
// designs: nFixed + nPenalized sums into part, units in order, then the
// change of e'e and the size of its terms. `d` is scratch of q.
void flushUnitPiece(SamplerState& s, int u0, int u1, const double* avgBefore,
                    double* part, double* d);
// Each block's working-response projection: X_pen'(y - fixedFit -
// effectFit), X'(y - penalizedFit - effectFit), and unit i's Z_i'(y -
// fixedFit - penalizedFit) (q values).
void penalizedResponse(SamplerState& s, double* h);
void fixedResponse(SamplerState& s, double* h);
// With Q > 0 the size is the constant Q, which unrolls the loops.
template <int Q = 0>
inline void unitResponse(const SamplerState& s, int i, double* h) {
  const int q = Q > 0 ? Q : s.q, n = s.n;
  const double* g = s.unitProj.data() + (size_t)i * q;
  if (s.fixedFromArg || s.penalizedFromArg || s.effectsFromArg) {
    std::copy(g, g + q, h);
    return;
  }
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const double* c = s.unitCross.data() + (size_t)i * q * q;
  const double* cent =
      s.unitCentring.empty() ? nullptr : s.unitCentring.data() + (size_t)i * q;
  for (int l = 0; l < q; l++) {
    // Z_i (b_i + average) is the unit's fit with the centred-out part.
    double fit = 0.0;
    for (int m = 0; m < q; m++)
      fit += c[l * q + m] * (b[(size_t)m * n + i] + (s.centringLive ? avg[m] : 0.0));
    if (cent) fit += cent[l];
    h[l] = g[l] + fit;
  }
}
// Unit i's precision D^-1 + Z_i'Z_i / errorVar (q x q) into P, from the
// effect precisions in effectPrec (D^-1 whole in effectCovInv with a full
// covariance) and w = 1 / errorVar, which the caller
// forms once for all units: a division per element, or even per unit,
// would dominate so small a system. Q as for unitResponse.
template <int Q = 0>
inline void unitPrecision(const SamplerState& s, int i, double* P, double w) {
  const int q = Q > 0 ? Q : s.q;
  const double* c = s.unitCross.data() + (size_t)i * q * q;
  if (s.options.fullCovariance) {
    const double* dinv = s.effectCovInv.data();
    for (int e = 0; e < q * q; e++) P[e] = dinv[e] + c[e] * w;
    return;
  }
  const double* dinv = s.effectPrec.data();
  for (int l = 0; l < q; l++) {
    for (int m = 0; m < q; m++) P[l * q + m] = c[l * q + m] * w;
    P[l * q + l] = dinv[l] + P[l * q + l];
  }
}
// Z_i'e_i of unit i, e the full residual; q values into `out`.
void unitResidual(SamplerState& s, int i, double* out);
// r'r for r = x - Z_i g_i on each unit's rows (Z row-major, N x q; g in
// the effects' layout, q x n): a fixed column's part outside the units'
// spans. 0 when no element of r exceeds 1e-9 times the column's largest
// (at least 1), the interface's tolerance of a column in the spans.
double outsideSquares(const double* x, const double* Z, const double* g,
                      const int* start, const int* size, int n, int q);
[[noreturn]] void notPositiveDefinite(const char* what, int iteration);
// Under half-t priors: dimension l's variance (and its auxiliary) given the
// sum of squared deviations `ssb`; or the full covariance D, with D^-1 and
// effectVar following it.
void updateHalfTVariance(SamplerState& s, int l, double ssb);
void updateEffectCovariance(SamplerState& s);
// A covariance's prior: inverse-gamma variances (shape, rates), half-t sds
// (df, scales), or with `full` the hierarchical inverse-Wishart.
struct CovariancePrior {
  bool halfT = false, full = false;
  double dof = 2.0, shape = 1.0;
  const double* scales = nullptr;
  const double* rates = nullptr;
};
bool drawCovariance(const CovariancePrior& p, const double* S, int count, int q,
                    double* var, double* cov, double* covInv, double* aux,
                    double* scratch);
bool invertSmall(const double* D, double* inv, int q, double* scratch);
// Li = L^-1 for L lower triangular (q x q, row-major; only its lower
// triangle is read), column by column.
void lowerInverse(const double* L, double* Li, int q);
double drawAux(double nu, double c, double p, double A);
// A standard normal deviate truncated to x > a (`above`) or x <= a, from
// the uniform u in (0, 1) by inversion; touches no R state.
double truncatedDeviate(double a, bool above, double u);
bool drawInverseWishart(double* D, const double* psi, double df, int q, double* scratch);

#endif
