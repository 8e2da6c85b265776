// The error precision, drawn every iteration from the full residual.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>

void updateErrorVariance(SamplerState& s) {
  const ModelArgs& a = s.a;
  if (refreshDue(s)) residualPass(s);
  const double ss = s.residualSquares;
  const double shape = a.nObs * 0.5 + a.errorShape;
  const double rate = a.errorRate + 0.5 * ss;
  s.errorPrecision = Rf_rgamma(shape, 1.0 / rate);
}
