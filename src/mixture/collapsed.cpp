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
//
// Most units keep their label, and between two moves every unit of one
// component sees the same counts of the others: the prior probabilities are
// kept per current component until a unit moves, and each component's
// predictive, with and without one member, until one of its units moves.
//
// On large data (kRangedUnits units or more) one scan is most of an
// iteration and cannot be split over threads as it is: on 200,000 units in
// 20 occupied components about 160,000 labels change per scan, each change
// altering what the next unit sees. There each unit's label is drawn within
// a range of neighbouring components, the ranges drawn afresh every scan,
// and the ranges run in parallel (scanRange says why that is exact).
#include "sampler/state.h"
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
struct Views {
  double* sums;                                   // K x q
  double *locPrec, *predPrec, *predMean;          // q x K, dimension by dimension
  double* predConst;                              // K
  double *tmpP, *tmpPrec;                         // q each
  double *lessPrec, *lessPred, *lessConst;        // one member fewer
  double *prob, *prior, *priorTail;               // K, K x K or K, K
  int* priorLast;                                 // K
  int* stamp;                                     // K
};

// Per dimension: the location's posterior precision p, and the predictive's
// inverse variance; returns sum_d -log(variance_d) / 2.
double predictiveTerms(const SamplerState& s, double count, double* p, double* prec) {
  const double* ev = s.effectVar.Store();
  const double* bv = s.baseVar.Store();
  double t = 0.0;
  for (int d = 0; d < s.q; d++) {
    p[d] = 1.0 / bv[d] + count / ev[d];
    const double v = ev[d] + 1.0 / p[d];
    prec[d] = 1.0 / v;
    t -= 0.5 * std::log(v);
  }
  return t;
}

// Component k's predictive, laid out dimension by dimension so that one
// unit's log predictives fill vector lanes.
// K is the stride of the dimension-by-dimension arrays.
void refresh(const SamplerState& s, const double* counts, Views& v, int k, int K,
             double* tmpP, double* tmpPrec, double* lessScratch) {
  const int q = s.q;
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  if (counts[k] == 0.0)
    for (int d = 0; d < q; d++) v.sums[k * q + d] = 0.0;  // no rounding left over
  v.predConst[k] = predictiveTerms(s, counts[k], tmpP, tmpPrec);
  for (int d = 0; d < q; d++) {
    v.locPrec[d * K + k] = tmpP[d];
    v.predPrec[d * K + k] = tmpPrec[d];
    v.predMean[d * K + k] = (bm[d] / bv[d] + v.sums[k * q + d] / ev[d]) / tmpP[d];
  }
  // The location precision with one member fewer is formed where it is
  // needed: lessScratch only takes it here.
  v.lessConst[k] = counts[k] >= 1.0
                       ? predictiveTerms(s, counts[k] - 1.0, lessScratch, v.lessPred + k * q)
                       : 0.0;
}
void refresh(const SamplerState& s, const double* counts, Views& v, int k) {
  refresh(s, counts, v, k, s.K, v.tmpP, v.tmpPrec, v.lessPrec);
}

// Log density of x under a normal with independent dimensions.
inline double logNormal(const double* x, const double* mean, const double* prec,
                        double constant, int q) {
  double t = constant;
  for (int d = 0; d < q; d++) {
    const double e = x[d] - mean[d];
    t -= 0.5 * e * e * prec[d];
  }
  return t;
}

// The prior probabilities of components 0..last for a unit of component a,
// given the others' counts, into out; returns the stick left after `last`,
// the last component with other units (the mass of the empty tail).
double priorFor(const SamplerState& s, const double* counts, int a, double* out, int* lastOut) {
  const int n = s.n, K = s.K;
  const double alpha = s.alpha;
  int last = K - 1;
  while (last > 0 && counts[last] - (last == a ? 1.0 : 0.0) == 0.0) last--;
  double rest = n - 1.0, stick = 1.0;
  for (int k = 0; k <= last; k++) {
    const double nk = counts[k] - (k == a ? 1.0 : 0.0);
    rest -= nk;  // m_k, the other units after k
    if (k < K - 1) {
      const double inv = 1.0 / (1.0 + alpha + nk + rest);
      out[k] = stick * (1.0 + nk) * inv;
      stick *= (alpha + rest) * inv;
    } else {
      out[k] = stick;
      stick = 0.0;
    }
  }
  *lastOut = last;
  return stick;
}
}  // namespace

