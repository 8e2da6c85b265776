// A draw along each direction in which a between-unit fixed coefficient and
// the unit effects trade off with the fit held fixed, or nearly.
//
// Moving beta_j by t and every unit's effects by -t g_i moves X beta + Z b
// by t r, r = X_j - Z_i g_i on each unit's rows. The two priors, beta_j ~
// N(m_j, v_j) and b_i ~ N(mu_i, D), and the likelihood's exp(-(e - t r)'
// (e - t r) / (2 errorVar)) are each normal in t; drawing t from their
// product is a Gibbs step along a translation, which leaves the posterior
// invariant. For a column in the units' spans r = 0 and only the priors
// see t.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
// The fixed fit moved by t times column j and the units' fits by -t Z_i g_i:
// the same on every row when the column lies in the span, else apart by t
// r; carried as two changes, so that the residual, its square and its
// projections stay what the coefficients give.
void carryShift(SamplerState& s, int j, double t, const double* g) {
  const int n = s.n, q = s.q;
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

// r'e = X_j'e - sum_i g_i'Z_i'e_i from the full residual's projections,
// once the changes waiting for them are carried.
double outsideResidual(SamplerState& s, int j, const double* g) {
  flushUnitChange(s);
  settleUnitProjections(s);
  const int n = s.n, q = s.q;
  const double* h = s.unitProj.data();
  double re = s.fixedProj[j];
  for (int i = 0; i < n; i++)
    for (int l = 0; l < q; l++) re -= g[(size_t)l * n + i] * h[(size_t)i * q + l];
  return re;
}

// x' D^-1 y for D the effects' covariance, whole or diagonal.
double effectInner(const SamplerState& s, const double* x, const double* y) {
  const int q = s.q;
  double v = 0.0;
  if (s.options.fullCovariance) {
    const double* Di = s.effectCovInv.data();
    for (int l = 0; l < q; l++)
      for (int r = 0; r < q; r++) v += x[l] * Di[l * q + r] * y[r];
    return v;
  }
  const double* ev = s.effectVar.Store();
  for (int l = 0; l < q; l++) v += x[l] * y[l] / ev[l];
  return v;
}

// The translation for a column near the units' spans. Its loadings are
// alike from unit to unit when the units share their design (age^2 against
// (1, age) with the same ages in every unit): moving every effect by -t g_i
// against fixed means would then pull each away from its location, and
// that prior, n g'D^-1 g, pins t far tighter than the data do. So the
// whole mixture moves with the average loading gbar: every location, every
// unit's mean and the base mean by -t gbar, which leaves the locations'
// deviations from the base mean as they are. Of the priors only beta_j's,
// the effects' deviations (by -t (g_i - gbar)) and the base mean's see t.
void nearShift(SamplerState& s, int c, double rr) {
  const int n = s.n, q = s.q, K = s.K;
  const int j = s.options.shiftColumns[c] - 1;
  const double* g = s.options.shiftLoadings + (size_t)c * q * n;
  const double* m = s.fixedMean.Store();
  const double* v = s.fixedVar.Store();
  const double* pm = s.baseMeanPriorMeans.Store();
  const double* pv = s.baseMeanPriorVars.Store();
  double* b = s.unitEffects.Store();
  double* mu = s.unitMeans.Store();
  double* beta = s.betaFixed.Store();
  double* bm = s.baseMean.Store();
  double* loc = s.componentLocations.Store();  // q x K
  double* gbar = s.mean.data();
  double* d = s.rhs.data();
  double* dev = s.prec.data();
  for (int l = 0; l < q; l++) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += g[(size_t)l * n + i];
    gbar[l] = sum / n;
  }
  // errorVar, not errorPrecision: the precision is drawn only later in the
  // first iteration, while errorVar holds the start's.
  const double w = 1.0 / s.errorVar;
  double prec = 1.0 / v[j] + rr * w;
  double lin = (m[j] - beta[j]) / v[j] + outsideResidual(s, j, g) * w;
  for (int l = 0; l < q; l++) {
    prec += gbar[l] * gbar[l] / pv[l];
    lin += gbar[l] * (bm[l] - pm[l]) / pv[l];
  }
  for (int i = 0; i < n; i++) {
    for (int l = 0; l < q; l++) {
      const size_t e = (size_t)l * n + i;
      d[l] = g[e] - gbar[l];
      dev[l] = b[e] - mu[e];
    }
    prec += effectInner(s, d, d);
    lin += effectInner(s, d, dev);
  }
  const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
  beta[j] += t;
  for (int l = 0; l < q; l++) {
    bm[l] -= t * gbar[l];
    for (int k = 0; k < K; k++) loc[(size_t)l * K + k] -= t * gbar[l];
    for (int i = 0; i < n; i++) {
      b[(size_t)l * n + i] -= t * g[(size_t)l * n + i];
      mu[(size_t)l * n + i] -= t * gbar[l];
    }
  }
  carryShift(s, j, t, g);
}
}  // namespace

double outsideSquares(const double* x, const double* Z, const double* g,
                      const int* start, const int* size, int n, int q) {
  // Row by row: X_j'X_j - 2 g'Z'X_j + g'Z'Z g would cancel for a column
  // near the spans.
  double rr = 0.0, worst = 0.0, top = 1.0;
  for (int i = 0; i < n; i++)
    for (int r = start[i]; r < start[i] + size[i]; r++) {
      const double* z = Z + (size_t)r * q;
      double fit = 0.0;
      for (int l = 0; l < q; l++) fit += z[l] * g[(size_t)l * n + i];
      const double d = x[r] - fit;
      rr += d * d;
      worst = std::max(worst, std::fabs(d));
      top = std::max(top, std::fabs(x[r]));
    }
  return worst <= 1e-9 * top ? 0.0 : rr;
}

void shiftFixedAndEffects(SamplerState& s) {
  const int n = s.n, q = s.q;
  const RunOptions& o = s.options;
  const double* ev = s.effectVar.Store();
  const double* mu = s.unitMeans.Store();
  const double* m = s.fixedMean.Store();
  const double* v = s.fixedVar.Store();
  double* b = s.unitEffects.Store();
  double* beta = s.betaFixed.Store();
  // While a block still holds the fit passed in, the projections are of
  // working responses, not of the residual: a shift that moves the fit
  // waits for the next sweep.
  const bool residualKnown = !s.fixedFromArg && !s.penalizedFromArg && !s.effectsFromArg;
  for (int c = 0; c < o.nShift; c++) {
    const int j = o.shiftColumns[c] - 1;
    const double* g = o.shiftLoadings + (size_t)c * q * n;
    const double rr = s.shiftOutside[c];
    if (rr > 0.0) {
      if (residualKnown) nearShift(s, c, rr);
      continue;
    }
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
    carryShift(s, j, t, g);
  }
}
