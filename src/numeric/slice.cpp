// One slice-sampling update of a univariate density known up to a constant.
//
// Stepping out and shrinkage (Neal, Annals of Statistics 2003): a uniform
// for the slice's level, one for the initial interval's position, one per
// shrinkage proposal. The update leaves the density invariant for any
// interval width; the bounds on the steps only keep a density that never
// falls below the level (a fault of the caller) from hanging a run.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

double sliceStep(double x0, double (*logDensity)(double, void*), void* context,
                 double width) {
  const int maxSteps = 50, maxShrink = 200;
  const double level = logDensity(x0, context) + std::log(Rf_runif(0.0, 1.0));
  double lo = x0 - width * Rf_runif(0.0, 1.0);
  double hi = lo + width;
  for (int j = 0; j < maxSteps && logDensity(lo, context) > level; j++) lo -= width;
  for (int j = 0; j < maxSteps && logDensity(hi, context) > level; j++) hi += width;
  for (int j = 0; j < maxShrink; j++) {
    const double x = Rf_runif(lo, hi);
    if (logDensity(x, context) > level) return x;
    if (x < x0) lo = x; else hi = x;
  }
  return x0;
}
