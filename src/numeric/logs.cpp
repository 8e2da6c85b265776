// Logarithms of whole arrays in vector lanes, for the criteria's loops over the draws.
//
// The library's log, one call at a time, was a third of the PSIS smoothing's
// time. Here x = 2^k m with m in [sqrt(2)/2, sqrt(2)), f = m - 1 and
// s = f / (2 + f), and log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)) with
// fdlibm's polynomial R (error below 2^-58); every step is plain arithmetic
// on the bits, so the loops fill vector lanes. Values that are not positive
// normal numbers (0, subnormals, negative, infinite, NaN) go to the
// library's log afterwards. Within an ulp or so of the library's values, and
// the same bits on every thread.
#include "numeric/numeric.h"
#include "numeric/lanes.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

typedef uint64_t __attribute__((may_alias)) aliasedBits;

// P: log1p of x, by way of u = 1 + x (kept in `u`) and the part of x that
// 1 + x rounded away, over u.
// With `scaled`, of a x[i] rather than x[i].
template <bool P, bool scaled = false>
inline __attribute__((always_inline)) void logBody(const double* x, double* u, double* out, int n,
                                                   double a = 1.0) {
  const double ln2hi = 6.93147180369123816490e-01, ln2lo = 1.90821492927058770002e-10;
  const double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
               Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
               Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
               Lg7 = 1.479819860511658591e-01;
  for (int i0 = 0; i0 < n; i0 += 64) {
    const int m = n - i0 < 64 ? n - i0 : 64;
    double t[64];
    const double* src = x + i0;
    if (P) {
      double* ui = u + i0;
#pragma omp simd
      for (int i = 0; i < m; i++) ui[i] = 1.0 + (scaled ? a * src[i] : src[i]);
      src = ui;
    }
    const aliasedBits* xb = reinterpret_cast<const aliasedBits*>(src);
    aliasedBits* tb = reinterpret_cast<aliasedBits*>(t);
    double dk[64];
#pragma omp simd
    for (int i = 0; i < m; i++) {
      const uint64_t bits = xb[i];
      const uint64_t hx = bits >> 32;
      const uint64_t hm = hx & 0xfffffULL;
      // m at or above sqrt(2) is halved, and k counts one more.
      const uint64_t up = (hm + 0x95f64ULL) & 0x100000ULL;
      tb[i] = ((hm | (up ^ 0x3ff00000ULL)) << 32) | (bits & 0xffffffffULL);
      // The exponent as a double by way of the bits of 2^52 + e, since
      // four lanes cannot convert 64-bit integers.
      uint64_t eb = 0x4330000000000000ULL | ((hx >> 20) + (up >> 20));
      double e;
      std::memcpy(&e, &eb, 8);
      dk[i] = (e - 4503599627370496.0) - 1023.0;
    }
    double* o = out + i0;
#pragma omp simd
    for (int i = 0; i < m; i++) {
      const double f = t[i] - 1.0;
      // Scaled, one division gives both s and the correction's 1 / u
      // (values of u above 1e300 go to the library below).
      const double d = scaled ? 1.0 / ((2.0 + f) * src[i]) : 0.0;
      const double s = scaled ? f * src[i] * d : f / (2.0 + f);
      const double z = s * s, w = z * z;
      const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
      const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
      const double R = t2 + t1;
      const double hfsq = 0.5 * f * f;
      o[i] = dk[i] * ln2hi - ((hfsq - (s * (hfsq + R) + dk[i] * ln2lo)) - f);
      if (scaled) o[i] += (a * x[i0 + i] - (src[i] - 1.0)) * ((2.0 + f) * d);
      else if (P) o[i] += (x[i0 + i] - (src[i] - 1.0)) / src[i];
    }
  }
  const double* v = P ? u : x;
  int bad = 0;
  const double hi = scaled ? 1e300 : DBL_MAX;
#pragma omp simd reduction(| : bad)
  for (int i = 0; i < n; i++) bad |= !(v[i] >= DBL_MIN) | !(v[i] <= hi);
  if (bad)
    for (int i = 0; i < n; i++)
      if (!(v[i] >= DBL_MIN && v[i] <= hi))
        out[i] = P ? std::log1p(scaled ? a * x[i] : x[i]) : std::log(x[i]);
}

// Four partial sums in a fixed order, the same whatever the lanes.
inline __attribute__((always_inline)) double sum4(const double* x, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i];
    s1 += x[i + 1];
    s2 += x[i + 2];
    s3 += x[i + 3];
  }
  for (; i < n; i++) s0 += x[i];
  return (s0 + s1) + (s2 + s3);
}

inline __attribute__((always_inline)) double scaledBody(const double* x, double a, double* u,
                                                        double* out, int n) {
  logBody<true, true>(x, u, out, n, a);
  return sum4(out, n);
}

typedef lanes4 v4;
typedef lanes4u v4u;
typedef lanesBits4 b4;

