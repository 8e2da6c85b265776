// R's inversion normals in two halves, so that the quantiles of many can be computed in parallel around uniforms drawn in stream order.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>

// As R's norm_rand() for kind "Inversion": one uniform alone is too coarse,
// so a second refines it by 2^-27.
double inversionArgument() {
  const double big = 134217728.0;
  double u = unif_rand();
  u = (int)(big * u) + unif_rand();
  return u / big;
}

// Rf_qnorm5 is nmath arithmetic: for u in (0, 1) it reads no R state and
// raises no warning.
double inversionNormal(double u) { return Rf_qnorm5(u, 0.0, 1.0, 1, 0); }
