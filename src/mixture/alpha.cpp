// The concentration: fixed, from its gamma full conditional, or on a grid.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void updateAlpha(SamplerState& s) {
  const ModelArgs& a = s.a;
  if (a.alphaMode == 1) return;
  const int K = s.K;
  const double* comp = s.stickComplements.Store();
  double logStickSum = 0.0;
  for (int k = 0; k < K - 1; k++) logStickSum += std::log(comp[k]);

  if (a.alphaMode == 2) {
    s.alpha = Rf_rgamma(a.alphaShape + K - 1, 1.0 / (a.alphaRate - logStickSum));
  } else if (a.alphaMode == 3) {
    // Shifted by the largest log weight, so that a large grid value or many
    // components cannot overflow and turn every probability into NaN.
    const int G = a.alphaGrid.Nrows();
    const double* g = a.alphaGrid.Store();
    const double* prior = a.alphaGridProb.Store();
    double* p = s.gridScratch.data();
    double top = -INFINITY;
    for (int j = 0; j < G; j++) {
      if (prior[j] > 0.0) {
        p[j] = (K - 1) * std::log(g[j]) + (g[j] - 1.0) * logStickSum +
               std::log(prior[j]);
        if (p[j] > top) top = p[j];
      } else {
        p[j] = -INFINITY;
      }
    }
    for (int j = 0; j < G; j++)
      p[j] = (top == -INFINITY || std::isnan(top)) ? 0.0 : std::exp(p[j] - top);
    s.alpha = sampleRaw(g, p, G);
  }
}
