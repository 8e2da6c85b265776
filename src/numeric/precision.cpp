// Normal draws given a posterior precision, through its Cholesky factor.
//
// With P = L L', the covariance P^-1 has the upper factor U = (L')^-1, so the
// sequential draw mean + U z becomes a back substitution through L', taken
// from the last coordinate to the first, exactly as the deviates are drawn.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// Rows i..i+3 of column j of L at once: row j of L is read once for all of
// them, and the four sums, each in the order of k, run side by side. Plain
// scalars, so that the sums stay in registers.
static void choleskyRows4(double* a, int p, int j, int i, double ljj) {
  const double* rj = a + (size_t)j * p;
  double* r0 = a + (size_t)i * p;
  double* r1 = r0 + p;
  double* r2 = r1 + p;
  double* r3 = r2 + p;
  double s0 = r0[j], s1 = r1[j], s2 = r2[j], s3 = r3[j];
  for (int k = 0; k < j; k++) {
    const double l = rj[k];
    s0 -= r0[k] * l;
    s1 -= r1[k] * l;
    s2 -= r2[k] * l;
    s3 -= r3[k] * l;
  }
  r0[j] = s0 / ljj;
  r1[j] = s1 / ljj;
  r2[j] = s2 / ljj;
  r3[j] = s3 / ljj;
}

static void choleskyRow(double* a, int p, int j, int i, double ljj) {
  const double* rj = a + (size_t)j * p;
  double* ri = a + (size_t)i * p;
  double s = ri[j];
  for (int k = 0; k < j; k++) s -= ri[k] * rj[k];
  ri[j] = s / ljj;
}

