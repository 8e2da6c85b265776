// Label-switching moves after the allocation: whole components change places.
//
// The truncated stick-breaking prior is not exchangeable in the labels: a
// large cluster at a late index forces every earlier fraction to be small,
// and the allocation alone moves it only unit by unit. Each move here is a
// Metropolis-Hastings step on (labels, locations, counts, fractions) that
// keeps the posterior; a component's location and its units travel
// together, so the data's likelihood never changes and the ratios come from
// the weights' law of the labels and the fractions' prior alone. With V the
// fractions, c = 1 - V and the last fraction fixed at 1:
//
// - two occupied components a, b exchange labels, the weights staying put:
//   ratio (w_a / w_b)^(n_b - n_a);
// - neighbours k, k + 1 exchange labels and fractions (both Beta(1, alpha)
//   a priori, so the prior is unchanged): ratio c_{k+1}^n_k / c_k^n_{k+1};
//   for the last pair, whose fraction is fixed, the weights stay put as in
//   the first move;
// - neighbours k, k + 1 exchange labels and weights, every other weight
//   fixed, so the labels' likelihood is unchanged: the new fractions are
//   V'_k = V_{k+1} c_k and V'_{k+1} = V_k / c'_k, the product c_k c_{k+1}
//   and so the prior is kept, and the ratio is the Jacobian c_k / c'_k; for
//   the last pair V'_{K-1} = c_{K-1}, and the ratio is the prior's,
//   (w_{K-1} / w_K)^(alpha - 1).
//
// Every proposal picks its pair uniformly from a set that the move does not
// change, so the proposals are symmetric. The units are relabelled once, at
// the end, through the components' new places.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
// Components a and b exchange labels: counts, locations and the record of
// whose units each label now holds.
void exchange(SamplerState& s, int a, int b) {
  const int q = s.q, K = s.K;
  double* counts = s.componentCounts.Store();
  double* loc = s.componentLocations.Store();
  std::swap(counts[a], counts[b]);
  for (int d = 0; d < q; d++) std::swap(loc[d * K + a], loc[d * K + b]);
  std::swap(s.holder[a], s.holder[b]);
}

// The weights of k and k + 1 from their fractions.
void reweigh(SamplerState& s, int k) {
  const double* frac = s.stickFractions.Store();
  const double* comp = s.stickComplements.Store();
  double* w = s.weights.Store();
  double rest = 1.0;
  for (int l = 0; l < k; l++) rest *= comp[l];
  w[k] = frac[k] * rest;
  w[k + 1] = frac[k + 1] * rest * comp[k];
}

void swapOccupied(SamplerState& s) {
  const int K = s.K;
  const double* counts = s.componentCounts.Store();
  const double* w = s.weights.Store();
  int* occ = s.place.data();
  int m = 0;
  for (int k = 0; k < K; k++)
    if (counts[k] > 0.0) occ[m++] = k;
  for (int t = 0; t < m && m >= 2; t++) {
    const int i = uniformIndex(m);
    int j = uniformIndex(m - 1);
    if (j >= i) j++;
    const int a = occ[i], b = occ[j];
    const double logRatio =
        (counts[b] - counts[a]) * (std::log(w[a]) - std::log(w[b]));
    if (acceptLog(logRatio)) exchange(s, a, b);
  }
}

void swapFractions(SamplerState& s) {
  const int K = s.K;
  const double* counts = s.componentCounts.Store();
  double* frac = s.stickFractions.Store();
  double* comp = s.stickComplements.Store();
  const double* w = s.weights.Store();
  for (int t = 0; t < K - 1; t++) {
    const int k = uniformIndex(K - 1);
    if (k + 1 < K - 1) {
      const double logRatio = counts[k] * std::log(comp[k + 1]) -
                              counts[k + 1] * std::log(comp[k]);
      if (!acceptLog(logRatio)) continue;
      exchange(s, k, k + 1);
      std::swap(frac[k], frac[k + 1]);
      std::swap(comp[k], comp[k + 1]);
      reweigh(s, k);
    } else {
      const double logRatio =
          (counts[k + 1] - counts[k]) * (std::log(w[k]) - std::log(w[k + 1]));
      if (acceptLog(logRatio)) exchange(s, k, k + 1);
    }
  }
}

void swapWeights(SamplerState& s) {
  const int K = s.K;
  double* frac = s.stickFractions.Store();
  double* comp = s.stickComplements.Store();
  double* w = s.weights.Store();
  for (int t = 0; t < K - 1; t++) {
    const int k = uniformIndex(K - 1);
    if (k + 1 < K - 1) {
      // 1 - V_{k+1} c_k, formed without cancellation.
      const double compK = frac[k] + comp[k] * comp[k + 1];
      const double logRatio = std::log(comp[k]) - std::log(compK);
      if (!acceptLog(logRatio)) continue;
      const double fracK = frac[k + 1] * comp[k];
      const double fracNext = frac[k] / compK;
      const double compNext = comp[k] * comp[k + 1] / compK;
      frac[k] = fracK;
      comp[k] = compK;
      frac[k + 1] = fracNext;
      comp[k + 1] = compNext;
    } else {
      const double logRatio =
          (s.alpha - 1.0) * (std::log(w[k]) - std::log(w[k + 1]));
      if (!acceptLog(logRatio)) continue;
      std::swap(frac[k], comp[k]);
    }
    exchange(s, k, k + 1);
    std::swap(w[k], w[k + 1]);
  }
}
}  // namespace

void swapLabels(SamplerState& s) {
  const int n = s.n, K = s.K;
  if (K < 2) return;
  countLabels(s);
  for (int k = 0; k < K; k++) s.holder[k] = k;
  swapOccupied(s);
  swapFractions(s);
  swapWeights(s);
  // holder[k] is the old label of the units that now carry label k + 1.
  int* place = s.place.data();
  for (int k = 0; k < K; k++) place[s.holder[k]] = k;
  double* lab = s.labels.Store();
  parallelRanges(threadsFor(s.options.threads, 4.0 * n), n, kUnitPiece,
                 [&](long long i0, long long i1, int) {
                   for (long long i = i0; i < i1; i++) {
                     const int k = (int)lab[i] - 1;
                     if (k >= 0 && k < K) lab[i] = (double)(place[k] + 1);
                   }
                 });
}
