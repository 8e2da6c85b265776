// Each unit's effect vector around its component's location, then centring.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>

void updateUnitEffects(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int N = s.N, n = s.n, q = s.q;
  const double* y = a.response.Store();
  const double* ff = s.fixedFit.Store();
  const double* pf = s.penalizedFit.Store();
  double* r = s.resid.data();
  for (int j = 0; j < N; j++) r[j] = y[j] - ff[j] - pf[j];

  const double* Z = a.effectDesign.Store();
  const double* ev = s.effectVar.Store();
  const double* mu = s.unitMeans.Store();  // q x n, row-major
  double* b = s.unitEffects.Store();
  double* P = s.prec.data();
  double* rhs = s.rhs.data();
  double* mean = s.mean.data();
  double* x = s.draw.data();
  const double err = s.errorVar;
  // D^-1, the same for every unit.
  double* dinv = s.effectPrec.data();
  for (int l = 0; l < q; l++) dinv[l] = 1.0 / ev[l];

  for (int i = 0; i < n; i++) {
    const double* c = s.unitCross.data() + (size_t)i * q * q;
    for (int l = 0; l < q; l++) {
      for (int m = 0; m < q; m++) P[l * q + m] = c[l * q + m] / err;
      P[l * q + l] = dinv[l] + P[l * q + l];
      rhs[l] = 0.0;
    }
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    for (int j = start; j < end; j++) {
      const double* z = Z + (size_t)j * q;
      for (int l = 0; l < q; l++) rhs[l] += z[l] * r[j];
    }
    for (int l = 0; l < q; l++)
      rhs[l] = dinv[l] * mu[(size_t)l * n + i] + rhs[l] / err;
    if (!drawFromPrecision(P, rhs, mean, x, q))
      notPositiveDefinite("a unit's effects", s.iteration);
    for (int l = 0; l < q; l++) b[(size_t)l * n + i] = x[l];
  }

  if (a.nPenalized > 0) {
    double* avg = s.effectAverage.Store();
    for (int l = 0; l < q; l++) {
      double* row = b + (size_t)l * n;
      double sum = 0.0;
      for (int i = 0; i < n; i++) sum += row[i];
      avg[l] = sum / (double)n;
      for (int i = 0; i < n; i++) row[i] -= avg[l];
    }
    double* cf = s.centringFit.Store();
    for (int j = 0; j < N; j++) {
      const double* z = Z + (size_t)j * q;
      double v = 0.0;
      for (int l = 0; l < q; l++) v += z[l] * avg[l];
      cf[j] = v;
    }
  }

  double* ef = s.effectFit.Store();
  for (int i = 0; i < n; i++) {
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    for (int j = start; j < end; j++) {
      const double* z = Z + (size_t)j * q;
      double v = 0.0;
      for (int l = 0; l < q; l++) v += z[l] * b[(size_t)l * n + i];
      ef[j] = v;
    }
  }
}
