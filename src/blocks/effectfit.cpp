// The unit effects' fit, Z_i b_i on every unit's rows, for the moves that
// change the effects after their own update has formed it.
#include "blocks/blocks.h"

void refitEffects(SamplerState& s) {
  const int n = s.n, q = s.q;
  const double* Z = s.a.effectDesign.Store();
  const double* b = s.unitEffects.Store();
  double* ef = s.effectFit.Store();
  for (int i = 0; i < n; i++) {
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    for (int r = start; r < end; r++) {
      const double* z = Z + (size_t)r * q;
      double e = 0.0;
      for (int l = 0; l < q; l++) e += z[l] * b[(size_t)l * n + i];
      ef[r] = e;
    }
  }
}
