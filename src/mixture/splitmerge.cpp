// Split-merge moves for the partition, the locations integrated out (Jain and Neal 2004, conjugate form).
//
// Given the effect variances and the base distribution, a component's
// location integrates out of its units' effects in closed form, so a whole
// cluster can be split in two, or two merged, in one Metropolis-Hastings
// step instead of unit by unit. The weights are held fixed (the step is
// conditional on the fractions), so a unit's prior probability of a
// component is its weight; a split moves units into an empty component
// drawn uniformly from the empty ones. Two units i, j are drawn: with one
// label, their component is proposed split, i going to the empty one; with
// two, i's component is proposed merged into j's. The split is proposed by
// restricted Gibbs scans from a random launch; the merge's reverse
// probability is that of the final scan reaching the current split. On
// acceptance the two locations are drawn from their full conditionals.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

namespace {
const int kScans = 3;     // intermediate restricted Gibbs scans
const int kAttempts = 1;  // proposals per iteration

// Log marginal likelihood of a set of `count` effects with dimension sums
// `sum`, the location integrated out, up to terms that every partition of
// the same units shares.
double logMarginal(const SamplerState& s, double count, const double* sum) {
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  double t = 0.0;
  for (int d = 0; d < s.q; d++) {
    const double prec = 1.0 / bv[d] + count / ev[d];
    const double canon = bm[d] / bv[d] + sum[d] / ev[d];
    t += -0.5 * std::log1p(count * bv[d] / ev[d]) + 0.5 * canon * canon / prec -
         0.5 * bm[d] * bm[d] / bv[d];
  }
  return t;
}

double log1pExp(double x) {
  return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

struct Sides {
  double count[2];
  double* sum[2];  // q each; side 0 is j's component, side 1 the other
};

void move(const SamplerState& s, Sides& h, int u, int side, double sign) {
  const int n = s.n;
  const double* ue = s.unitEffects.Store();
  h.count[side] += sign;
  for (int d = 0; d < s.q; d++) h.sum[side][d] += sign * ue[(size_t)d * n + u];
}

// Log probability that unit u (in neither side) joins side 1 and that it
// joins side 0, given the others.
void sideLogProbs(const SamplerState& s, const Sides& h, int u,
                  const double* logW, double* x, double& log1, double& log0) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  double lp[2];
  for (int side = 0; side < 2; side++) {
    for (int d = 0; d < q; d++) x[d] = h.sum[side][d] + ue[(size_t)d * n + u];
    lp[side] = logW[side] + logMarginal(s, h.count[side] + 1.0, x) -
               logMarginal(s, h.count[side], h.sum[side]);
  }
  const double diff = lp[1] - lp[0];
  log1 = -log1pExp(-diff);
  log0 = -log1pExp(diff);
}

// Redraws unit u's side given the others and returns the log probability
// of the side it lands on.
double scanUnit(const SamplerState& s, Sides& h, int u, unsigned char& side,
                const double* logW, double* x) {
  move(s, h, u, side, -1.0);
  double log1, log0;
  sideLogProbs(s, h, u, logW, x, log1, log0);
  side = std::log(Rf_runif(0.0, 1.0)) < log1 ? 1 : 0;
  move(s, h, u, side, 1.0);
  return side ? log1 : log0;
}

void drawLocation(SamplerState& s, int k, double count, const double* sum) {
  const int q = s.q, K = s.K;
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  double* loc = s.componentLocations.Store();
  for (int d = 0; d < q; d++) {
    const double v = 1.0 / (1.0 / bv[d] + count / ev[d]);
    const double m = v * (sum[d] / ev[d] + bm[d] / bv[d]);
    loc[d * K + k] = Rf_rnorm(m, std::sqrt(v));
  }
}

void splitMergeOnce(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  const double* w = s.weights.Store();
  const int i = uniformIndex(n);
  int j = uniformIndex(n - 1);
  if (j >= i) j++;
  const int c = (int)lab[j] - 1;
  const bool split = (int)lab[i] - 1 == c;
  int empty = 0;
  for (int k = 0; k < K; k++)
    if (counts[k] == 0.0) empty++;
  int e = (int)lab[i] - 1;
  if (split) {
    if (empty == 0) return;
    int pick = uniformIndex(empty);
    for (e = 0; e < K; e++)
      if (counts[e] == 0.0 && pick-- == 0) break;
  }
  const double logW[2] = {std::log(w[c]), std::log(w[e])};

  // The other units of the one or two components, in unit order.
  int* members = s.members.data();
  unsigned char* side = s.side.data();
  int m = 0;
  for (int u = 0; u < n; u++) {
    const int k = (int)lab[u] - 1;
    if (u != i && u != j && (k == c || k == e)) members[m++] = u;
  }
  Sides h = {{0.0, 0.0}, {s.sideSums.data(), s.sideSums.data() + q}};
  for (int d = 0; d < 2 * q; d++) s.sideSums[d] = 0.0;
  move(s, h, j, 0, 1.0);
  move(s, h, i, 1, 1.0);
  for (int t = 0; t < m; t++) {
    side[t] = Rf_runif(0.0, 1.0) < 0.5 ? 1 : 0;
    move(s, h, members[t], side[t], 1.0);
  }
  double* x = s.draw.data();
  for (int scan = 0; scan < kScans; scan++)
    for (int t = 0; t < m; t++) scanUnit(s, h, members[t], side[t], logW, x);
  double logProposal = 0.0;
  for (int t = 0; t < m; t++) {
    if (!split) {
      // Walked to the current split, whose probability the merge reverses.
      const int u = members[t];
      move(s, h, u, side[t], -1.0);
      double log1, log0;
      sideLogProbs(s, h, u, logW, x, log1, log0);
      side[t] = (int)lab[u] - 1 == e ? 1 : 0;
      move(s, h, u, side[t], 1.0);
      logProposal += side[t] ? log1 : log0;
    } else {
      logProposal += scanUnit(s, h, members[t], side[t], logW, x);
    }
  }

  double* whole = x;
  for (int d = 0; d < q; d++) whole[d] = h.sum[0][d] + h.sum[1][d];
  const double total = h.count[0] + h.count[1];
  const double apart = logMarginal(s, h.count[0], h.sum[0]) +
                       logMarginal(s, h.count[1], h.sum[1]) +
                       h.count[1] * (logW[1] - logW[0]);
  const double together = logMarginal(s, total, whole);
  const double logRatio =
      split ? apart - together + std::log((double)empty) - logProposal
            : together - apart + logProposal - std::log((double)empty + 1.0);
  if (!acceptLog(logRatio)) return;

  if (split) {
    lab[i] = e + 1.0;
    for (int t = 0; t < m; t++)
      if (side[t]) lab[members[t]] = e + 1.0;
    counts[c] = h.count[0];
    counts[e] = h.count[1];
    drawLocation(s, c, h.count[0], h.sum[0]);
    drawLocation(s, e, h.count[1], h.sum[1]);
  } else {
    lab[i] = c + 1.0;
    for (int t = 0; t < m; t++) lab[members[t]] = c + 1.0;
    counts[c] = total;
    counts[e] = 0.0;
    drawLocation(s, c, total, whole);
    for (int d = 0; d < q; d++) whole[d] = 0.0;
    drawLocation(s, e, 0.0, whole);
  }
}
}  // namespace

void splitMerge(SamplerState& s) {
  if (s.n < 2 || s.K < 2) return;
  countLabels(s);
  for (int t = 0; t < kAttempts; t++) splitMergeOnce(s);
}