// The same sum as the log of a product: the factors 1 + a x[i] multiplied
// in four lanes (x[i] in lane i % 4), each lane's exponent taken out every
// four factors, one log at the end; a multiplication instead of a log per
// term. Each factor's rounding costs the sum an absolute 2^-53, which only a
// sum near 0 would feel: false (nothing formed) when every |a x[i]| is below
// 2^-4, or when a factor lies outside [2^-200, 2^200] or is NaN (where the
// logs' own handling is due).
inline __attribute__((always_inline)) bool productBody(const double* x, double a, int n,
                                                       double& sum) {
  const v4 one = {1.0, 1.0, 1.0, 1.0};
  const double lo = 0x1p-200, hi = 0x1p200;
  const b4 expMask = {0x7ff0000000000000ULL, 0x7ff0000000000000ULL, 0x7ff0000000000000ULL,
                      0x7ff0000000000000ULL};
  const b4 oneBits = {0x3ff0000000000000ULL, 0x3ff0000000000000ULL, 0x3ff0000000000000ULL,
                      0x3ff0000000000000ULL};
  v4 p = one, big = {0.0, 0.0, 0.0, 0.0};
  // The exponents taken out, as integers; below 2^40 in every lane.
  b4 e = {0, 0, 0, 0};
  auto ok = p == p;
  const int n4 = n & ~3;
  int i = 0;
  while (i < n4) {
    const int stop = i + 16 < n4 ? i + 16 : n4;
    for (; i < stop; i += 4) {
      const v4 ax = a * *reinterpret_cast<const v4u*>(x + i);
      const v4 f = 1.0 + ax;
      ok = ok & (f >= lo) & (f <= hi);
      const v4 m = -ax;
      big = ax > big ? ax : big;
      big = m > big ? m : big;
      p *= f;
    }
    // Four factors in [2^-200, 2^200] on a value in [1, 2): still normal.
    b4 bits;
    std::memcpy(&bits, &p, 32);
    e += (bits & expMask) >> 52;
    e -= 1023;
    bits = (bits & ~expMask) | oneBits;
    std::memcpy(&p, &bits, 32);
  }
  v4 f = one;
  for (int j = 0; i + j < n; j++) {
    const double ax = a * x[i + j];
    f[j] = 1.0 + ax;
    big[j] = std::fabs(ax) > big[j] ? std::fabs(ax) : big[j];
  }
  ok = ok & (f >= lo) & (f <= hi);
  p *= f;
  if (!(ok[0] & ok[1] & ok[2] & ok[3])) return false;
  const double largest = std::max(std::max(big[0], big[1]), std::max(big[2], big[3]));
  if (!(largest >= 0.0625)) return false;
  const double ln2hi = 6.93147180369123816490e-01, ln2lo = 1.90821492927058770002e-10;
  const double k = (double)(long long)((e[0] + e[1]) + (e[2] + e[3]));
  sum = (k * ln2hi + std::log((p[0] * p[1]) * (p[2] * p[3]))) + k * ln2lo;
  return true;
}

// The sums of y[i] y[i + lag] and y[i] y[i + lag + 1] over i < len, four
// partial sums each.
inline __attribute__((always_inline)) void lagBody(const double* y, int len, int lag, double& a,
                                                   double& b) {
  double a4[4] = {0.0, 0.0, 0.0, 0.0}, b4[4] = {0.0, 0.0, 0.0, 0.0};
  const double* y0 = y + lag;
  const double* y1 = y + lag + 1;
  int i = 0;
  for (; i + 4 <= len; i += 4)
    for (int j = 0; j < 4; j++) {
      a4[j] += y[i + j] * y0[i + j];
      b4[j] += y[i + j] * y1[i + j];
    }
  for (; i < len; i++) {
    a4[0] += y[i] * y0[i];
    b4[0] += y[i] * y1[i];
  }
  a = (a4[0] + a4[1]) + (a4[2] + a4[3]);
  b = (b4[0] + b4[1]) + (b4[2] + b4[3]);
}

void logPlain(const double* x, double* out, int n) { logBody<false>(x, nullptr, out, n); }
double scaledPlain(const double* x, double a, double* u, double* out, int n) {
  double sum;
  if (productBody(x, a, n, sum)) return sum;
  return scaledBody(x, a, u, out, n);
}
void lagPlain(const double* y, int len, int lag, double& a, double& b) { lagBody(y, len, lag, a, b); }
void log1pPlain(const double* y, double* u, double* out, int n) { logBody<true>(y, u, out, n); }
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE void logWide(const double* x, double* out, int n) { logBody<false>(x, nullptr, out, n); }
KORVELIN_WIDE double scaledWide(const double* x, double a, double* u, double* out, int n) {
  double sum;
  if (productBody(x, a, n, sum)) return sum;
  return scaledBody(x, a, u, out, n);
}
KORVELIN_WIDE void lagWide(const double* y, int len, int lag, double& a, double& b) {
  lagBody(y, len, lag, a, b);
}
KORVELIN_WIDE void log1pWide(const double* y, double* u, double* out, int n) {
  logBody<true>(y, u, out, n);
}
#endif

}  // namespace

void logArray(const double* x, double* out, int n) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return logWide(x, out, n);
#endif
  logPlain(x, out, n);
}

void log1pArray(const double* y, double* u, double* out, int n) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return log1pWide(y, u, out, n);
#endif
  log1pPlain(y, u, out, n);
}

double log1pScaledSum(const double* x, double a, double* u, double* out, int n) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return scaledWide(x, a, u, out, n);
#endif
  return scaledPlain(x, a, u, out, n);
}

void lagProducts(const double* y, int len, int lag, double& a, double& b) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return lagWide(y, len, lag, a, b);
#endif
  lagPlain(y, len, lag, a, b);
}
