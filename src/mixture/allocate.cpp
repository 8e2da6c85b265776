// Allocation of every unit to a component, in the log domain.
//
// Products of raw densities underflow for a unit far from every location,
// which would then fall to component 1; log weights plus log densities,
// shifted by their maximum, give the same probabilities without that.
// The n uniforms are drawn first, in unit order, so that the distances,
// exponentials and choices can then run on any number of threads.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

typedef uint64_t __attribute__((may_alias)) aliasedBits;

// 2^(j/32) for j < 32 as a sum hi + lo of two doubles, lo below half an
// ulp of hi.
static const double expTableHi[32] = {
    1.0, 1.0218971486541166,
    1.0442737824274138, 1.0671404006768237,
    1.0905077326652577, 1.1143867425958924,
    1.1387886347566916, 1.1637248587775775,
    1.189207115002721, 1.215247359980469,
    1.241857812073484, 1.2690509571917332,
    1.2968395546510096, 1.3252366431597413,
    1.3542555469368927, 1.383909881963832,
    1.4142135623730951, 1.4451808069770467,
    1.4768261459394993, 1.5091644275934228,
    1.5422108254079407, 1.5759808451078865,
    1.6104903319492543, 1.645755478153965,
    1.681792830507429, 1.718619298122478,
    1.7562521603732995, 1.7947090750031072,
    1.8340080864093424, 1.8741676341103,
    1.9152065613971474, 1.9571441241754002,
};
static const double expTableLo[32] = {
    0.0, 5.109225028973444e-17,
    8.551889705537965e-17, -7.899853966841582e-17,
    -3.046782079812471e-17, 1.0410278456845571e-16,
    8.912812676025408e-17, 3.8292048369240935e-17,
    3.982015231465646e-17, -7.712630692681488e-17,
    4.658027591836937e-17, 2.667932131342186e-18,
    2.5382502794888315e-17, -2.8587312100388614e-17,
    7.70094837980299e-17, -6.770511658794786e-17,
    -9.667293313452913e-17, -3.0237581349939873e-17,
    -3.483994556892796e-17, -1.016455327754295e-16,
    7.949834809697621e-17, -1.0136916471278304e-17,
    2.4707192569797888e-17, -1.0125679913674773e-16,
    8.199010020581497e-17, -1.851380418263111e-17,
    2.960140695448873e-17, 1.8227458427912087e-17,
    3.283107224245627e-17, -6.122763413004143e-17,
    -1.0619946056195963e-16, 8.960767791036668e-17,
};

typedef uint64_t __attribute__((may_alias)) aliasedBits;

// lp[k] = exp(lp[k] - top) for the K components, 0 where lp[k] - top lies
// below `floor` (>= -60), NaN where it is NaN, as the library's exp gives.
// Within two ulps of the library's exp: z = (32 e + j) log 2 / 32 + r with
// j < 32 and |r| <= log 2 / 64, so e^z = 2^e (hi_j + lo_j) e^r; e^r - 1 to
// the 6th power of r (truncation below 2^-58), which 2^(j/32) multiplies
// and lo_j then corrects, so that its rounding counts for about 1/90 of an
// ulp. 2^e comes from the integer's bits. In blocks of 64, three loops that
// fill vector lanes; the library's exp, one call at a time, takes three
// times as long. Inlined into both the plain and the wider-lane code below,
// so that each compiles its own copy.
static inline __attribute__((always_inline)) void expBody(double* lp, int K,
                                                          double top, double floor) {
  const double invStep = 46.16624130844683;  // 32 / log 2
  // 1.5 * 2^52: adding it rounds to an integer, which then sits in the low
  // bits of the sum.
  const double magic = 6755399441055744.0;
  // log 2 / 32 in two parts, the first with trailing zeros that keep its
  // products with integers below 2^20 exact.
  const double stepHi = 6.93147180369123816490e-01 / 32.0;
  const double stepLo = 1.90821492927058770002e-10 / 32.0;
  uint64_t magicBits;
  std::memcpy(&magicBits, &magic, 8);
  // The integer plus 1023 * 32 is positive from the floor up: its low five
  // bits are j, the others e + 1023.
  const uint64_t offset = 1023 * 32;
  double z[64], t[64];
  int j[64];
  // t's bits in place (unsigned: a NaN's bits wrap instead of overflowing);
  // a copy to an integer array costs a block move of unknown length.
  aliasedBits* bits = reinterpret_cast<aliasedBits*>(t);
  for (int k0 = 0; k0 < K; k0 += 64) {
    const int m = std::min(64, K - k0);
    double* out = lp + k0;
#pragma omp simd
    for (int k = 0; k < m; k++) {
      z[k] = out[k] - top;
      const double zk = z[k] < floor ? floor : z[k];
      t[k] = zk * invStep + magic;
      const double n = t[k] - magic;
      const double r = (zk - n * stepHi) - n * stepLo;
      // e^r - 1 by Estrin's scheme: three levels of products instead of six
      // dependent ones.
      const double r2 = r * r, r4 = r2 * r2;
      const double a0 = 0.5 + r * (1.0 / 6.0), a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
      out[k] = r + r2 * ((a0 + r2 * a1) + r4 * (1.0 / 720.0));
    }
#pragma omp simd
    for (int k = 0; k < m; k++) {
      const uint64_t i = bits[k] - magicBits + offset;
      j[k] = (int)(i & 31);
      bits[k] = (i >> 5) << 52;
    }
#pragma omp simd
    for (int k = 0; k < m; k++) {
      const double hi = expTableHi[j[k]];
      const double v = hi + (hi * out[k] + expTableLo[j[k]]);
      out[k] = z[k] < floor ? 0.0 : v * t[k];
    }
  }
}

