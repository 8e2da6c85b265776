// Split-merge moves for the partition, the locations integrated out (Jain and Neal 2004, conjugate form).
//
// Given the effect variances and the base distribution, a component's
// location integrates out of its units' effects in closed form, so a whole
// cluster can be split in two, or two merged, in one Metropolis-Hastings
// step instead of unit by unit. The stick fractions are integrated out as
// well: the labels' prior is the truncated stick-breaking one given alpha,
// prod_{k<K} alpha B(1 + n_k, alpha + m_k), and the weights step that follows
// draws the fractions afresh. Held at fixed weights, two components at one
// place with equal weights share their units at random, and a merge of the
// two is then as improbable as one of those random splits: the duplicates
// that a run started in many components leaves would not merge. A split
// moves units into an empty component drawn uniformly from the empty ones.
// Two units i, j are drawn: with one
// label, their component is proposed split, i going to the empty one; with
// two, i's component is proposed merged into j's. The split is proposed by
// restricted Gibbs scans from a launch that puts every unit with the nearer
// of i and j, each unit's side drawn in proportion to the side's other units
// times the closed form; the merge's reverse probability is that of the
// final scan reaching the current split. On acceptance the two locations are
// drawn from their full conditionals. A proposal of kParallelScanUnits units
// or more draws its scans in parallel instead (parallelScan).
#include "sampler/state.h"
#include "numeric/numeric.h"
#include "sampler/satellites.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

static bool alwaysParallel = false;

