// Allocation of every unit to a component, in the log domain.
//
// Products of raw densities underflow for a unit far from every location,
// which would then fall to component 1; log weights plus log densities,
// shifted by their maximum, give the same probabilities without that.
// Thread 0 draws the n uniforms in unit order while the other threads
// compute the units' weights; each unit's choice waits for its uniform.
#include "sampler/state.h"
#include "numeric/lanes.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// lp[k] = exp(lp[k] - top) for the K components, 0 where lp[k] - top lies
// below `floor` (>= -700), NaN where it is NaN: expLanes four at a time, the
// last few padded. Inlined into both the plain and the wider-lane code below,
// so that each compiles its own copy; the library's exp, one call at a time,
// takes twice as long.
static inline __attribute__((always_inline)) void expBody(double* lp, int K,
                                                          double top, double floor) {
  const lanes4 tv = {top, top, top, top};
  int k = 0;
  for (; k + 4 <= K; k += 4) {
    lanes4 e;
    expLanes(*reinterpret_cast<const lanes4u*>(lp + k) - tv, floor, e);
    *reinterpret_cast<lanes4u*>(lp + k) = e;
  }
  if (k < K) {
    lanes4 z = {0.0, 0.0, 0.0, 0.0}, e;
    for (int j = 0; k + j < K; j++) z[j] = lp[k + j] - top;
    expLanes(z, floor, e);
    for (int j = 0; k + j < K; j++) lp[k + j] = e[j];
  }
}

