// Numerical toolkit shared by every subsystem: vector utilities, the discrete
// draw, the multivariate normal draws and the error type of the module.
#ifndef KORVELIN_NUMERIC_H
#define KORVELIN_NUMERIC_H

#include <newmat/newmat.h>
#include <stdexcept>
#include <string>

using NEWMAT::Matrix;
using NEWMAT::ColumnVector;
using NEWMAT::RowVector;
using NEWMAT::Real;

// Every failure inside a call is thrown as this and turned into an R error
// at the boundary, once every C++ object has been released.
struct ModelError : public std::runtime_error {
  explicit ModelError(const std::string& what) : std::runtime_error(what) {}
};

// Vector utilities.
ColumnVector seq(int a, int b);
double prod(ColumnVector x);
ColumnVector expVector(ColumnVector x);
ColumnVector logVector(ColumnVector x);
int Rf_nlevels(ColumnVector x);
Matrix clusterspecific(Matrix M, ColumnVector labels, int k);

// Discrete draw: one uniform variate per call.
double sample(ColumnVector grid, ColumnVector prob);
double sampleRaw(const double* grid, const double* prob, int n);
extern const char* const sampleLengthMessage;

// Multivariate normal draw from a mean and a covariance.
ColumnVector rmvnorm(Matrix mean, Matrix cov);
ColumnVector rmvnormLiteral(const Matrix& mean, const Matrix& cov);

// Precision-based normal draw on raw row-major storage. `prec` (p x p) is
// overwritten by its lower Cholesky factor; `rhs` is the canonical mean
// (prec * mean). On return `mean` holds prec^-1 rhs and `x` the draw, which
// equals rmvnorm(mean, prec^-1) from the same stream up to rounding.
// Returns false, drawing nothing, when `prec` is not positive definite.
bool choleskyLower(double* a, int p);
bool drawFromPrecision(double* prec, const double* rhs, double* mean,
                       double* x, int p);

// One slice-sampling update from x0 of the density exp(logDensity(x)), with
// initial interval `width`.
double sliceStep(double x0, double (*logDensity)(double, void*), void* context,
                 double width);

#endif
