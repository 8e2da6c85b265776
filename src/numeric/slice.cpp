// One slice-sampling update of a univariate density known up to a constant.
//
// Stepping out and shrinkage (Neal, Annals of Statistics 2003): an
// exponential for the slice's level, a uniform for the initial interval's
// position, one uniform per shrinkage proposal. The update leaves the
// density invariant for any interval width.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

double sliceStep(double x0, double (*logDensity)(double, void*), void* context,
                 double width) {
  const double level = logDensity(x0, context) - exp_rand();
  double lo = x0 - width * unif_rand();
  double hi = lo + width;
  // Bounded so that a density that never falls below the level (a fault of
  // the caller) cannot hang a run.
  for (int i = 0; i < 1000 && logDensity(lo, context) > level; i++) lo -= width;
  for (int i = 0; i < 1000 && logDensity(hi, context) > level; i++) hi += width;
  for (int i = 0; i < 10000; i++) {
    const double x = lo + unif_rand() * (hi - lo);
    if (logDensity(x, context) > level) return x;
    if (x < x0) lo = x; else hi = x;
  }
  return x0;
}
