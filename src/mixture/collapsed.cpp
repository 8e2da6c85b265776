// Each unit's label given the others', the locations and the stick fractions integrated out.
//
// The blocked allocation draws a label given the component locations, and a
// unit alone in its component has a location drawn around itself: it keeps
// the unit where it is, so small clusters form and dissolve slowly. Given
// the effect variances and the base distribution, a component's location
// integrates out of its members' effects in closed form (per dimension, the
// predictive of a new member is normal), and under the truncated
// stick-breaking prior the fractions integrate out of the labels: given the
// other labels, the fractions are independent betas, so a unit's prior
// probability of component k is E[V_k] prod_{l<k} E[1 - V_l]. One scan over
// the units in order draws each label from that times the predictive; the
// locations are then drawn afresh given the labels, and the fractions by
// the weights step, before anything reads them.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

namespace {
// The predictive of a new member of a component of `count` members with
// dimension sums `sum`: its means into mean[d], the inverse variances into
// prec[d]; returns sum_d -log(variance_d) / 2.
double predictive(const SamplerState& s, double count, const double* sum,
                  double* mean, double* prec) {
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  double t = 0.0;
  for (int d = 0; d < s.q; d++) {
    const double p = 1.0 / bv[d] + count / ev[d];
    mean[d] = (bm[d] / bv[d] + sum[d] / ev[d]) / p;
    const double v = ev[d] + 1.0 / p;
    prec[d] = 1.0 / v;
    t -= 0.5 * std::log(v);
  }
  return t;
}

double logDensity(const double* x, const double* mean, const double* prec,
                  double constant, int q) {
  double t = constant;
  for (int d = 0; d < q; d++) {
    const double e = x[d] - mean[d];
    t -= 0.5 * e * e * prec[d];
  }
  return t;
}
}  // namespace

void collapsedLabels(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  if (n < 1 || K < 2) return;
  countLabels(s);
  const double* ue = s.unitEffects.Store();
  const double alpha = s.alpha;
  double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  double* sums = s.sums.data();            // K x q
  double* mean = s.collapsedMeans.data();  // K x q, then the empty one's
  double* prec = s.collapsedPrecs.data();  // K x q, then the empty one's
  double* cst = s.collapsedConsts.data();  // K, then the empty one's
  double* prob = s.collapsedProbs.data();  // K
  double* x = s.draw.data();
  for (int i = 0; i < K * q; i++) sums[i] = 0.0;
  for (int i = 0; i < n; i++) {
    const int k = (int)lab[i] - 1;
    for (int d = 0; d < q; d++) sums[k * q + d] += ue[(size_t)d * n + i];
  }
  for (int k = 0; k < K; k++)
    cst[k] = predictive(s, counts[k], sums + k * q, mean + k * q, prec + k * q);
  // Every empty component has the base distribution's predictive.
  for (int d = 0; d < q; d++) x[d] = 0.0;
  double* meanE = mean + K * q;
  double* precE = prec + K * q;
  const double cstE = predictive(s, 0.0, x, meanE, precE);

  // The last component with units: past it every component is empty, and
  // the fractions' means form a geometric tail whose masses sum to the
  // stick left, so the scan of each unit stops there.
  int last = K - 1;
  while (last > 0 && counts[last] == 0.0) last--;
  for (int i = 0; i < n; i++) {
    for (int d = 0; d < q; d++) x[d] = ue[(size_t)d * n + i];
    const int a = (int)lab[i] - 1;
    counts[a] -= 1.0;
    for (int d = 0; d < q; d++) sums[a * q + d] -= x[d];
    cst[a] = predictive(s, counts[a], sums + a * q, mean + a * q, prec + a * q);
    while (last > 0 && counts[last] == 0.0) last--;

    const double lpE = logDensity(x, meanE, precE, cstE, q);
    double top = lpE;
    for (int k = 0; k <= last; k++) {
      prob[k] = counts[k] > 0.0 ? logDensity(x, mean + k * q, prec + k * q, cst[k], q) : lpE;
      top = prob[k] > top ? prob[k] : top;
    }
    const double likeE = std::exp(lpE - top);
    // The fractions' posterior means given the other units, front to back.
    double rest = n - 1.0, stick = 1.0, total = 0.0;
    for (int k = 0; k <= last; k++) {
      const double nk = counts[k];
      rest -= nk;  // m_k, the other units after k
      const double like = nk > 0.0 ? std::exp(prob[k] - top) : likeE;
      double p;
      if (k < K - 1) {
        const double denom = 1.0 + alpha + nk + rest;
        p = stick * (1.0 + nk) / denom;
        stick *= (alpha + rest) / denom;
      } else {
        p = stick;
      }
      prob[k] = p * like;
      total += prob[k];
    }
    const double tail = last < K - 1 ? stick * likeE : 0.0;
    const double u = Rf_runif(0.0, 1.0) * (total + tail);
    int b = 0;
    double run = prob[0];
    while (b < last && !(u < run)) run += prob[++b];
    if (!(u < run) && last < K - 1) {
      // Into the empty tail: component last + 1 + j has mass
      // stick (alpha / (1 + alpha))^j / (1 + alpha), the last one the rest.
      const double keep = alpha / (1.0 + alpha);
      b = last + 1;
      double piece = stick * likeE / (1.0 + alpha);
      run += piece;
      while (b < K - 1 && !(u < run)) {
        piece *= keep;
        run += piece;
        b++;
      }
    }
    if (b > last) last = b;

    lab[i] = b + 1.0;
    counts[b] += 1.0;
    for (int d = 0; d < q; d++) sums[b * q + d] += x[d];
    cst[b] = predictive(s, counts[b], sums + b * q, mean + b * q, prec + b * q);
  }
}