namespace {
const int kScans = 3;     // intermediate restricted Gibbs scans
const int kAttempts = 2;  // proposals per iteration

// Per-dimension constants of the closed form, and its count term
// sum_d -log(1 + c baseVar_d / effectVar_d) / 2 for c = 0, 1, ..., formed
// for the counts a proposal reaches (NaN until then): a proposal for two
// large clusters reaches a few hundred of their thousands of counts.
struct Closed {
  const double* invEffect;  // 1 / effectVar, q
  const double* invBase;    // 1 / baseVar, q
  const double* baseCanon;  // baseMean / baseVar, q
  double baseTerm;          // sum_d baseMean^2 / (2 baseVar)
  double* countTerm;        // n + 1
  double* lgammaOne;        // lgamma(1 + c), n + 1, kept for the whole run
};

// The closed forms' terms of this iteration's variances, in the state's
// scratch; the count terms cleared by the caller.
Closed closedTerms(SamplerState& s) {
  const int q = s.q;
  double* c = s.closedScratch.data();
  Closed cf = {c, c + q, c + 2 * q, 0.0, s.countTerms.data(),
               s.countTerms.data() + s.countTerms.size() / 2};
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  for (int d = 0; d < q; d++) {
    c[d] = 1.0 / ev[d];
    c[q + d] = 1.0 / bv[d];
    c[2 * q + d] = bm[d] / bv[d];
    cf.baseTerm += 0.5 * bm[d] * bm[d] / bv[d];
  }
  return cf;
}

void clearCounts(Closed& cf, int upTo) {
  for (int c = 0; c <= upTo; c++) cf.countTerm[c] = NAN;
}

double countTermOf(const SamplerState& s, const Closed& cf, int c) {
  double t = cf.countTerm[c];
  if (std::isnan(t)) {
    t = 0.0;
    for (int d = 0; d < s.q; d++)
      t -= 0.5 * std::log1p(c * cf.invEffect[d] / cf.invBase[d]);
    cf.countTerm[c] = t;
  }
  return t;
}

// Log marginal likelihood of a set of `count` effects with dimension sums
// `sum`, the location integrated out, up to terms that every partition of
// the same units shares.
double logMarginal(const SamplerState& s, const Closed& cf, double count,
                   const double* sum) {
  double t = countTermOf(s, cf, (int)count) - cf.baseTerm;
  for (int d = 0; d < s.q; d++) {
    const double canon = cf.baseCanon[d] + sum[d] * cf.invEffect[d];
    t += 0.5 * canon * canon / (cf.invBase[d] + count * cf.invEffect[d]);
  }
  return t;
}

double log1pExp(double x) {
  return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

struct Sides {
  double count[2];
  double* sum[2];  // q each; side 0 is j's component, side 1 the other
  double marginal[2];  // logMarginal of each side, kept up to date by scans
};

void move(const SamplerState& s, Sides& h, int u, int side, double sign) {
  const int n = s.n;
  const double* ue = s.unitEffects.Store();
  h.count[side] += sign;
  for (int d = 0; d < s.q; d++) h.sum[side][d] += sign * ue[(size_t)d * n + u];
}

// Takes unit u out of its side and puts it back on side `to` (the restricted
// Gibbs draw when `to` is negative); returns the log probability of that
// side given the others when `wantLog` (the final scan of a proposal), else 0.
double scanUnit(const SamplerState& s, const Closed& cf, Sides& h, int u,
                unsigned char& side, double* x, int to, bool wantLog) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  move(s, h, u, side, -1.0);
  h.marginal[side] = logMarginal(s, cf, h.count[side], h.sum[side]);
  double joined[2];
  for (int k = 0; k < 2; k++) {
    for (int d = 0; d < q; d++) x[d] = h.sum[k][d] + ue[(size_t)d * n + u];
    joined[k] = logMarginal(s, cf, h.count[k] + 1.0, x);
  }
  // Both sides keep their anchor, i or j, so neither count is 0.
  const double diff = std::log(h.count[1] / h.count[0]) + (joined[1] - h.marginal[1]) -
                      (joined[0] - h.marginal[0]);
  // Side 1 with probability 1 / (1 + e^-diff); an overflow to infinity
  // gives side 0.
  side = to >= 0 ? (unsigned char)to
                 : (Rf_runif(0.0, 1.0) * (1.0 + std::exp(-diff)) < 1.0 ? 1 : 0);
  move(s, h, u, side, 1.0);
  h.marginal[side] = joined[side];
  if (!wantLog) return 0.0;
  return side ? -log1pExp(-diff) : -log1pExp(diff);
}

// Log prior of the labels under the truncated stick-breaking prior, the
// fractions integrated out, with components lo < hi given counts nLo and
// nHi and every other one its count in `counts`, up to the terms of the
// components before lo and after hi, which a move between lo and hi leaves
// as they are. The last component has no fraction of its own.
//
// Empty components between lo and hi leave m_k as it is, so a run of them
// repeats one term: it is formed once per run.
double logSticks(const SamplerState& s, const Closed& cf, const double* counts, int lo,
                 int hi, double nLo, double nHi) {
  const int K = s.K;
  const double alpha = s.alpha;
  double after = 0.0;  // m_k: the units after component k
  for (int k = hi + 1; k < K; k++) after += counts[k];
  double t = 0.0;
  bool emptyKnown = false;  // emptyTerm holds the term of an empty one at `after`
  double emptyTerm = 0.0;
  for (int k = hi; k >= lo; k--) {
    const double nk = k == hi ? nHi : k == lo ? nLo : counts[k];
    if (k < K - 1) {
      if (nk == 0.0 && emptyKnown) {
        t += emptyTerm;
      } else {
        double& one = cf.lgammaOne[(int)nk];
        if (std::isnan(one)) one = lgammafn(1.0 + nk);
        const double term = one + lgammafn(alpha + after) - lgammafn(1.0 + alpha + nk + after);
        t += term;
        emptyKnown = nk == 0.0;
        emptyTerm = term;
      }
    }
    after += nk;
  }
  return t;
}

// The restricted scans of a large proposal, drawn in parallel. Each scan
// draws every unit's side given the sides of the scan before (the launch's
// for the first) with the unit taken out, one uniform per unit drawn in
// member order beforehand: the draws of a scan are independent given the
// scan before, so the final one has a probability, the product of its
// units', which the ratio takes as the sequential scans' does. What the
// launch and the intermediate scans produce still depends on i, j and the
// units alone, so a merge's reverse split starts from the same place, and
// the move is exact. Counts, sums and the final log probability are summed
// per piece of kScanPiece members and then over the pieces in order, so
// that no result depends on the threads.
struct Parallel {
  const int* members;
  int m;
  int threads;
  int i, j;  // the anchors, on sides 1 and 0
};

// The sides' counts and sums from the anchors and the members' sides.
void sideStats(const SamplerState& s, const Parallel& p, const unsigned char* side,
               Sides& h, double* pieces) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const int nPieces = (p.m + kScanPiece - 1) / kScanPiece;
  const int stride = 2 * q + 2;
  parallelRanges(p.threads, nPieces, 1, [&](long long c0, long long c1, int) {
    for (long long c = c0; c < c1; c++) {
      double* out = pieces + c * stride;
      for (int d = 0; d < stride; d++) out[d] = 0.0;
      const int t1 = std::min(p.m, (int)(c + 1) * kScanPiece);
      for (int t = (int)c * kScanPiece; t < t1; t++) {
        const int u = p.members[t], k = side[t];
        out[k] += 1.0;
        for (int d = 0; d < q; d++) out[2 + k * q + d] += ue[(size_t)d * n + u];
      }
    }
  });
  for (int k = 0; k < 2; k++) {
    const int anchor = k ? p.i : p.j;
    h.count[k] = 1.0;
    for (int d = 0; d < q; d++) h.sum[k][d] = ue[(size_t)d * n + anchor];
  }
  for (int c = 0; c < nPieces; c++) {
    const double* in = pieces + c * stride;
    for (int k = 0; k < 2; k++) {
      h.count[k] += in[k];
      for (int d = 0; d < q; d++) h.sum[k][d] += in[2 + k * q + d];
    }
  }
}

