// Four doubles as one vector value, and the exponential of such values, for the loops compiled for two and four lanes.
#ifndef KORVELIN_LANES_H
#define KORVELIN_LANES_H

#include <cstdint>
#include <cstring>

// Four lanes where the target has them, two pairs or scalars otherwise: the
// same operations, and so the same bits, either way (no fused products).
typedef double lanes4 __attribute__((vector_size(32)));
typedef double lanes4u __attribute__((vector_size(32), aligned(8), may_alias));
typedef uint64_t lanesBits4 __attribute__((vector_size(32)));

// out = exp(z) per lane for z up to 709, 0 below `floor` (>= -700, so that
// 2^k stays normal), NaN for NaN; within two ulps of the library's exp.
// z = k log 2 + r with |r| <= log 2 / 2, the Taylor series of e^r to the
// 13th power (truncation below 2^-57) by Estrin's scheme (four levels of
// products instead of thirteen dependent ones), times 2^k built from k's
// bits. Every exponential of the allocation and of the criteria: the
// allocation's draws depend on these bits.
// The series and the power of two of e^zk for zk in [-700, 709], their
// product the exponential.
inline __attribute__((always_inline)) void expParts(const lanes4& zk, lanes4& p, lanes4& scale) {
  const double log2e = 1.4426950408889634074;
  // 1.5 * 2^52: adding it rounds to an integer, which then sits in the low
  // bits of the sum.
  const double magic = 6755399441055744.0;
  const double ln2hi = 6.93147180369123816490e-01, ln2lo = 1.90821492927058770002e-10;
  const lanes4 t = zk * log2e + magic;
  const lanes4 n = t - magic;
  const lanes4 r = (zk - n * ln2hi) - n * ln2lo;
  const lanes4 r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const lanes4 a0 = 1.0 + r, a1 = 0.5 + r * (1.0 / 6.0), a2 = 1.0 / 24.0 + r * (1.0 / 120.0),
               a3 = 1.0 / 720.0 + r * (1.0 / 5040.0), a4 = 1.0 / 40320.0 + r * (1.0 / 362880.0),
               a5 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0),
               a6 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const lanes4 b0 = a0 + r2 * a1, b1 = a2 + r2 * a3, b2 = a4 + r2 * a5;
  p = (b0 + r4 * b1) + r8 * (b2 + r4 * a6);
  // t's bits (unsigned: a NaN's bits wrap instead of overflowing).
  uint64_t magicBits;
  std::memcpy(&magicBits, &magic, 8);
  lanesBits4 tb;
  std::memcpy(&tb, &t, 32);
  tb = (tb - magicBits + 1023) << 52;
  std::memcpy(&scale, &tb, 32);
}

inline __attribute__((always_inline)) void expLanes(const lanes4& z, double floor, lanes4& out) {
  const lanes4 fl = {floor, floor, floor, floor}, zero = {0.0, 0.0, 0.0, 0.0};
  const auto below = z < fl;
  lanes4 p, scale;
  expParts(below ? fl : z, p, scale);
  out = p * (below ? zero : scale);
}

// exp(max(z, floor)) per lane, NaN taken as the floor: where a term below
// the floor may count as e^floor instead of 0 (two operations fewer), for
// z up to 709 and a floor >= -700.
inline __attribute__((always_inline)) void expAtLeast(const lanes4& z, double floor, lanes4& out) {
  const lanes4 fl = {floor, floor, floor, floor};
  lanes4 p, scale;
  expParts(z > fl ? z : fl, p, scale);
  out = p * scale;
}

#endif
