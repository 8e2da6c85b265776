// Discrete draw of one grid value with probability proportional to its weight.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

const char* const sampleLengthMessage =
    "Gridvektor und Wahrscheinlichkeitsvektor haben nicht dieselbe L\xe4nge!\n";

double sample(ColumnVector grid, ColumnVector prob) {
  if (grid.Nrows() != prob.Nrows()) throw ModelError(sampleLengthMessage);
  return sampleRaw(grid.Store(), prob.Store(), grid.Nrows());
}

static double weightSum(const double* prob, int n, double shrink) {
  double s = 0.0;
  for (int j = 0; j < n; j++) s += prob[j] * shrink;
  return s;
}

double sampleRaw(const double* grid, const double* prob, int n) {
  if (n < 1) throw ModelError("sample: the grid is empty");
  return sampleGiven(grid, prob, n, Rf_runif(0.0, 1.0));
}

double sampleGiven(const double* grid, const double* prob, int n, double u) {
  return sampleSummed(grid, prob, n, u, weightSum(prob, n, 1.0));
}

double sampleSummed(const double* grid, const double* prob, int n, double u,
                    double sum) {
  // Finite weights whose sum overflows would each count as 0 against it,
  // and the last value would be drawn every time. Shrunk by 2^-32, up to
  // INT_MAX of them add up below DBL_MAX and every proportion that can
  // matter is kept exactly; any other sum is left as it is.
  double shrink = 1.0;
  double s = sum;
  if (s == INFINITY) {
    shrink = std::ldexp(1.0, -32);
    s = weightSum(prob, n, shrink);
  }
  // A subnormal sum has an infinite reciprocal, which would turn every
  // weight into infinity or NaN; dividing keeps the proportions.
  const double inv = 1.0 / s;
  const bool scale = std::isfinite(inv);
  int j = 0;
  double t = scale ? prob[0] * shrink * inv : prob[0] * shrink / s;
  // Rounding may leave the total just below u: stop at the last value.
  while (u > t && j < n - 1) {
    j++;
    t += scale ? prob[j] * shrink * inv : prob[j] * shrink / s;
  }
  return grid[j];
}
