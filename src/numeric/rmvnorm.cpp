// Multivariate normal draws by sequential conditioning, last coordinate first.
//
// The conditional moments of coordinate i given i+1..n are those of the
// upper-triangular factor U with U U' = cov: x = mean + U z, z(n) drawn
// first. Factoring once costs O(n^3) instead of one inverse per coordinate.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>
#include <vector>

// The conditioning as written: a fresh inverse of every trailing block. Used
// whenever the factor does not exist, so that degenerate covariances give the
// same values and consume the same deviates as the sequential algorithm.
ColumnVector rmvnormLiteral(const Matrix& mean, const Matrix& cov) {
  int n = mean.Nrows();
  ColumnVector x(n);
  x(n) = Rf_rnorm(mean(n, 1), std::sqrt(cov(n, n)));
  for (int i = n - 1; i >= 1; i--) {
    Matrix x2 = x.Rows(i + 1, n);
    Matrix m2 = mean.SubMatrix(i + 1, n, 1, 1);
    Matrix S22 = cov.SubMatrix(i + 1, n, i + 1, n);
    Matrix s12 = cov.SubMatrix(i, i, i + 1, n);
    Matrix W = S22.i();
    double vc = cov(i, i) - (s12 * W * s12.t()).AsScalar();
    double mc = mean(i, 1) + (s12 * W * (x2 - m2)).AsScalar();
    x(i) = Rf_rnorm(mc, std::sqrt(vc));
  }
  return x;
}

// Upper factor of the leading n x n block of a row-major matrix with leading
// dimension ld, built from the last row upwards. False when a pivot is not
// positive and finite.
static bool upperFactor(const double* c, int ld, int n, double* u) {
  for (int j = n - 1; j >= 0; j--) {
    double d = c[j * ld + j];
    for (int k = j + 1; k < n; k++) d -= u[j * n + k] * u[j * n + k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    double ujj = std::sqrt(d);
    u[j * n + j] = ujj;
    for (int i = 0; i < j; i++) {
      double s = c[i * ld + j];
      for (int k = j + 1; k < n; k++) s -= u[i * n + k] * u[j * n + k];
      u[i * n + j] = s / ujj;
    }
    for (int i = j + 1; i < n; i++) u[i * n + j] = 0.0;
  }
  return true;
}

ColumnVector rmvnorm(Matrix mean, Matrix cov) {
  int n = mean.Nrows();
  if (n < 1 || mean.Ncols() < 1)
    throw ModelError("rmvnorm: the mean has no rows or no columns");
  if (cov.Nrows() < n || cov.Ncols() < n)
    throw ModelError("rmvnorm: the covariance is smaller than the mean");
  const int ld = cov.Ncols();
  const double* c = cov.Store();
  // An asymmetric block is read through its row parts and whole trailing
  // blocks, which no single factor reproduces.
  bool symmetric = true;
  for (int i = 0; i < n && symmetric; i++)
    for (int j = i + 1; j < n; j++)
      if (!(c[i * ld + j] == c[j * ld + i])) { symmetric = false; break; }
  std::vector<double> u(symmetric ? (size_t)n * n : 0);
  if (!symmetric || !upperFactor(c, ld, n, u.data()))
    return rmvnormLiteral(mean, cov);

  const double* m = mean.Store();
  const int mld = mean.Ncols();
  ColumnVector x(n);
  std::vector<double> z(n);
  for (int i = n - 1; i >= 0; i--) {
    double mc = m[i * mld];
    for (int j = i + 1; j < n; j++) mc += u[i * n + j] * z[j];
    const double sd = u[i * n + i];
    // Rf_rnorm(mc, sd) is mc + sd * norm_rand(), and draws nothing for a
    // non-finite mean; mirror both so the stream stays aligned.
    if (std::isfinite(mc)) {
      z[i] = norm_rand();
      x.element(i) = mc + sd * z[i];
    } else {
      x.element(i) = Rf_rnorm(mc, sd);
      z[i] = R_NaN;
    }
  }
  return x;
}