// The K weights of one unit, its q effects x0[0], x0[n], ..., into lp,
// shifted by their maximum; returns their sum.
static inline __attribute__((always_inline)) double weightsBody(
    const double* x0, int n, const double* loc, const double* half,
    const double* logW, double* lp, int q, int K, double negligible) {
  // Dimension by dimension over all components, so that the components
  // fill vector lanes; each distance still adds its dimensions in order.
  for (int k = 0; k < K; k++) lp[k] = 0.0;
  for (int d = 0; d < q; d++) {
    const double x = x0[(size_t)d * n], h = half[d];
    const double* c = loc + (size_t)d * K;
#pragma omp simd
    for (int k = 0; k < K; k++) {
      const double e = x - c[k];
      lp[k] += e * e * h;
    }
  }
#pragma omp simd
  for (int k = 0; k < K; k++) lp[k] = logW[k] - lp[k];
  // Four running maxima, so that the comparisons do not wait on each
  // other: the same maximum, NaN ignored as one comparison at a time
  // ignores it.
  double m[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  int k = 0;
  for (; k + 4 <= K; k += 4)
#pragma omp simd
    for (int j = 0; j < 4; j++) m[j] = lp[k + j] > m[j] ? lp[k + j] : m[j];
  for (; k < K; k++) m[0] = lp[k] > m[0] ? lp[k] : m[0];
  double maxLp = m[0];
  for (int j = 1; j < 4; j++) maxLp = m[j] > maxLp ? m[j] : maxLp;
  double sum = 0.0;
  if (maxLp == -INFINITY || std::isnan(maxLp)) {
    // No component has positive probability: the first one, as a sum of
    // zeros gives.
    for (int k = 0; k < K; k++) lp[k] = 0.0;
  } else {
    expBody(lp, K, maxLp, negligible);
    // The weights' sum as four interleaved sums: it differs from the
    // draw's running sum by rounding, which the draw's stop at the last
    // component absorbs.
    double s4[4] = {0.0, 0.0, 0.0, 0.0};
    int k = 0;
    for (; k + 4 <= K; k += 4)
#pragma omp simd
      for (int j = 0; j < 4; j++) s4[j] += lp[k + j];
    for (; k < K; k++) s4[0] += lp[k];
    sum = (s4[0] + s4[1]) + (s4[2] + s4[3]);
  }
  return sum;
}

// The same code for 2 and for 4 vector lanes.
static double weightsPlain(const double* x0, int n, const double* loc,
                           const double* half, const double* logW, double* lp, int q,
                           int K, double negligible) {
  return weightsBody(x0, n, loc, half, logW, lp, q, K, negligible);
}
static void expPlain(double* lp, int K, double top, double floor) {
  expBody(lp, K, top, floor);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE static double weightsWide(const double* x0, int n, const double* loc,
                                        const double* half, const double* logW,
                                        double* lp, int q, int K, double negligible) {
  return weightsBody(x0, n, loc, half, logW, lp, q, K, negligible);
}
KORVELIN_WIDE static void expWide(double* lp, int K, double top, double floor) {
  expBody(lp, K, top, floor);
}
#endif

typedef double (*WeightsFn)(const double*, int, const double*, const double*,
                            const double*, double*, int, int, double);
static WeightsFn weightsFn() {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return weightsWide;
#endif
  return weightsPlain;
}

void shiftedExp(double* lp, int K, double top, double floor) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return expWide(lp, K, top, floor);
#endif
  expPlain(lp, K, top, floor);
}

// Units a thread takes at once, and the uniforms thread 0 hands on at once.
static const int allocationPiece = 256;

// x -> L^-1 x for the q x m columns of `in` (dimension by dimension, m
// apart), L lower triangular row-major.
static void whitenColumns(const double* L, int q, const double* in, double* out,
                          long long m, long long j0, long long j1) {
  for (long long j = j0; j < j1; j++)
    for (int l = 0; l < q; l++) {
      double acc = in[(size_t)l * m + j];
      for (int k = 0; k < l; k++) acc -= L[l * q + k] * out[(size_t)k * m + j];
      out[(size_t)l * m + j] = acc / L[l * q + l];
    }
}

static void whiten(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  double* L = s.covScratch.data();
  for (int e = 0; e < q * q; e++) L[e] = s.effectCov[e];
  if (!choleskyLower(L, q)) throw ModelError("the effects' covariance is not positive definite");
  const double* ue = s.unitEffects.Store();
  double* we = s.whiteEffects.data();
  const int t = threadsFor(s.options.threads, (double)n * q * q);
  parallelRanges(t, n, 4096, [&](long long i0, long long i1, int) {
    whitenColumns(L, q, ue, we, n, i0, i1);
  });
  whitenColumns(L, q, s.componentLocations.Store(), s.whiteLocations.data(), K, 0, K);
}

void allocateUnits(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  const double* ue = s.unitEffects.Store();
  const double* loc = s.componentLocations.Store();
  const double* ev = s.effectVar.Store();
  const double* w = s.weights.Store();
  const double* grid = s.componentGrid.Store();
  double* lab = s.labels.Store();
  double* logW = s.logWeights.data();
  double* half = s.invVar2.data();
  if (n > 0 && K < 1) throw ModelError("sample: the grid is empty");

  // The log standard deviations are the same for every component and cancel
  // in the normalisation; only the scaled squared distances remain.
  for (int k = 0; k < K; k++) logW[k] = std::log(w[k]);
  for (int d = 0; d < q; d++) half[d] = 0.5 / ev[d];
  if (s.options.fullCovariance) {
    // With D = L L', (b - mu)' D^-1 (b - mu) is |L^-1 b - L^-1 mu|^2: the
    // effects and locations whitened once, the distances then cost what
    // they cost with a diagonal D.
    whiten(s);
    ue = s.whiteEffects.data();
    loc = s.whiteLocations.data();
    for (int d = 0; d < q; d++) half[d] = 0.5;
  }

  // A weight below 2^-54 / K of the largest one changes neither the sum of
  // the K weights nor any partial sum the draw compares with beyond
  // rounding: it counts as 0, and the exponentials need only cover
  // [-54 log 2 - log K, 0], within [-60, 0] for every int K.
  const double negligible = std::log(std::ldexp(1.0, -54)) - std::log((double)K);
  const WeightsFn weightsOf = weightsFn();
  const int t = threadsFor(s.options.threads, (double)n * K * (q + 4));
  double* lpAll = s.logProb.data();
  const int stride = s.logProbStride;
  double* u = s.uniforms.data();
  const int pieces = (n + allocationPiece - 1) / allocationPiece;
  int drawn = 0, nextPiece = 0;
  parallelTeam(t, [&](int me) {
    if (me == 0) {
      for (int i0 = 0; i0 < n; i0 += allocationPiece) {
        const int i1 = std::min(n, i0 + allocationPiece);
        for (int i = i0; i < i1; i++) u[i] = Rf_runif(0.0, 1.0);
        storeRelease(&drawn, i1);
      }
    }
    double* lp = lpAll + (size_t)me * stride;
    int seen = me == 0 ? n : 0, turns = 0;
    for (int c = claimNext(&nextPiece); c < pieces; c = claimNext(&nextPiece)) {
      const int i1 = std::min(n, (c + 1) * allocationPiece);
      for (int i = c * allocationPiece; i < i1; i++) {
        const double sum = weightsOf(ue + i, n, loc, half, logW, lp, q, K, negligible);
        while (seen <= i) {
          seen = loadAcquire(&drawn);
          if (seen <= i) waitTurn(turns);
        }
        lab[i] = sampleSummed(grid, lp, K, u[i], sum);
      }
    }
  });
}