// Set by the tests only, so that they run the priors formed for every unit
// with a small K too.
static bool perUnitPriors = false;
void usePerUnitPriors(bool on) { perUnitPriors = on; }

// Set by the tests and benchmarks only: the scan within `ranges` ranges
// (kRanges when 1) whatever the number of units; 0 for the usual choice.
static int alwaysRanged = 0;
void useRangedScan(int ranges) { alwaysRanged = ranges; }

// Set by the tests only: the ranged scan's table of predictive terms in
// `slots` slots (rounded up to a power of two, at most kCountSlots), or none
// for 0, every term then formed afresh as the plain scan forms it.
static int countSlots = kCountSlots;
void useCountSlots(int slots) {
  int m = 1;
  while (m < slots && m < kCountSlots) m *= 2;
  countSlots = slots <= 0 ? 0 : m;
}

namespace {
// A range's predictive terms by count (predictiveTerms depends on nothing
// else within a scan): a direct-mapped table of kCountSlots entries, each
// its count (the tag; -1 when empty), the constant, p and the inverse
// variances (2 q + 2). A move changes two counts by one, so the counts a
// scan asks for next are mostly ones it has seen; the logarithms are then
// formed once per count instead of four times per move.
double* countTerms(const SamplerState& s, double* table, double count) {
  const int q = s.q;
  double* e = table + (size_t)((int)count & (countSlots - 1)) * (2 * q + 2);
  if (e[0] != count) {
    e[0] = count;
    e[1] = predictiveTerms(s, count, e + 2, e + 2 + q);
  }
  return e;
}

// refresh for a range, its terms from the table and baseCanon = baseMean /
// baseVar: the same numbers.
void refreshRanged(const SamplerState& s, const double* counts, Views& v, int k, int W,
                   double* table, const double* baseCanon) {
  const int q = s.q;
  const double* ev = s.effectVar.Store();
  if (counts[k] == 0.0)
    for (int d = 0; d < q; d++) v.sums[k * q + d] = 0.0;  // no rounding left over
  const double* e = countTerms(s, table, counts[k]);
  v.predConst[k] = e[1];
  for (int d = 0; d < q; d++) {
    v.locPrec[d * W + k] = e[2 + d];
    v.predPrec[d * W + k] = e[2 + q + d];
    v.predMean[d * W + k] = (baseCanon[d] + v.sums[k * q + d] / ev[d]) / e[2 + d];
  }
  if (counts[k] >= 1.0) {
    const double* less = countTerms(s, table, counts[k] - 1.0);
    v.lessConst[k] = less[1];
    for (int d = 0; d < q; d++) v.lessPred[k * q + d] = less[2 + q + d];
  } else {
    v.lessConst[k] = 0.0;
  }
}

// What every unit of a ranged scan reads and no range writes.
struct Shared {
  const double *ue, *bm, *ev, *baseCanon, *invEffect, *emptyPrec;
  double emptyConst, alpha;
};

// The scan over the units of range g, components l0 .. l1, in unit order.
//
// The labels' prior with the fractions integrated out is a product over
// components of terms in n_k and m_k, the units after k. A unit that moves
// within [l0, l1] changes n_k and m_k there only, so given every unit's
// range the labels of one range are independent of the others' with
// conditionals that read only the range's counts and its fixed total and
// units after it: the ranges' scans are exact Gibbs updates that commute,
// and they run at once. The prior below is the full one over [l0, l1] less
// the sticks of the components before l0, a factor common to all of them.
// The range works on its own copy of its components' counts, sums and
// predictives, component l0 + j at j, and writes its labels in its part of
// rangedLabels: threads would otherwise share the cache lines of the
// arrays over all components and units that each move writes.
void scanRange(SamplerState& s, double* allSums, const Shared& c, int g, double* scratch,
               const int* drawn) {
  const int n = s.n, q = s.q, K = s.K;
  const int* first = s.rangedIndex.data();
  const int* offset = first + K + 1;
  const int* units = s.members.data();
  int* newLab = s.rangedLabels.data();
  const double* total = s.rangedTotals.data();
  const double* after = total + K + 1;
  const double* uni = s.uniforms.data();
  const double* lab = s.labels.Store();
  const double* allCounts = s.componentCounts.Store();
  const int l0 = first[g], W = first[g + 1] - l0;
  double* x = scratch;
  double* ownMean = x + q;
  double* tmpP = ownMean + q;
  double* tmpPrec = tmpP + q;
  double* less = tmpPrec + q;
  double* counts = less + q;
  double* prior = counts + W;
  Views v;
  v.sums = prior + W;
  v.locPrec = v.sums + W * q;
  v.predPrec = v.locPrec + W * q;
  v.predMean = v.predPrec + W * q;
  v.lessPred = v.predMean + W * q;
  v.predConst = v.lessPred + W * q;
  v.lessConst = v.predConst + W;
  v.prob = v.lessConst + W;
  double* table = v.prob + W;
  for (int e = 0; e < kCountSlots; e++) table[(size_t)e * (2 * q + 2)] = -1.0;
  double* prob = v.prob;
  double* sums = v.sums;
  // The sums over each component's units in unit order, as sumMembers forms
  // them.
  for (int j = 0; j < W * q; j++) sums[j] = 0.0;
  for (int t = offset[g]; t < offset[g + 1]; t++) {
    const int i = units[t];
    const int j = (int)lab[i] - 1 - l0;
    for (int d = 0; d < q; d++) sums[j * q + d] += c.ue[(size_t)d * n + i];
  }
  // Without the table (a test's choice), the terms as the plain scan forms
  // them.
  auto refreshOne = [&](int k) {
    if (countSlots > 0)
      refreshRanged(s, counts, v, k, W, table, c.baseCanon);
    else
      refresh(s, counts, v, k, W, tmpP, tmpPrec, less);
  };
  for (int j = 0; j < W; j++) {
    counts[j] = allCounts[l0 + j];
    refreshOne(j);
  }
  // The last component has no fraction of its own.
  const int lastJ = l0 + W == K ? W - 1 : W;
  int seen = 0, turns = 0;
  for (int t = offset[g]; t < offset[g + 1]; t++) {
    const int i = units[t];
    // R's thread may still be drawing the uniforms.
    while (seen <= i) {
      seen = loadAcquire(drawn);
      if (seen <= i) waitTurn(turns);
    }
    for (int d = 0; d < q; d++) x[d] = c.ue[(size_t)d * n + i];
    const int a = (int)lab[i] - 1 - l0;
    double rest = total[g] - 1.0 + after[g], stick = 1.0;
    for (int j = 0; j < W; j++) {
      const double nk = counts[j] - (j == a ? 1.0 : 0.0);
      rest -= nk;
      if (j < lastJ) {
        const double inv = 1.0 / (1.0 + c.alpha + nk + rest);
        prior[j] = stick * (1.0 + nk) * inv;
        stick *= (c.alpha + rest) * inv;
      } else {
        prior[j] = stick;
      }
    }
    for (int j = 0; j < W; j++) prob[j] = v.predConst[j];
    for (int d = 0; d < q; d++) {
      const double xd = x[d];
      const double* mu = v.predMean + d * W;
      const double* pr = v.predPrec + d * W;
      for (int j = 0; j < W; j++) {
        const double e = xd - mu[j];
        prob[j] -= 0.5 * e * e * pr[j];
      }
    }
    if (counts[a] > 1.0) {
      for (int d = 0; d < q; d++)
        ownMean[d] = (c.baseCanon[d] + (sums[a * q + d] - x[d]) / c.ev[d]) /
                     (v.locPrec[d * W + a] - c.invEffect[d]);
      prob[a] = logNormal(x, ownMean, v.lessPred + a * q, v.lessConst[a], q);
    } else {
      prob[a] = logNormal(x, c.bm, c.emptyPrec, c.emptyConst, q);
    }
    double top = prob[0];
    for (int j = 1; j < W; j++) top = prob[j] > top ? prob[j] : top;
    // The range's exponentials at once in vector lanes, within two ulps of
    // the library's one at a time: a label differs only where its uniform
    // falls within rounding of a boundary between two components.
    shiftedExp(prob, W, top, -80.0);
    double sum = 0.0;
    for (int j = 0; j < W; j++) {
      prob[j] *= prior[j];
      sum += prob[j];
    }
    const double u = uni[i] * sum;
    int b = 0;
    double run = prob[0];
    while (b < W - 1 && !(u < run)) run += prob[++b];
    newLab[t] = l0 + b;
    if (b == a) continue;
    counts[a] -= 1.0;
    counts[b] += 1.0;
    for (int d = 0; d < q; d++) {
      sums[a * q + d] -= x[d];
      sums[b * q + d] += x[d];
    }
    refreshOne(a);
    refreshOne(b);
  }
  // Back into the arrays over all components, which the next steps read.
  double* outCounts = s.componentCounts.Store();
  for (int j = 0; j < W; j++) {
    const int k = l0 + j;
    outCounts[k] = counts[j];
    for (int d = 0; d < q; d++) allSums[k * q + d] = sums[j * q + d];
  }
}

#ifdef KORVELIN_STEP_TIMES
// The largest range's share of the units, per scan, for the step timers.
double shareSum = 0.0, shareMax = 0.0;
int shareScans = 0;
void noteRangeShare(const double* total, int nR, int n) {
  double top = 0.0;
  for (int g = 0; g < nR; g++) top = std::max(top, total[g]);
  shareSum += top / n;
  shareMax = std::max(shareMax, top / n);
  shareScans++;
}
#endif

// The ranges of this scan: [0, r), [r, r + w), ... with r drawn uniformly
// from 1 .. w, so that any two neighbouring components share a range with
// probability 1 - 1 / w; the units sorted by range in unit order; then a
// uniform per unit in unit order, drawn by R's thread as the ranges run.
void scanRanges(SamplerState& s, double* allSums, const Shared& c) {
  const int n = s.n, K = s.K, q = s.q;
  const int ranges = alwaysRanged > 1 ? alwaysRanged : kRanges;
  const int w = std::max(2, (K + ranges - 1) / ranges);
  const int r = 1 + uniformIndex(w);
  int* first = s.rangedIndex.data();
  int* offset = first + K + 1;
  int* fill = offset + K + 1;
  int* rangeAt = fill + K + 1;
  double* total = s.rangedTotals.data();
  double* after = total + K + 1;
  int nR = 0;
  for (int k = 0; k < K; k = k == 0 ? r : k + w) first[nR++] = k;
  first[nR] = K;
  for (int g = 0; g < nR; g++)
    for (int k = first[g]; k < first[g + 1]; k++) rangeAt[k] = g;
  const double* lab = s.labels.Store();
  const double* counts = s.componentCounts.Store();
  for (int g = 0; g < nR; g++) {
    total[g] = 0.0;
    for (int k = first[g]; k < first[g + 1]; k++) total[g] += counts[k];
  }
  after[nR - 1] = 0.0;
  for (int g = nR - 1; g > 0; g--) after[g - 1] = after[g] + total[g];
  offset[0] = 0;
  for (int g = 0; g < nR; g++) offset[g + 1] = offset[g] + (int)total[g];
#ifdef KORVELIN_STEP_TIMES
  noteRangeShare(total, nR, n);
#endif
  // The units sorted by range, in unit order within each; on several
  // threads per piece of kRangedPiece units its count in each range, then
  // each piece's units from the place the pieces before it leave.
  int* units = s.members.data();
  int* pieceAt = s.rangedPieces.data();
  const int pieces = (n + kRangedPiece - 1) / kRangedPiece;
  const int sortThreads = threadsFor(s.options.threads, 4.0 * n);
  const size_t stride = rangedPieceStride(K);
  auto rangeOf = [&](int i) { return rangeAt[(int)lab[i] - 1]; };
  if (sortThreads <= 1) {
    for (int g = 0; g < nR; g++) fill[g] = offset[g];
    for (int i = 0; i < n; i++) units[fill[rangeOf(i)]++] = i;
  } else {
    parallelRanges(sortThreads, pieces, 1, [&](long long c0, long long c1, int) {
      for (long long c = c0; c < c1; c++) {
        int* at = pieceAt + (size_t)c * stride;
        for (int g = 0; g < nR; g++) at[g] = 0;
        const int i1 = std::min(n, (int)(c + 1) * kRangedPiece);
        for (int i = (int)c * kRangedPiece; i < i1; i++) at[rangeOf(i)]++;
      }
    });
    for (int g = 0; g < nR; g++) {
      int place = offset[g];
      for (int c = 0; c < pieces; c++) {
        int* at = pieceAt + (size_t)c * stride + g;
        const int m = *at;
        *at = place;
        place += m;
      }
    }
    parallelRanges(sortThreads, pieces, 1, [&](long long c0, long long c1, int) {
      for (long long c = c0; c < c1; c++) {
        int* at = pieceAt + (size_t)c * stride;
        const int i1 = std::min(n, (int)(c + 1) * kRangedPiece);
        for (int i = (int)c * kRangedPiece; i < i1; i++) units[at[rangeOf(i)]++] = i;
      }
    });
  }
  // The largest ranges first, so that the threads finish together; fill
  // now holds the order.
  for (int g = 0; g < nR; g++) {
    int at = g;
    while (at > 0 && total[fill[at - 1]] < total[g]) {
      fill[at] = fill[at - 1];
      at--;
    }
    fill[at] = g;
  }
  // R's thread draws a uniform per unit in unit order while the others
  // scan, then scans as well.
  const int threads = threadsFor(s.options.threads, (double)n * w * (q + 2));
  double* scratch = s.rangedScratch.data();
  double* uni = s.uniforms.data();
  int drawn = 0, next = 0, nextWrite = 0;
  // A kept draw's unit effects go to the result on the threads left
  // without a range, their misses hidden behind the largest range's scan;
  // one thread leaves them to recordDraw, as it would have nothing to hide
  // them behind.
  const int keepRow = threads > 1 ? s.effectsEarlyRow : 0;
  const long long qn = (long long)q * n, writePiece = 8192;
  const int writes = keepRow > 0 ? (int)((qn + writePiece - 1) / writePiece) : 0;
  parallelTeam(threads, [&](int me) {
    if (me == 0) {
      for (int i0 = 0; i0 < n; i0 += 4096) {
        const int i1 = std::min(n, i0 + 4096);
        for (int i = i0; i < i1; i++) uni[i] = Rf_runif(0.0, 1.0);
        storeRelease(&drawn, i1);
      }
    }
    for (int g = claimNext(&next); g < nR; g = claimNext(&next))
      scanRange(s, allSums, c, fill[g], scratch + (size_t)me * rangedStride(q, K), &drawn);
    for (int p = claimNext(&nextWrite); p < writes; p = claimNext(&nextWrite))
      recordEffects(s, keepRow, p * writePiece, std::min(qn, (p + 1) * writePiece));
  });
  if (writes > 0) s.effectsWrittenRow = keepRow;
  double* out = s.labels.Store();
  const int* drawnLabels = s.rangedLabels.data();
  parallelRanges(sortThreads, n, kRangedPiece, [&](long long t0, long long t1, int) {
    for (long long t = t0; t < t1; t++) out[units[t]] = drawnLabels[t] + 1.0;
  });
}
}  // namespace