// One scan from the sides in `from` into `to`: drawn with uniforms drawn
// into `uni` (member order), or, when forcedTo >= 0, each unit on side 1 if
// its label is forcedTo + 1. Returns the log probability of the sides in `to` when
// `wantLog`. h holds the stats of `from` and is left holding those of `to`.
double parallelScan(const SamplerState& s, const Closed& cf, const Parallel& p, Sides& h,
                    const unsigned char* from, unsigned char* to, double* uni,
                    int forcedTo, bool wantLog, double* pieces) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const double* lab = s.labels.Store();
  // The only counts a draw reaches, formed here so that the threads only
  // read the table.
  for (int k = 0; k < 2; k++)
    for (int c = -1; c <= 1; c++) countTermOf(s, cf, (int)h.count[k] + c);
  const Sides base = h;
  // logMarginal of side k's units with unit u's effects taken out `out`
  // times and put in `in` times.
  auto marginal = [&](int k, int u, double out, double in) {
    const double count = base.count[k] - out + in;
    double t = cf.countTerm[(int)count] - cf.baseTerm;
    for (int d = 0; d < q; d++) {
      const double sum = base.sum[k][d] + (in - out) * ue[(size_t)d * n + u];
      const double canon = cf.baseCanon[d] + sum * cf.invEffect[d];
      t += 0.5 * canon * canon / (cf.invBase[d] + count * cf.invEffect[d]);
    }
    return t;
  };
  const int nPieces = (p.m + kScanPiece - 1) / kScanPiece;
  const int stride = 2 * q + 2;
  // R's thread draws the scan's uniforms piece by piece while the others
  // take the pieces drawn, then takes pieces as well.
  int drawn = forcedTo >= 0 ? p.m : 0, next = 0;
  parallelTeam(p.threads, [&](int me) {
    if (me == 0 && forcedTo < 0) {
      for (int t0 = 0; t0 < p.m; t0 += kScanPiece) {
        const int t1 = std::min(p.m, t0 + kScanPiece);
        for (int t = t0; t < t1; t++) uni[t] = Rf_runif(0.0, 1.0);
        storeRelease(&drawn, t1);
      }
    }
    int turns = 0;
    for (int c = claimNext(&next); c < nPieces; c = claimNext(&next)) {
      double logP = 0.0;
      const int t1 = std::min(p.m, (c + 1) * kScanPiece);
      while (loadAcquire(&drawn) < t1) waitTurn(turns);
      for (int t = c * kScanPiece; t < t1; t++) {
        const int u = p.members[t], was = from[t];
        // Side k without u, and with u joined.
        const double left1 = was ? marginal(1, u, 1.0, 0.0) : base.marginal[1];
        const double left0 = was ? base.marginal[0] : marginal(0, u, 1.0, 0.0);
        const double joined1 = marginal(1, u, was ? 1.0 : 0.0, 1.0);
        const double joined0 = marginal(0, u, was ? 0.0 : 1.0, 1.0);
        const double diff = std::log((base.count[1] - was) / (base.count[0] - 1 + was)) +
                            (joined1 - left1) - (joined0 - left0);
        const unsigned char side =
            forcedTo >= 0 ? ((int)lab[u] - 1 == forcedTo ? 1 : 0)
                          : (uni[t] * (1.0 + std::exp(-diff)) < 1.0 ? 1 : 0);
        to[t] = side;
        if (wantLog) logP += side ? -log1pExp(-diff) : -log1pExp(diff);
      }
      pieces[(size_t)c * stride + stride - 1] = logP;
    }
  });
  double logP = 0.0;
  if (wantLog)
    for (int c = 0; c < nPieces; c++) logP += pieces[c * stride + stride - 1];
  sideStats(s, p, to, h, pieces);
  for (int k = 0; k < 2; k++) h.marginal[k] = logMarginal(s, cf, h.count[k], h.sum[k]);
  return logP;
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

}  // namespace

