// Normal draws given a posterior precision, through its Cholesky factor.
//
// With P = L L', the covariance P^-1 has the upper factor U = (L')^-1, so the
// sequential draw mean + U z becomes a back substitution through L', taken
// from the last coordinate to the first, exactly as the deviates are drawn.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

// In place: the lower triangle of `a` (row-major p x p) becomes L.
bool choleskyLower(double* a, int p) {
  for (int j = 0; j < p; j++) {
    double d = a[j * p + j];
    const double* rj = a + j * p;
    for (int k = 0; k < j; k++) d -= rj[k] * rj[k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double ljj = std::sqrt(d);
    a[j * p + j] = ljj;
    for (int i = j + 1; i < p; i++) {
      double* ri = a + i * p;
      double s = ri[j];
      for (int k = 0; k < j; k++) s -= ri[k] * rj[k];
      ri[j] = s / ljj;
    }
  }
  return true;
}

bool drawFromPrecision(double* prec, const double* rhs, double* mean,
                       double* x, int p) {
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
  // w = (L')^-1 z, coordinate p first; x holds w until the mean is added.
  for (int i = p - 1; i >= 0; i--) {
    double s = 0.0;
    for (int k = i + 1; k < p; k++) s += L[k * p + i] * x[k];
    const double lii = L[i * p + i];
    const double mc = mean[i] - s / lii;
    x[i] = Rf_rnorm(mc, 1.0 / lii) - mean[i];
  }
  for (int i = 0; i < p; i++) x[i] += mean[i];
  return true;
}