#ifdef KORVELIN_STEP_TIMES
void printRangeShares() {
  if (shareScans > 0)
    Rprintf("ranged scans %d, largest range's share of the units: mean %.3f, max %.3f\n",
            shareScans, shareSum / shareScans, shareMax);
  shareSum = shareMax = 0.0;
  shareScans = 0;
}
#endif

void collapsedLabels(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  if (n < 1 || K < 2) return;
  countLabels(s);
  const double* ue = s.unitEffects.Store();
  const double alpha = s.alpha;
  double* lab = s.labels.Store();
  double* counts = s.componentCounts.Store();
  double* c = s.collapsedScratch.data();
  int* ic = s.collapsedIndex.data();
  const bool keep = K <= kCollapsedKeptPriors && !perUnitPriors;
  Views v;
  v.sums = s.sums.data();
  v.locPrec = c;
  v.predPrec = v.locPrec + K * q;
  v.predMean = v.predPrec + K * q;
  v.predConst = v.predMean + K * q;
  v.lessPrec = v.predConst + K;
  v.lessPred = v.lessPrec + q;
  v.lessConst = v.lessPred + K * q;
  v.prob = v.lessConst + K;
  v.priorTail = v.prob + K;
  v.tmpP = v.priorTail + K;
  v.tmpPrec = v.tmpP + q;
  double* x = v.tmpPrec + q;       // the unit's effects
  double* ownMean = x + q;         // its component's predictive mean without it
  double* baseCanon = ownMean + q;  // baseMean / baseVar
  double* invEffect = baseCanon + q;
  v.prior = invEffect + q;         // K x K when kept, else K
  v.priorLast = ic;
  v.stamp = ic + K;
  double* emptyP = s.closedScratch.data();  // q
  double* emptyPrec = emptyP + q;           // q
  const double* ev = s.effectVar.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();

  double* sums = v.sums;
  if (n >= kRangedUnits || alwaysRanged > 0) {
    for (int d = 0; d < q; d++) {
      baseCanon[d] = bm[d] / bv[d];
      invEffect[d] = 1.0 / ev[d];
    }
    const double emptyConst = predictiveTerms(s, 0.0, emptyP, emptyPrec);
    const Shared shared = {ue, bm, ev, baseCanon, invEffect, emptyPrec, emptyConst, alpha};
    scanRanges(s, sums, shared);
    return;
  }
  sumMembers(s, sums);
  for (int k = 0; k < K; k++) {
    refresh(s, counts, v, k);
    v.stamp[k] = -1;
  }
  const double emptyConst = predictiveTerms(s, 0.0, emptyP, emptyPrec);
  for (int d = 0; d < q; d++) {
    baseCanon[d] = bm[d] / bv[d];
    invEffect[d] = 1.0 / ev[d];
  }
  int version = 0;

  for (int i = 0; i < n; i++) {
    for (int d = 0; d < q; d++) x[d] = ue[(size_t)d * n + i];
    const int a = (int)lab[i] - 1;
    const double* prior;
    int last;
    double tailStick;
    if (keep) {
      double* row = v.prior + (size_t)a * K;
      if (v.stamp[a] != version) {
        v.priorTail[a] = priorFor(s, counts, a, row, &v.priorLast[a]);
        v.stamp[a] = version;
      }
      prior = row;
      last = v.priorLast[a];
      tailStick = v.priorTail[a];
    } else {
      tailStick = priorFor(s, counts, a, v.prior, &last);
      prior = v.prior;
    }

    // Log predictives: unit i's own component without it, the others as
    // they are, every empty one the base distribution's.
    const double lpE = logNormal(x, bm, emptyPrec, emptyConst, q);
    double* prob = v.prob;
    const int m = last + 1;
    for (int k = 0; k < m; k++) prob[k] = v.predConst[k];
    for (int d = 0; d < q; d++) {
      const double xd = x[d];
      const double* mu = v.predMean + d * K;
      const double* pr = v.predPrec + d * K;
#pragma omp simd
      for (int k = 0; k < m; k++) {
        const double e = xd - mu[k];
        prob[k] -= 0.5 * e * e * pr[k];
      }
    }
    if (a < m) {
      if (counts[a] > 1.0) {
        // Its own component without it.
        for (int d = 0; d < q; d++)
          ownMean[d] = (baseCanon[d] + (sums[a * q + d] - x[d]) / ev[d]) /
                       (v.locPrec[d * K + a] - invEffect[d]);
        prob[a] = logNormal(x, ownMean, v.lessPred + a * q, v.lessConst[a], q);
      } else {
        prob[a] = lpE;
      }
    }
    double top = lpE;
    for (int k = 0; k < m; k++) top = prob[k] > top ? prob[k] : top;
    // A likelihood below e^-80 of the largest stays below rounding unless
    // the prior odds exceed 10^18; most units sit far from all but a few
    // components, so one exponential at a time beats all of them in vector
    // lanes.
    const double likeE = lpE - top < -80.0 ? 0.0 : std::exp(lpE - top);
    // Every empty component before `last` has the same predictive, to the
    // bit (refresh forms it from zero sums), so one exponential serves them.
    double total = 0.0, emptyLike = -1.0;
    for (int k = 0; k <= last; k++) {
      const double z = prob[k] - top;
      double like;
      if (counts[k] == 0.0) {
        if (emptyLike < 0.0) emptyLike = z < -80.0 ? 0.0 : std::exp(z);
        like = emptyLike;
      } else {
        like = z < -80.0 ? 0.0 : std::exp(z);
      }
      prob[k] = prior[k] * like;
      total += prob[k];
    }
    const double tail = tailStick * likeE;
    const double u = Rf_runif(0.0, 1.0) * (total + tail);
    int b = 0;
    double run = prob[0];
    while (b < last && !(u < run)) run += prob[++b];
    if (!(u < run) && last < K - 1) {
      // Into the empty tail: component last + 1 + j has mass
      // stick (alpha / (1 + alpha))^j / (1 + alpha), the last one the rest.
      const double ratio = alpha / (1.0 + alpha);
      b = last + 1;
      double piece = tailStick * likeE / (1.0 + alpha);
      run += piece;
      while (b < K - 1 && !(u < run)) {
        piece *= ratio;
        run += piece;
        b++;
      }
    }
    if (b == a) continue;
    lab[i] = b + 1.0;
    counts[a] -= 1.0;
    counts[b] += 1.0;
    for (int d = 0; d < q; d++) {
      sums[a * q + d] -= x[d];
      sums[b * q + d] += x[d];
    }
    refresh(s, counts, v, a);
    refresh(s, counts, v, b);
    version++;
  }
}
