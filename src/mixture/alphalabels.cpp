// The concentration given the labels alone, the stick fractions integrated out.
//
// Under the truncated stick-breaking prior the labels have probability
// prod_{k<K} alpha B(1 + n_k, alpha + m_k), with m_k the units after
// component k. Conditioning on the labels instead of the fractions lets
// alpha move as far as the partition allows; the weights step then draws the
// fractions given this alpha, so the two draw (alpha, fractions) jointly.
// A component with no unit at or after it contributes alpha B(1, alpha) = 1.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

namespace {
// Log of p(labels | alpha) up to a constant, from the tail sums `after`
// (m_k) and `from` (n_k + m_k) of the components that have units at or after
// them; `used` of them. An empty component repeats the previous one's m_k,
// and a second empty one its n_k + m_k too: a repeated argument reuses its
// lgamma.
double logLabels(double alpha, const double* after, const double* from,
                 int used) {
  double t = used * std::log(alpha);
  double lastA = NAN, lgA = 0.0, lastB = NAN, lgB = 0.0;
  for (int k = 0; k < used; k++) {
    const double xa = alpha + after[k], xb = 1.0 + alpha + from[k];
    if (!(xa == lastA)) {
      lgA = lgammafn(xa);
      lastA = xa;
    }
    if (!(xb == lastB)) {
      lgB = lgammafn(xb);
      lastB = xb;
    }
    t += lgA - lgB;
  }
  return t;
}

// The gamma mode's target on x = log alpha, its Jacobian included.
struct LabelTerms {
  const SamplerState* s;
  const double *after, *from;
  int used;
};

double logTarget(double x, void* p) {
  const LabelTerms& t = *static_cast<const LabelTerms*>(p);
  const double alpha = std::exp(x);
  if (!(alpha > 0.0) || !std::isfinite(alpha)) return -INFINITY;
  const double v = t.s->a.alphaShape * x - t.s->a.alphaRate * alpha +
                   logLabels(alpha, t.after, t.from, t.used);
  return std::isnan(v) ? -INFINITY : v;
}
}  // namespace

void updateAlphaGivenLabels(SamplerState& s) {
  const ModelArgs& a = s.a;
  if (a.alphaMode != 2 && a.alphaMode != 3) return;
  countLabels(s);
  const int K = s.K;
  const double* counts = s.componentCounts.Store();
  // Tail sums over the first K - 1 components, up to the last one with a
  // unit at or after it.
  double* after = s.logWeights.data();
  double* from = s.logProb.data();
  double tail = 0.0;
  for (int k = 0; k < K; k++) tail += counts[k];
  int used = 0;
  for (int k = 0; k < K - 1 && tail > 0.0; k++) {
    from[k] = tail;
    tail -= counts[k];
    after[k] = tail;
    used = k + 1;
  }

  if (a.alphaMode == 2) {
    LabelTerms terms = {&s, after, from, used};
    s.alpha = std::exp(sliceStep(std::log(s.alpha), logTarget, &terms, 1.0));
    return;
  }
  // The grid: exactly, in log space shifted by the largest term.
  const int G = a.alphaGrid.Nrows();
  const double* g = a.alphaGrid.Store();
  const double* prior = a.alphaGridProb.Store();
  double* p = s.gridScratch.data();
  double top = -INFINITY;
  for (int j = 0; j < G; j++) {
    p[j] = prior[j] > 0.0
               ? std::log(prior[j]) + logLabels(g[j], after, from, used)
               : -INFINITY;
    if (std::isnan(p[j])) p[j] = -INFINITY;
    if (p[j] > top) top = p[j];
  }
  for (int j = 0; j < G; j++)
    p[j] = top == -INFINITY ? 0.0 : std::exp(p[j] - top);
  s.alpha = sampleRaw(g, p, G);
}