// In place: the lower triangle of `a` (row-major p x p) becomes L.
bool choleskyLower(double* a, int p) {
  for (int j = 0; j < p; j++) {
    double d = a[j * p + j];
    const double* rj = a + j * p;
    for (int k = 0; k < j; k++) d -= rj[k] * rj[k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double ljj = std::sqrt(d);
    a[j * p + j] = ljj;
    int i = j + 1;
    for (; i + 4 <= p; i += 4) choleskyRows4(a, p, j, i, ljj);
    for (; i < p; i++) choleskyRow(a, p, j, i, ljj);
  }
  return true;
}

static bool factorSolve(double* prec, const double* rhs, double* mean, int p) {
  if (!choleskyLower(prec, p)) return false;
  const double* L = prec;
  // L y = rhs, then L' mean = y.
  for (int i = 0; i < p; i++) {
    double s = rhs[i];
    for (int k = 0; k < i; k++) s -= L[i * p + k] * mean[k];
    mean[i] = s / L[i * p + i];
  }
  for (int i = p - 1; i >= 0; i--) {
    double s = mean[i];
    for (int k = i + 1; k < p; k++) s -= L[k * p + i] * mean[k];
    mean[i] = s / L[i * p + i];
  }
  return true;
}

// factorSolveLanes for one system; `mean` may be `rhs`.
template <int Q>
static inline bool factorSolveSmall(double* a, const double* rhs, double* mean) {
  bool ok;
  std::copy(rhs, rhs + Q, mean);
  factorSolveLanes<Q, 1>(a, mean, &ok);
  return ok;
}

bool factorAndSolve(double* prec, const double* rhs, double* mean, int p) {
  switch (p) {
    case 1: return factorSolveSmall<1>(prec, rhs, mean);
    case 2: return factorSolveSmall<2>(prec, rhs, mean);
    case 3: return factorSolveSmall<3>(prec, rhs, mean);
    default: return factorSolve(prec, rhs, mean, p);
  }
}

// The back substitution of the draw, its normals from `normal(i)` (called
// for coordinate i exactly when the plain draw takes a deviate there); with
// Q > 0 the size is the constant Q, which unrolls the loops.
template <int Q, class Normal>
static inline void drawWith(const double* L, const double* mean, double* x, int p,
                            Normal normal) {
  if (Q > 0) p = Q;
  // w = (L')^-1 z, coordinate p first; x holds w until the mean is added.
  for (int i = p - 1; i >= 0; i--) {
    double s = 0.0;
    for (int k = i + 1; k < p; k++) s += L[k * p + i] * x[k];
    const double lii = L[i * p + i];
    const double sd = 1.0 / lii;
    // As in factorSolveSmall, a product for the small systems.
    const double mc = mean[i] - (Q > 0 ? s * sd : s / lii);
    // Rf_rnorm(mc, sd) is mc + sd * norm_rand() when both are finite and sd
    // is positive; the other cases go to it, which then draws nothing.
    const double d = std::isfinite(mc) && std::isfinite(sd) && sd > 0.0
                         ? mc + sd * normal(i)
                         : Rf_rnorm(mc, sd);
    x[i] = d - mean[i];
  }
  for (int i = 0; i < p; i++) x[i] += mean[i];
}

// drawWith of the size's constant for the units' small systems.
template <class Normal>
static void drawSized(const double* L, const double* mean, double* x, int p,
                      Normal normal) {
  switch (p) {
    case 1: return drawWith<1>(L, mean, x, p, normal);
    case 2: return drawWith<2>(L, mean, x, p, normal);
    case 3: return drawWith<3>(L, mean, x, p, normal);
    default: return drawWith<0>(L, mean, x, p, normal);
  }
}

// drawGivenFactors with the size's constant Q for the small systems.
template <int Q>
static int drawSystems(const double* L, const double* mean, double* x, int p, int count,
                       const char* ok) {
  if (Q > 0) p = Q;
  for (int u = 0; u < count; u++) {
    if (!ok[u]) return u;
    drawWith<Q>(L + (size_t)u * p * p, mean + (size_t)u * p, x + (size_t)u * p, p,
                [](int) { return norm_rand(); });
  }
  return count;
}

int drawGivenFactors(const double* L, const double* mean, double* x, int p, int count,
                     const char* ok) {
  switch (p) {
    case 1: return drawSystems<1>(L, mean, x, p, count, ok);
    case 2: return drawSystems<2>(L, mean, x, p, count, ok);
    case 3: return drawSystems<3>(L, mean, x, p, count, ok);
    default: return drawSystems<0>(L, mean, x, p, count, ok);
  }
}

void drawGivenFactor(const double* L, const double* mean, double* x, int p) {
  const char ok = 1;
  drawGivenFactors(L, mean, x, p, 1, &ok);
}

void drawGivenArguments(const double* L, const double* mean, double* x, int p,
                        int stored) {
  // x[i] is read before it is overwritten, and coordinates go downwards.
  drawSized(L, mean, x, p, [&](int i) {
    return i >= p - stored ? inversionNormal(x[i]) : norm_rand();
  });
}

bool drawsEveryCoordinate(const double* L, const double* mean, double* bound,
                          int p) {
  // bound[i] >= |w_i| for deviates below normalBound in size, with room for
  // the rounding of p terms; below 1e300 nothing on the way can overflow.
  const double room = 1.0 + 1e-6;
  for (int i = p - 1; i >= 0; i--) {
    const double lii = L[i * p + i];
    const double sd = 1.0 / lii;
    if (!(std::isfinite(sd) && sd > 0.0 && std::isfinite(mean[i]))) return false;
    double t = 0.0;
    for (int k = i + 1; k < p; k++) t += std::fabs(L[k * p + i]) * bound[k];
    const double shift = t / lii * room;
    bound[i] = (shift + normalBound * sd) * room;
    if (!(std::fabs(mean[i]) + shift + bound[i] < 1e300)) return false;
  }
  return true;
}

bool drawFromPrecision(double* prec, const double* rhs, double* mean,
                       double* x, int p) {
  if (!factorAndSolve(prec, rhs, mean, p)) return false;
  drawGivenFactor(prec, mean, x, p);
  return true;
}
