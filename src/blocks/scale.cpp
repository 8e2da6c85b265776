// A draw that scales, per effect dimension, the units' deviations from their
// components' locations together with the effect variance.
//
// Multiplying the deviations of dimension l by c and its variance d_l by c^2
// keeps every deviation's standardised value, so the units' prior is
// unchanged up to c^-n, which the transformation's Jacobian c^(n+2) cancels;
// what is left is the likelihood of the moved fit, normal in c, and the
// prior of d_l. Drawing c from that, times the Haar measure dc/c of the
// scale group, leaves the posterior invariant (Liu and Sabatti 2000). It
// crosses the funnel between the variance and the deviations that the
// blocked updates, each holding the other fixed, cross slowly.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

namespace {
struct ScaleTerms {
  double cross, lin, err, shape, rate, var;
};

// log density of phi = log c.
double logScale(double phi, void* p) {
  const ScaleTerms& t = *static_cast<const ScaleTerms*>(p);
  const double c1 = std::exp(phi) - 1.0;
  return -(t.cross * c1 * c1 - 2.0 * t.lin * c1) / (2.0 * t.err) -
         2.0 * t.shape * phi - t.rate * std::exp(-2.0 * phi) / t.var;
}
}  // namespace

void scaleEffects(SamplerState& s) {
  const ModelArgs& a = s.a;
  const RunOptions& o = s.options;
  const int n = s.n, q = s.q;
  const double* um = s.unitMeans.Store();
  const double* rates = s.effectVarRates.Store();
  double* b = s.unitEffects.Store();
  double* ev = s.effectVar.Store();
  for (int l = 0; l < q; l++) {
    double* bl = b + (size_t)l * n;
    const double* ml = um + (size_t)l * n;
    // Of the moved fit's likelihood only Z_i's column l times the
    // deviation enters: its square through Z_i'Z_i, its product with the
    // full residual through Z_i'e_i. Each sum in unit order: in one pass
    // on one thread, else each on a thread of its own.
    settleUnitProjections(s);
    const double* cl = s.unitCross.data() + (size_t)l * q + l;
    const double* gl = s.unitProj.data() + l;
    double sums[2] = {0.0, 0.0};
    const int threads = threadsFor(o.threads, 2.0 * n);
    if (threads <= 1) {
      for (int i = 0; i < n; i++) {
        const double dev = bl[i] - ml[i];
        sums[0] += dev * dev * cl[(size_t)i * q * q];
        sums[1] += gl[(size_t)i * q] * dev;
      }
    } else {
      parallelRanges(threads, 2, 1, [&](long long j0, long long j1, int) {
        for (long long j = j0; j < j1; j++) {
          double v = 0.0;
          if (j == 0)
            for (int i = 0; i < n; i++) {
              const double dev = bl[i] - ml[i];
              v += dev * dev * cl[(size_t)i * q * q];
            }
          else
            for (int i = 0; i < n; i++) v += gl[(size_t)i * q] * (bl[i] - ml[i]);
          sums[j] = v;
        }
      });
    }
    const double cross = sums[0], lin = sums[1];
    ScaleTerms t = {cross, lin, s.errorVar, a.effectVarShape, rates[l], ev[l]};
    if (o.halfT) {
      // d_l | a_l ~ IG(nu / 2, nu / a_l). With a full covariance, D's row and
      // column l move by c (its element l, l by c^2): the Jacobian c^(q + 1)
      // and the inverse-Wishart's density leave c^-(nu + q - 1) and
      // exp(-nu (D^-1)_ll / (a_l c^2)), the same form with these terms.
      const double nu = o.effectSdDf;
      t.shape = 0.5 * (o.fullCovariance ? nu + q - 1 : nu);
      t.rate = nu / s.effectAux[l];
      if (o.fullCovariance) t.var = 1.0 / s.effectCovInv[(size_t)l * q + l];
    }
    const double c = std::exp(sliceStep(0.0, logScale, &t, 1.0));
    // The variance is redrawn from its full conditional right after; moving
    // it here keeps the draw valid on its own.
    ev[l] *= c * c;
    if (o.fullCovariance) {
      double* D = s.effectCov.data();
      for (int m = 0; m < q; m++) {
        D[(size_t)l * q + m] *= c;
        D[(size_t)m * q + l] *= c;
      }
      if (!invertCovariance(s)) notPositiveDefinite("the effects' covariance", s.iteration);
    }
    addUnitChanges(s, [&](int i, double* d) {
      for (int l2 = 0; l2 < q; l2++) d[l2] = 0.0;
      const double moved = ml[i] + c * (bl[i] - ml[i]);
      d[l] = moved - bl[i];
      bl[i] = moved;
    });
    settleChanges(s);
  }
}