// The launch: every other unit on the side of the nearer of i and j, in
// the effect variances' metric; it depends on i, j and the units alone,
// so a merge's reverse split starts from the same launch. Each unit's side
// on the threads.
void launchSides(const SamplerState& s, const int* members, int m, int i, int j,
                 unsigned char* side) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const double* ev = s.effectVar.Store();
  parallelRanges(threadsFor(s.options.threads, 8.0 * m * q), m, kScanPiece,
                 [&](long long t0, long long t1, int) {
                   for (long long t = t0; t < t1; t++) {
                     const int u = members[t];
                     double toI = 0.0, toJ = 0.0;
                     for (int d = 0; d < q; d++) {
                       const double x0 = ue[(size_t)d * n + u];
                       const double di = x0 - ue[(size_t)d * n + i],
                                    dj = x0 - ue[(size_t)d * n + j];
                       toI += di * di / ev[d];
                       toJ += dj * dj / ev[d];
                     }
                     side[t] = toI < toJ ? 1 : 0;
                   }
                 });
}

namespace {
void splitMergeOnce(SamplerState& s, Closed& cf) {
  const int n = s.n, q = s.q, K = s.K;
  double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  // i: a unit of an occupied component drawn uniformly, so that small
  // clusters are proposed for merging as often as large ones; j: any other
  // unit. The pair's probability 1 / (occupied n_{z_i} (n - 1)) changes with
  // the move and enters the ratio.
  int empty = 0;
  for (int k = 0; k < K; k++)
    if (counts[k] == 0.0) empty++;
  const int occupied = K - empty;
  int pick = uniformIndex(occupied), a = 0;
  for (a = 0; a < K; a++)
    if (counts[a] > 0.0 && pick-- == 0) break;
  const int r = uniformIndex((int)counts[a]);
  const int i = nthUnit(s, [&](int u) { return (int)lab[u] - 1 == a; }, r);
  int j = uniformIndex(n - 1);
  if (j >= i) j++;
  const int c = (int)lab[j] - 1;
  const bool split = a == c;
  int e = (int)lab[i] - 1;
  if (split) {
    if (empty == 0) return;
    pick = uniformIndex(empty);
    for (e = 0; e < K; e++)
      if (counts[e] == 0.0 && pick-- == 0) break;
  }
  const int lo = c < e ? c : e, hi = c < e ? e : c;
  // The labels' prior with the pair apart as given by the counts, over the
  // pair together in c; for a split, `apart` is filled in after the scans.
  auto sticks = [&](double nc, double ne) {
    return c < e ? logSticks(s, cf, counts, lo, hi, nc, ne)
                 : logSticks(s, cf, counts, lo, hi, ne, nc);
  };
  const double stickTogether = sticks(counts[c] + counts[e], 0.0);

  // The other units of the one or two components, in unit order.
  int* members = s.members.data();
  unsigned char* side = s.side.data();
  const int m = selectUnits(
      s,
      [&](int u) {
        const int k = (int)lab[u] - 1;
        return u != i && u != j && (k == c || k == e);
      },
      members);
  Sides h = {{0.0, 0.0}, {s.sideSums.data(), s.sideSums.data() + q}, {0.0, 0.0}};
  for (int d = 0; d < 2 * q; d++) s.sideSums[d] = 0.0;
  move(s, h, j, 0, 1.0);
  move(s, h, i, 1, 1.0);
  double* x = s.sideSums.data() + 2 * q;
  double* whole = s.sideSums.data() + 3 * q;
  for (int t = 0; t < m; t++) {
    const int k = (int)lab[members[t]] - 1;
    move(s, h, members[t], k == e ? 1 : 0, 1.0);
  }
  for (int d = 0; d < q; d++) whole[d] = h.sum[0][d] + h.sum[1][d];
  const double total = h.count[0] + h.count[1];
  const double together = logMarginal(s, cf, total, whole);
  const double nOther = split ? 0.0 : h.count[1];  // units now in e
  // The uniform of the decision comes first: a merge whose ratio cannot reach
  // it whatever the reverse split's probability (at most 1) is rejected
  // before the scans, which is most merges of two large clusters.
  const double logU = std::log(Rf_runif(0.0, 1.0));
  if (!split) {
    const double apart = logMarginal(s, cf, h.count[0], h.sum[0]) +
                         logMarginal(s, cf, h.count[1], h.sum[1]) +
                         sticks(h.count[0], h.count[1]) - stickTogether;
    const double bound = together - apart - std::log((double)empty + 1.0) +
                         std::log(occupied * nOther / ((occupied - 1.0) * total));
    if (!(bound >= 0.0 || logU < bound)) {
#ifdef KORVELIN_SATELLITES
      satelliteProposal(0, std::min(h.count[0], h.count[1]), 0, 0.0, 0.0, 0.0);
#endif
      return;
    }
  }

  // The launch; then the sides' sums in member order.
  launchSides(s, members, m, i, j, side);
  for (int t = 0; t < m; t++) {
    const int u = members[t];
    move(s, h, u, (int)lab[u] - 1 == e ? 1 : 0, -1.0);
    move(s, h, u, side[t], 1.0);
  }
  for (int k = 0; k < 2; k++) h.marginal[k] = logMarginal(s, cf, h.count[k], h.sum[k]);
  double logProposal = 0.0;
  if (m >= kParallelScanUnits || alwaysParallel) {
    const Parallel p = {members, m, threadsFor(s.options.threads, 32.0 * m * (q + 1)), i, j};
    double* uni = s.uniforms.data();
    double* pieces = s.scanPieces.data();
    unsigned char* from = side;
    unsigned char* to = s.sideNext.data();
    for (int scan = 0; scan <= kScans; scan++) {
      const bool last = scan == kScans;
      // The merge's final scan walks to the current split: no uniforms.
      const int forcedTo = last && !split ? e : -1;
      const double lp = parallelScan(s, cf, p, h, from, to, uni, forcedTo, last, pieces);
      if (last) logProposal = lp;
      std::swap(from, to);
    }
    if (from != side) std::copy(from, from + m, side);
  } else {
    for (int scan = 0; scan < kScans; scan++)
      for (int t = 0; t < m; t++) scanUnit(s, cf, h, members[t], side[t], x, -1, false);
    // The split proposed, or for a merge the current split walked to, whose
    // probability the merge reverses.
    for (int t = 0; t < m; t++) {
      const int to = split ? -1 : ((int)lab[members[t]] - 1 == e ? 1 : 0);
      logProposal += scanUnit(s, cf, h, members[t], side[t], x, to, true);
    }
  }

  const double apart = h.marginal[0] + h.marginal[1] +
                       sticks(h.count[0], h.count[1]) - stickTogether;
  // The pair's probability after the move over before it.
  const double pair =
      split ? std::log(occupied * total / ((occupied + 1.0) * h.count[1]))
            : std::log(occupied * h.count[1] / ((occupied - 1.0) * total));
  const double logRatio =
      split ? apart - together + std::log((double)empty) - logProposal + pair
            : together - apart + logProposal - std::log((double)empty + 1.0) + pair;
#ifdef KORVELIN_SATELLITES
  satelliteProposal(split ? 1 : 0, split ? total : std::min(counts[c], counts[e]),
                    logRatio >= 0.0 || logU < logRatio ? 2 : 1,
                    split ? apart - together : together - apart,
                    split ? -logProposal : logProposal,
                    pair + (split ? std::log((double)empty) : -std::log((double)empty + 1.0)));
#endif
  if (!(logRatio >= 0.0 || logU < logRatio)) return;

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

// Set by the tests only: the parallel scans whatever the proposal's size.
void useParallelScans(bool on) { alwaysParallel = on; }

void splitMerge(SamplerState& s) {
  if (s.n < 2 || s.K < 2) return;
  countLabels(s);
  Closed cf = closedTerms(s);
  // The count terms hold for both attempts: the variances do not change.
  clearCounts(cf, s.n);
  for (int t = 0; t < kAttempts; t++) splitMergeOnce(s, cf);
}

// Splits off, or merges back, a component around a proposed location.
//
// The restricted scans above cannot reproduce a small cluster beside a
// large one: on 20,000 units in three clusters of thousands, merges of a
// cluster of 1 to 200 units into another are proposed tens of times per
// 1,000 iterations and their target ratios favour them by e^12 to e^400,
// but the probability that the reverse split's scans reach the current
// split is e^-700 to e^-4,300, so none is accepted, and such clusters live
// and die unit by unit through the label draws (bench/satellites.sh).
// Here the split of component c draws a location theta (around one of c's
// units) and a log weight ratio lr, and sends each unit of c to the empty
// component independently with the allocation's probability given theta,
// c's location and lr; a unit far from theta stays for certain, so only
// the units where the two overlap cost the reverse's probability anything.
// The merge of a into b draws theta from a's location's posterior and lr
// around the log of their sizes' ratio, and takes the units' probabilities
// of the current split under them; theta and lr are auxiliary draws of
// each direction, their densities in the ratio. The merge's partner is
// drawn in proportion to the marginal likelihood ratio of merging. Split or
// merge by a fair coin, so that the coin's probability cancels. It merges
// small clusters, but did not raise the number of clusters' ESS over four
// chains (bench/MIXING.md), so no sampler of korvelin() runs it by default.
namespace {
const int kSatelliteAttempts = 2;
const double kBandwidth = 1.0;  // theta around a unit, in effect sds
const double kRatioSd = 0.5;    // the merge's lr around the log size ratio

double logNormal(double x, double mean, double sd) {
  const double z = (x - mean) / sd;
  return -0.5 * z * z - std::log(sd) - 0.91893853320467274;
}

// Log density of the split's theta: the mean over the m members of
// N(theta; b_u, kBandwidth^2 D).
double logThetaSplit(const SamplerState& s, const int* members, int m, const double* theta) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const double* ev = s.effectVar.Store();
  double norm = 0.0;
  for (int d = 0; d < q; d++) norm -= 0.5 * std::log(2.0 * M_PI * kBandwidth * kBandwidth * ev[d]);
  double top = -INFINITY, acc = 0.0;
  for (int t = 0; t < m; t++) {
    const int u = members[t];
    double l = 0.0;
    for (int d = 0; d < q; d++) {
      const double z = theta[d] - ue[(size_t)d * n + u];
      l -= 0.5 * z * z / (kBandwidth * kBandwidth * ev[d]);
    }
    if (l > top) {
      acc = acc * std::exp(top - l) + 1.0;
      top = l;
    } else {
      acc += std::exp(l - top);
    }
  }
  return norm + top + std::log(acc) - std::log((double)m);
}

// A location's posterior given `count` effects of sum `sum`: mean and sd per
// dimension into mean, sd.
void locationPosterior(const SamplerState& s, double count, const double* sum, double* mean,
                       double* sd) {
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  for (int d = 0; d < s.q; d++) {
    const double v = 1.0 / (1.0 / bv[d] + count / ev[d]);
    mean[d] = v * (sum[d] / ev[d] + bm[d] / bv[d]);
    sd[d] = std::sqrt(v);
  }
}

// Unit u's log probability of its side (1: the split-off component) given
// theta, the whole component's location mu and lr.
double sideLogProb(const SamplerState& s, int u, const double* theta, const double* mu, double lr,
                   int side) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const double* ev = s.effectVar.Store();
  double x = lr;
  for (int d = 0; d < q; d++) {
    const double b = ue[(size_t)d * n + u];
    x += 0.5 * ((b - mu[d]) * (b - mu[d]) - (b - theta[d]) * (b - theta[d])) / ev[d];
  }
  return side ? -log1pExp(-x) : -log1pExp(x);
}

// The range of the split's lr, uniform: from a single unit's share of c's
// m units to about its whole.
void ratioRange(int m, double& low, double& high) {
  low = -std::log((double)m) - 1.0;
  high = 1.0;
}

// Log probability of drawing partner b for component a, in proportion to the
// marginal likelihood ratio of merging them, among the occupied components
// other than a; counts and sums (K x q, component-major) as given. With
// `draw`, draws the partner into *b instead.
double partnerLogProb(const SamplerState& s, const Closed& cf, const double* counts,
                      const double* sums, int a, int* b, bool draw, double* scratch) {
  const int K = s.K, q = s.q;
  double* joined = scratch;        // q
  double* score = scratch + q;     // K
  double top = -INFINITY;
  const double alone = logMarginal(s, cf, counts[a], sums + (size_t)a * q);
  for (int k = 0; k < K; k++) {
    score[k] = -INFINITY;
    if (k == a || counts[k] == 0.0) continue;
    for (int d = 0; d < q; d++) joined[d] = sums[(size_t)a * q + d] + sums[(size_t)k * q + d];
    score[k] = logMarginal(s, cf, counts[a] + counts[k], joined) - alone -
               logMarginal(s, cf, counts[k], sums + (size_t)k * q);
    if (score[k] > top) top = score[k];
  }
  if (top == -INFINITY) return -INFINITY;
  double total = 0.0;
  for (int k = 0; k < K; k++)
    if (score[k] > -INFINITY) total += std::exp(score[k] - top);
  if (draw) {
    double u = Rf_runif(0.0, 1.0) * total;
    // The first component whose running sum passes the draw; rounding
    // leaves the last.
    for (int k = 0; k < K; k++) {
      if (score[k] == -INFINITY) continue;
      *b = k;
      u -= std::exp(score[k] - top);
      if (u < 0.0) break;
    }
  }
  return score[*b] - top - std::log(total);
}

// Picks the `pick`-th component (0-based) that is occupied (or empty).
int nthComponent(const double* counts, int K, int pick, bool occupied) {
  for (int k = 0; k < K; k++)
    if ((counts[k] > 0.0) == occupied && pick-- == 0) return k;
  return -1;
}

void satelliteOnce(SamplerState& s, Closed& cf, double* sums, double* scratch) {
  const int n = s.n, q = s.q, K = s.K;
  double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  const double* ue = s.unitEffects.Store();
  double* theta = scratch;
  double* mu = scratch + q;
  double* sumS = scratch + 2 * q;
  double* sumRest = scratch + 3 * q;
  double* whole = scratch + 4 * q;
  double* sd = scratch + 5 * q;
  double* partnerScratch = scratch + 6 * q;
  int occupied = 0;
  for (int k = 0; k < K; k++)
    if (counts[k] > 0.0) occupied++;
  const int empty = K - occupied;
  int* members = s.members.data();
  unsigned char* side = s.side.data();
  const bool split = Rf_runif(0.0, 1.0) < 0.5;
  if (split) {
    if (empty == 0) return;
    const int c = nthComponent(counts, K, uniformIndex(occupied), true);
    const int e = nthComponent(counts, K, uniformIndex(empty), false);
    const int m = selectUnits(s, [&](int u) { return (int)lab[u] - 1 == c; }, members);
    if (m < 2) return;
    const int i = members[uniformIndex(m)];
    const double* ev = s.effectVar.Store();
    for (int d = 0; d < q; d++)
      theta[d] = Rf_rnorm(ue[(size_t)d * n + i], kBandwidth * std::sqrt(ev[d]));
    double low, high;
    ratioRange(m, low, high);
    const double lr = low + (high - low) * Rf_runif(0.0, 1.0);
    locationPosterior(s, m, sums + (size_t)c * q, mu, sd);
    double logP = 0.0, nS = 0.0;
    for (int d = 0; d < q; d++) sumS[d] = 0.0;
    for (int t = 0; t < m; t++) {
      const int u = members[t];
      const double l1 = sideLogProb(s, u, theta, mu, lr, 1);
      side[t] = std::log(Rf_runif(0.0, 1.0)) < l1 ? 1 : 0;
      logP += side[t] ? l1 : sideLogProb(s, u, theta, mu, lr, 0);
      if (side[t]) {
        nS += 1.0;
        for (int d = 0; d < q; d++) sumS[d] += ue[(size_t)d * n + u];
      }
    }
    if (nS == 0.0 || nS == m) return;
    for (int d = 0; d < q; d++) sumRest[d] = sums[(size_t)c * q + d] - sumS[d];
    const double rest = m - nS;
    const int lo = c < e ? c : e, hi = c < e ? e : c;
    auto sticks = [&](double nc, double ne) {
      return c < e ? logSticks(s, cf, counts, lo, hi, nc, ne)
                   : logSticks(s, cf, counts, lo, hi, ne, nc);
    };
    const double target = logMarginal(s, cf, nS, sumS) + logMarginal(s, cf, rest, sumRest) -
                          logMarginal(s, cf, m, sums + (size_t)c * q) + sticks(rest, nS) -
                          sticks(m, 0.0);
    const double forward = -std::log((double)occupied) - std::log((double)empty) +
                           logThetaSplit(s, members, m, theta) - std::log(high - low) + logP;
    // The merge back, in the split state: e's partner c among the others.
    const double keepC = counts[c];
    counts[c] = rest;
    counts[e] = nS;
    for (int d = 0; d < q; d++) {
      whole[d] = sums[(size_t)c * q + d];
      sums[(size_t)c * q + d] = sumRest[d];
      sums[(size_t)e * q + d] = sumS[d];
    }
    int b = c;
    const double partner = partnerLogProb(s, cf, counts, sums, e, &b, false, partnerScratch);
    locationPosterior(s, nS, sumS, mu, sd);
    double reverse = -std::log(occupied + 1.0) + partner +
                     logNormal(lr, std::log(nS / rest), kRatioSd);
    for (int d = 0; d < q; d++) reverse += logNormal(theta[d], mu[d], sd[d]);
    const double logRatio = target + reverse - forward;
    const double logU = std::log(Rf_runif(0.0, 1.0));
#ifdef KORVELIN_SATELLITES
    satelliteProposal(3, nS, logRatio >= 0.0 || logU < logRatio ? 2 : 1, target,
                      logP, partner);
#endif
    if (!(logRatio >= 0.0 || logU < logRatio)) {
      counts[c] = keepC;
      counts[e] = 0.0;
      for (int d = 0; d < q; d++) {
        sums[(size_t)c * q + d] = whole[d];
        sums[(size_t)e * q + d] = 0.0;
      }
      return;
    }
    for (int t = 0; t < m; t++)
      if (side[t]) lab[members[t]] = e + 1.0;
    drawLocation(s, c, rest, sumRest);
    drawLocation(s, e, nS, sumS);
  } else {
    if (occupied < 2) return;
    const int a = nthComponent(counts, K, uniformIndex(occupied), true);
    int b = -1;
    const double partner = partnerLogProb(s, cf, counts, sums, a, &b, true, partnerScratch);
    const double na = counts[a], nb = counts[b], m = na + nb;
    locationPosterior(s, na, sums + (size_t)a * q, mu, sd);
    double forward = -std::log((double)occupied) + partner;
    for (int d = 0; d < q; d++) {
      theta[d] = Rf_rnorm(mu[d], sd[d]);
      forward += logNormal(theta[d], mu[d], sd[d]);
    }
    const double lr = Rf_rnorm(std::log(na / nb), kRatioSd);
    forward += logNormal(lr, std::log(na / nb), kRatioSd);
    double low, high;
    ratioRange((int)m, low, high);
    if (lr < low || lr > high) return;
    for (int d = 0; d < q; d++) whole[d] = sums[(size_t)a * q + d] + sums[(size_t)b * q + d];
    locationPosterior(s, m, whole, mu, sd);
    const int mm = selectUnits(
        s,
        [&](int u) {
          const int k = (int)lab[u] - 1;
          return k == a || k == b;
        },
        members);
    double logP = 0.0;
    for (int t = 0; t < mm; t++) {
      const int u = members[t];
      logP += sideLogProb(s, u, theta, mu, lr, (int)lab[u] - 1 == a ? 1 : 0);
    }
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    auto sticks = [&](double nB, double nA) {
      return b < a ? logSticks(s, cf, counts, lo, hi, nB, nA)
                   : logSticks(s, cf, counts, lo, hi, nA, nB);
    };
    const double target = logMarginal(s, cf, m, whole) -
                          logMarginal(s, cf, na, sums + (size_t)a * q) -
                          logMarginal(s, cf, nb, sums + (size_t)b * q) + sticks(m, 0.0) -
                          sticks(nb, na);
    const double reverse = -std::log(occupied - 1.0) - std::log(empty + 1.0) +
                           logThetaSplit(s, members, mm, theta) - std::log(high - low) + logP;
    const double logRatio = target + reverse - forward;
    const double logU = std::log(Rf_runif(0.0, 1.0));
#ifdef KORVELIN_SATELLITES
    satelliteProposal(2, std::min(na, nb), logRatio >= 0.0 || logU < logRatio ? 2 : 1, target,
                      logP, partner);
#endif
    if (!(logRatio >= 0.0 || logU < logRatio)) return;
    for (int t = 0; t < mm; t++) lab[members[t]] = b + 1.0;
    counts[b] = m;
    counts[a] = 0.0;
    for (int d = 0; d < q; d++) {
      sums[(size_t)b * q + d] = whole[d];
      sums[(size_t)a * q + d] = 0.0;
      sumS[d] = 0.0;
    }
    drawLocation(s, b, m, whole);
    drawLocation(s, a, 0.0, sumS);
  }
}
}  // namespace

void satelliteMerge(SamplerState& s) {
  if (s.n < 2 || s.K < 2) return;
  countLabels(s);
  const int n = s.n, q = s.q, K = s.K;
  Closed cf = closedTerms(s);
  clearCounts(cf, n);
  double* sums = s.satelliteScratch.data();
  double* scratch = sums + (size_t)K * q;
  for (size_t t = 0; t < (size_t)K * q; t++) sums[t] = 0.0;
  const double* lab = s.labels.Store();
  const double* ue = s.unitEffects.Store();
  for (int u = 0; u < n; u++) {
    const int k = (int)lab[u] - 1;
    for (int d = 0; d < q; d++) sums[(size_t)k * q + d] += ue[(size_t)d * n + u];
  }
  for (int t = 0; t < kSatelliteAttempts; t++) satelliteOnce(s, cf, sums, scratch);
}
