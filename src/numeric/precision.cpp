// Normal draws given a posterior precision, through its Cholesky factor.
//
// With P = L L', the covariance P^-1 has the upper factor U = (L')^-1, so the
// sequential draw mean + U z becomes a back substitution through L', taken
// from the last coordinate to the first, exactly as the deviates are drawn.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// Rows i..i+B-1 of column j of L at once: row j of L is read once for all of
// them, and the B sums, each in the order of k, run side by side.
template <int B>
static void choleskyRows(double* a, int p, int j, int i, double ljj) {
  const double* rj = a + (size_t)j * p;
  double* r[B];
  double s[B];
  for (int b = 0; b < B; b++) {
    r[b] = a + (size_t)(i + b) * p;
    s[b] = r[b][j];
  }
  for (int k = 0; k < j; k++) {
    const double l = rj[k];
    for (int b = 0; b < B; b++) s[b] -= r[b][k] * l;
  }
  for (int b = 0; b < B; b++) r[b][j] = s[b] / ljj;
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
    for (; i + 4 <= p; i += 4) choleskyRows<4>(a, p, j, i, ljj);
    for (; i < p; i++) choleskyRows<1>(a, p, j, i, ljj);
  }
  return true;
}

bool factorAndSolve(double* prec, const double* rhs, double* mean, int p) {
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

void drawGivenFactor(const double* L, const double* mean, double* x, int p) {
  // w = (L')^-1 z, coordinate p first; x holds w until the mean is added.
  for (int i = p - 1; i >= 0; i--) {
    double s = 0.0;
    for (int k = i + 1; k < p; k++) s += L[k * p + i] * x[k];
    const double lii = L[i * p + i];
    const double mc = mean[i] - s / lii;
    x[i] = Rf_rnorm(mc, 1.0 / lii) - mean[i];
  }
  for (int i = 0; i < p; i++) x[i] += mean[i];
}

bool drawFromPrecision(double* prec, const double* rhs, double* mean,
                       double* x, int p) {
  if (!factorAndSolve(prec, rhs, mean, p)) return false;
  drawGivenFactor(prec, mean, x, p);
  return true;
}
