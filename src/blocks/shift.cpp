// A draw along each direction in which a between-unit fixed coefficient and
// the unit effects trade off with the fit held fixed.
//
// Moving beta_j by t and every unit's effects by -t g_i leaves X beta + Z b
// unchanged, so only the two priors see t: beta_j ~ N(m_j, v_j) and
// b_i ~ N(mu_i, D). Their product is normal in t; drawing t from it is a
// Gibbs step along a translation, which leaves the posterior invariant.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void shiftFixedAndEffects(SamplerState& s) {
  const int n = s.n, q = s.q;
  const RunOptions& o = s.options;
  const double* ev = s.effectVar.Store();
  const double* mu = s.unitMeans.Store();
  const double* m = s.fixedMean.Store();
  const double* v = s.fixedVar.Store();
  double* b = s.unitEffects.Store();
  double* beta = s.betaFixed.Store();
  for (int c = 0; c < o.nShift; c++) {
    const int j = o.shiftColumns[c] - 1;
    const double* g = o.shiftLoadings + (size_t)c * q * n;
    double prec = 1.0 / v[j], lin = (m[j] - beta[j]) / v[j];
    if (o.fullCovariance) {
      // prec += sum_i g_i' D^-1 g_i, lin += sum_i g_i' D^-1 (b_i - mu_i).
      const double* Di = s.effectCovInv.data();
      const double* G = s.shiftCrossFull.data() + (size_t)c * q * q;
      for (int l = 0; l < q; l++) {
        const double* gl = g + (size_t)l * n;
        for (int r = 0; r < q; r++) {
          const double* br = b + (size_t)r * n;
          const double* mr = mu + (size_t)r * n;
          double ll = 0.0;
          for (int i = 0; i < n; i++) ll += gl[i] * (br[i] - mr[i]);
          lin += Di[l * q + r] * ll;
          prec += Di[l * q + r] * G[l * q + r];
        }
      }
    }
    for (int l = 0; l < q && !o.fullCovariance; l++) {
      const double* gl = g + (size_t)l * n;
      const double* bl = b + (size_t)l * n;
      const double* ml = mu + (size_t)l * n;
      double ll = 0.0;
      for (int i = 0; i < n; i++) ll += gl[i] * (bl[i] - ml[i]);
      prec += s.shiftCross[(size_t)c * q + l] / ev[l];
      lin += ll / ev[l];
    }
    const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
    beta[j] += t;
    for (int l = 0; l < q; l++) {
      const double* gl = g + (size_t)l * n;
      double* bl = b + (size_t)l * n;
      for (int i = 0; i < n; i++) bl[i] -= t * gl[i];
    }
    // The fixed fit moved by t times column j and the units' fits by -t
    // Z_i g_i: the same on every row when the column lies in the span, but
    // carried as two changes, so that the residual stays what the
    // coefficients give.
    double* d = s.oldCoef.data();
    for (int k = 0; k < s.a.nFixed; k++) d[k] = k == j ? t : 0.0;
    addFixedChange(s, d);
    double* u = s.draw.data();
    for (int i = 0; i < n; i++) {
      for (int l = 0; l < q; l++) u[l] = -t * g[(size_t)l * n + i];
      addUnitChange(s, i, u);
    }
    settleChanges(s);
  }
}