// The label of one unit, its q effects x0[0], x0[n], ... and uniform u; lp
// is scratch of K.
static inline __attribute__((always_inline)) double labelBody(
    const double* x0, int n, const double* loc, const double* half,
    const double* logW, const double* grid, double* lp, int q, int K, double u,
    double negligible) {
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
      for (int j = 0; j < 4; j++) s4[j] += lp[k + j];
    for (; k < K; k++) s4[0] += lp[k];
    sum = (s4[0] + s4[1]) + (s4[2] + s4[3]);
  }
  return sampleSummed(grid, lp, K, u, sum);
}

// The same code compiled for 2 and for 4 vector lanes, chosen by what the
// processor runs: no term is fused or reordered, so both give the same bits.
static double labelPlain(const double* x0, int n, const double* loc,
                         const double* half, const double* logW, const double* grid,
                         double* lp, int q, int K, double u, double negligible) {
  return labelBody(x0, n, loc, half, logW, grid, lp, q, K, u, negligible);
}
static void expPlain(double* lp, int K, double top, double floor) {
  expBody(lp, K, top, floor);
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVELIN_WIDE_LANES 1
__attribute__((target("avx2"))) static double labelWide(
    const double* x0, int n, const double* loc, const double* half,
    const double* logW, const double* grid, double* lp, int q, int K, double u,
    double negligible) {
  return labelBody(x0, n, loc, half, logW, grid, lp, q, K, u, negligible);
}
__attribute__((target("avx2"))) static void expWide(double* lp, int K, double top,
                                                    double floor) {
  expBody(lp, K, top, floor);
}
static bool wideLanes() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}
#endif

typedef double (*LabelFn)(const double*, int, const double*, const double*,
                          const double*, const double*, double*, int, int, double,
                          double);
static LabelFn labelFn() {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return labelWide;
#endif
  return labelPlain;
}

void shiftedExp(double* lp, int K, double top, double floor) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return expWide(lp, K, top, floor);
#endif
  expPlain(lp, K, top, floor);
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

  double* u = s.uniforms.data();
  for (int i = 0; i < n; i++) u[i] = Rf_runif(0.0, 1.0);

  // A weight below 2^-54 / K of the largest one changes neither the sum of
  // the K weights nor any partial sum the draw compares with beyond
  // rounding: it counts as 0, and the exponentials need only cover
  // [-54 log 2 - log K, 0], within [-60, 0] for every int K.
  const double negligible = std::log(std::ldexp(1.0, -54)) - std::log((double)K);
  const LabelFn labelOf = labelFn();
  const int t = threadsFor(s.options.threads, (double)n * K * (q + 4));
  double* lpAll = s.logProb.data();
  const int stride = s.logProbStride;
  parallelRanges(t, n, 256, [&](long long i0, long long i1, int me) {
    double* lp = lpAll + (size_t)me * stride;
    for (long long i = i0; i < i1; i++) {
      lab[i] = labelOf(ue + i, n, loc, half, logW, grid, lp, q, K, u[i], negligible);
    }
  });
}
