// Component counts, stick-breaking fractions and the mixture weights.
//
// R's beta generator, given its two shapes swapped, returns the exact
// complement of its draw from the same uniforms, computed without
// cancellation. Drawing the complement that way keeps 1 - fraction accurate
// when the fraction rounds to 1, where a subtraction would give 0 and
// collapse the concentration.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>

void updateWeights(SamplerState& s) {
  const int n = s.n, K = s.K;
  const double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  double* frac = s.stickFractions.Store();
  double* comp = s.stickComplements.Store();
  double* w = s.weights.Store();

  for (int k = 0; k < K; k++) counts[k] = 0.0;
  for (int i = 0; i < n; i++) {
    const double l = lab[i];
    const int k = (int)l;
    // Exact comparison of the label with the component number as a real.
    if (k >= 1 && k <= K && (double)k == l) counts[k - 1] += 1.0;
  }

  double tail = 0.0;
  for (int k = 0; k < K; k++) tail += counts[k];
  for (int k = 0; k < K - 1; k++) {
    tail -= counts[k];  // whole numbers: exact
    const double a1 = 1.0 + counts[k], a2 = s.alpha + tail;
    if (a1 != a2) {
      comp[k] = Rf_rbeta(a2, a1);
      frac[k] = 1.0 - comp[k];
    } else {
      frac[k] = Rf_rbeta(a1, a2);
      comp[k] = 1.0 - frac[k];
    }
  }

  double rest = 1.0;
  for (int k = 0; k < K; k++) {
    w[k] = frac[k] * rest;
    rest *= comp[k];
  }
}
