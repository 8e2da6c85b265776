// The unit-level mixture density of the marginal log-likelihood, one draw and unit at a time.
#include "numeric/numeric.h"
#include "numeric/lanes.h"
#include <cmath>
#include <cstring>

double spdInverse(double* a, int q, double* inv) {
  if (!choleskyLower(a, q)) return NAN;
  double logdet = 0.0;
  for (int j = 0; j < q; j++) logdet += std::log(a[j * q + j]);
  // Column t of the inverse solves L L' x = e_t.
  for (int t = 0; t < q; t++) {
    double* x = inv + t * q;
    for (int i = 0; i < q; i++) {
      double s = i == t ? 1.0 : 0.0;
      for (int k = 0; k < i; k++) s -= a[i * q + k] * x[k];
      x[i] = s / a[i * q + i];
    }
    for (int i = q - 1; i >= 0; i--) {
      double s = x[i];
      for (int k = i + 1; k < q; k++) s -= a[k * q + i] * x[k];
      x[i] = s / a[i * q + i];
    }
  }
  return 2.0 * logdet;
}

bool marginalDrawTerms(double sigma2, const double* w, const double* const* loc, const double* D,
                       long long s, long long S, int q, int K, double* rec, double* work) {
  rec[0] = sigma2;
  rec[1] = std::log(sigma2);
  for (int r = 0; r < q; r++)
    for (int t = 0; t < q; t++) work[r * q + t] = D[s + (r + (long long)t * q) * S];
  double* inv = work + q * q;
  const double logdetD = spdInverse(work, q, inv);
  rec[2] = logdetD;
  double* s2Dinv = rec + 3;
  for (int r = 0; r < q * q; r++) s2Dinv[r] = sigma2 * inv[r];
  double* logw = s2Dinv + q * q;
  // Dimension by dimension, so that the units' loop over the components
  // reads each dimension's K values in a row.
  double* delta = logw + K;
  for (int k = 0; k < K; k++) logw[k] = std::log(w[s + k * S]);
  for (int r = 0; r < q; r++) {
    const double* L = loc[r];
    double mean = 0.0;
    for (int k = 0; k < K; k++) mean += w[s + k * S] * L[s + k * S];
    for (int k = 0; k < K; k++) delta[r * K + k] = L[s + k * S] - mean;
  }
  double* prods = delta + K * q;
  if (q == 1) {
    for (int k = 0; k < K; k++) prods[k] = delta[k] * delta[k];
  } else if (q == 2) {
    for (int k = 0; k < K; k++) {
      const double d0 = delta[k], d1 = delta[K + k];
      prods[k] = d0 * d0;
      prods[K + k] = 2.0 * (d0 * d1);
      prods[2 * K + k] = d1 * d1;
    }
  }
  return !std::isnan(logdetD) && sigma2 > 0.0;
}

// exp(lp[k] - top) for the K components, 0 below `floor`, in vector lanes
// (allocate.cpp).
void shiftedExp(double* lp, int K, double top, double floor);

namespace {

// A component whose term lies this far below the largest adds less than
// exp(-40) = 4e-18 of it, under the rounding of the sum: it is left out and
// its exp() saved.
const double negligible = -40.0;
const double log2pi = 1.8378770664093454836;

// Q > 0 fixes q at compile time, so that the small loops unroll and the loop
// over the components fills vector lanes; Q = 0 takes it from `qr`.
template <int Q>
inline __attribute__((always_inline)) double unitDensity(double ee, const double* a, const double* G, int nObs,
                          const double* rec, int qr, int K, double* work) {
  const int q = Q > 0 ? Q : qr;
  const double sigma2 = rec[0];
  const double* s2Dinv = rec + 3;
  const double* logw = s2Dinv + q * q;
  const double* delta = logw + K;
  // M = sigma2 D^-1 + Z'Z, whose Cholesky factor gives both r'M^-1 r and log det M.
  // With q fixed the small arrays are locals, kept in registers; G and a are
  // copied in so that no store to `terms` makes the compiler read them again.
  const int L = Q > 0 ? Q : 1;
  double Ml[L * L], Gl[L * L], al[L], invl[L];
  double* terms = work;
  double* M = Q > 0 ? Ml : terms + K;
  double* Gd = Q > 0 ? nullptr : M + q * q;
  double* v = Q > 0 ? nullptr : Gd + q;
  double* inv = Q > 0 ? invl : v + q;
  if (Q > 0) {
    for (int r = 0; r < q * q; r++) Gl[r] = G[r];
    for (int r = 0; r < q; r++) al[r] = a[r];
    G = Gl;
    a = al;
  }
  for (int r = 0; r < q * q; r++) M[r] = G[r] + s2Dinv[r];
  // log det M is twice the log of the factor's diagonal product, whose log
  // is taken with the sum's below (the product rescaled where it would
  // leave the range of doubles).
  double diag = 1.0, logdetM = 0.0;
  for (int j = 0; j < q; j++) {
    double d = M[j * q + j];
    for (int k = 0; k < j; k++) d -= M[j * q + k] * M[j * q + k];
    if (!(d > 0.0) || !std::isfinite(d)) return NAN;
    const double ljj = std::sqrt(d);
    M[j * q + j] = ljj;
    inv[j] = 1.0 / ljj;
    diag *= ljj;
    if (!(diag > 1e-280 && diag < 1e280)) {
      logdetM += std::log(diag);
      diag = 1.0;
    }
    for (int i = j + 1; i < q; i++) {
      double s = M[i * q + j];
      for (int k = 0; k < j; k++) s -= M[i * q + k] * M[j * q + k];
      M[i * q + j] = s * inv[j];
    }
  }
  logdetM *= 2.0;
  // Products by reciprocals in the loop over the components: its divisions
  // were most of its time. An empty component's log weight is -Inf, and so
  // is its term.
  const double half = 0.5 / sigma2;
  // For one and two effects the quadratic form of component k is
  // const - 2 c'delta_k + delta_k' P delta_k, with const = e'e - a'M^-1 a,
  // c = E M^-1 a and P = G M^-1 E (E = sigma2 D^-1; G - G M^-1 G and
  // a - G M^-1 a without their cancellations), formed once per unit and
  // draw; the loop over the components is then five products each.
  if (Q == 1) {
    const double e00 = s2Dinv[0], a0 = a[0], i0 = inv[0];
    const double v0 = a0 * i0;
    const double minv = i0 * i0;
    const double u0 = a0 * minv;
    const double cst = ee - v0 * v0;
    const double p00 = G[0] * minv * e00;
    const double A = -cst * half, B0 = e00 * u0 * (2.0 * half), C00 = -p00 * half;
    const double* sq0 = delta + K;
#pragma omp simd
    for (int k = 0; k < K; k++) terms[k] = logw[k] + ((A + B0 * delta[k]) + C00 * sq0[k]);
  } else if (Q == 2) {
    const double g00 = G[0], g01 = G[1], g10 = G[2], g11 = G[3];
    const double e00 = s2Dinv[0], e01 = s2Dinv[1], e10 = s2Dinv[2], e11 = s2Dinv[3];
    const double a0 = a[0], a1 = a[1], m10 = M[2], i0 = inv[0], i1 = inv[1];
    // M^-1 = R'R with R = L^-1 = [i0 0; r10 i1].
    const double r10 = -m10 * i0 * i1;
    const double n00 = i0 * i0 + r10 * r10, n01 = r10 * i1, n11 = i1 * i1;
    const double v0 = a0 * i0, v1 = (a1 - m10 * v0) * i1;
    const double cst = ee - (v0 * v0 + v1 * v1);
    const double u0 = n00 * a0 + n01 * a1, u1 = n01 * a0 + n11 * a1;
    const double c0 = e00 * u0 + e01 * u1, c1 = e10 * u0 + e11 * u1;
    // N = M^-1 E, P = G N, made symmetric.
    const double q00 = n00 * e00 + n01 * e10, q01 = n00 * e01 + n01 * e11;
    const double q10 = n01 * e00 + n11 * e10, q11 = n01 * e01 + n11 * e11;
    const double p00 = g00 * q00 + g01 * q10, p11 = g10 * q01 + g11 * q11;
    const double p01 = 0.5 * ((g00 * q01 + g01 * q11) + (g10 * q00 + g11 * q10));
    const double A = -cst * half, B0 = c0 * (2.0 * half), B1 = c1 * (2.0 * half);
    const double C00 = -p00 * half, C01 = -p01 * half, C11 = -p11 * half;
    const double* delta1 = delta + K;
    const double* sq0 = delta + 2 * K;
    const double* x01 = sq0 + K;
    const double* sq1 = x01 + K;
#pragma omp simd
    for (int k = 0; k < K; k++)
      terms[k] = logw[k] + (((A + B0 * delta[k]) + B1 * delta1[k]) +
                            ((C00 * sq0[k] + C01 * x01[k]) + C11 * sq1[k]));
  } else {
    double gl[L], vl[L];
    double* Gdk = Q > 0 ? gl : Gd;
    double* vk = Q > 0 ? vl : v;
    for (int k = 0; k < K; k++) {
      double da = 0.0, dGd = 0.0;
      for (int r = 0; r < q; r++) {
        double gr = 0.0;
        for (int t = 0; t < q; t++) gr += G[r * q + t] * delta[t * K + k];
        Gdk[r] = gr;
        da += delta[r * K + k] * a[r];
        dGd += delta[r * K + k] * gr;
      }
      double quad = ee - 2.0 * da + dGd;
      for (int i = 0; i < q; i++) {
        double s = a[i] - Gdk[i];
        for (int t = 0; t < i; t++) s -= M[i * q + t] * vk[t];
        vk[i] = s * inv[i];
        quad -= vk[i] * vk[i];
      }
      terms[k] = logw[k] - quad * half;
    }
  }
  // The largest term, NaN passed over, and the sum of the exponentials,
  // each as four interleaved chains so that the additions do not wait on
  // each other.
  double m4[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  int k = 0;
  for (; k + 4 <= K; k += 4)
    for (int j = 0; j < 4; j++) m4[j] = terms[k + j] > m4[j] ? terms[k + j] : m4[j];
  for (; k < K; k++) m4[0] = terms[k] > m4[0] ? terms[k] : m4[0];
  double top = m4[0];
  for (int j = 1; j < 4; j++) top = m4[j] > top ? m4[j] : top;
  if (top == -INFINITY) return -INFINITY;
  shiftedExp(terms, K, top, negligible);
  double s4[4] = {0.0, 0.0, 0.0, 0.0};
  for (k = 0; k + 4 <= K; k += 4)
    for (int j = 0; j < 4; j++) s4[j] += terms[k + j] == terms[k + j] ? terms[k + j] : 0.0;
  for (; k < K; k++) s4[0] += terms[k] == terms[k] ? terms[k] : 0.0;
  const double sum = (s4[0] + s4[1]) + (s4[2] + s4[3]);
  // log(sum) - log det M / 2 as one log, of sum over the factor's diagonal.
  const double logdet = (nObs - q) * rec[1] + logdetM + rec[2];
  return top + std::log(sum / diag) - 0.5 * (nObs * log2pi + logdet);
}

}  // namespace

// The same code for 2 and for 4 vector lanes: no term is fused or reordered,
// so both give the same bits.
static inline __attribute__((always_inline)) double densityBody(
    double ee, const double* a, const double* G, int nObs, const double* rec, int q, int K,
    double* work) {
  switch (q) {
    case 1: return unitDensity<1>(ee, a, G, nObs, rec, q, K, work);
    case 2: return unitDensity<2>(ee, a, G, nObs, rec, q, K, work);
    case 3: return unitDensity<3>(ee, a, G, nObs, rec, q, K, work);
    default: return unitDensity<0>(ee, a, G, nObs, rec, q, K, work);
  }
}

static double densityPlain(double ee, const double* a, const double* G, int nObs,
                           const double* rec, int q, int K, double* work) {
  return densityBody(ee, a, G, nObs, rec, q, K, work);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE static double densityWide(double ee, const double* a, const double* G, int nObs,
                                        const double* rec, int q, int K, double* work) {
  return densityBody(ee, a, G, nObs, rec, q, K, work);
}
#endif

double marginalUnitDensity(double ee, const double* a, const double* G, int nObs,
                           const double* rec, int q, int K, double* work) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return densityWide(ee, a, G, nObs, rec, q, K, work);
#endif
  return densityPlain(ee, a, G, nObs, rec, q, K, work);
}

void meanAndVariance(const double* x, int S, double& mean, double& var) {
  // Four partial sums in a fixed order as one vector value (the long
  // doubles these replace took a twentieth of logLik()'s time); the mean
  // refined by a second pass against the first, as R's mean() refines it.
  const int S4 = S & ~3;
  lanes4 acc = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < S4; i += 4) acc += *reinterpret_cast<const lanes4u*>(x + i);
  double t0 = acc[0];
  for (int i = S4; i < S; i++) t0 += x[i];
  const double m0 = ((t0 + acc[1]) + (acc[2] + acc[3])) / S;
  lanes4 c = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < S4; i += 4) c += *reinterpret_cast<const lanes4u*>(x + i) - m0;
  t0 = c[0];
  for (int i = S4; i < S; i++) t0 += x[i] - m0;
  mean = m0 + ((t0 + c[1]) + (c[2] + c[3])) / S;
  if (S < 2) {
    var = NAN;
    return;
  }
  lanes4 ss = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < S4; i += 4) {
    const lanes4 dv = *reinterpret_cast<const lanes4u*>(x + i) - mean;
    ss += dv * dv;
  }
  t0 = ss[0];
  for (int i = S4; i < S; i++) t0 += (x[i] - mean) * (x[i] - mean);
  var = ((t0 + ss[1]) + (ss[2] + ss[3])) / (S - 1);
}

namespace {

// lanes.h's four doubles, read and written in place at any alignment.
typedef lanes4 v4;
typedef lanes4u v4u;
#define load4(p) (*reinterpret_cast<const v4u*>(p))
#define store4(p, v) (*reinterpret_cast<v4u*>(p) = (v))

// Into out, per lane, the sum over the K rows (`stride` apart) of
// exp(t - top), each term below `negligible` (and NaN) counting as
// e^negligible, under the rounding of the sum (at least 1 for every lane
// that has a term), with nothing stored between the exponential and the
// sum; a row whose four lanes all lie below the floor passed over (a
// component far from the unit over four neighbouring draws; about a tenth
// of the rows on the 200,000-unit bench), found by the largest lane.
inline __attribute__((always_inline)) void shiftedExpSum(const double* t, int stride, int K,
                                                         const double* topp, double* out) {
  const v4 top = load4(topp);
  const v4 fl = {negligible, negligible, negligible, negligible};
  typedef long long i4 __attribute__((vector_size(32)));
  const i4 swapHalves = {2, 3, 0, 1}, swapPairs = {1, 0, 3, 2};
  v4 acc = {0.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < K; k++) {
    const v4 z = load4(t + (long long)k * stride) - top;
    const v4 zc = z > fl ? z : fl;
    const v4 h = __builtin_shuffle(zc, swapHalves);
    const v4 m2 = zc > h ? zc : h;
    const v4 p = __builtin_shuffle(m2, swapPairs);
    const v4 m1 = m2 > p ? m2 : p;
    if (!(m1[0] > negligible)) continue;
    v4 e;
    expAtLeast(zc, negligible, e);
    acc += e;
  }
  store4(out, acc);
}

// marginalUnitDensities for Q of 1 or 2: first, for all the draws at once
// in vector lanes, each draw's coefficients of the components' terms (the
// factor of M, its inverse, const, c and P of unitDensity); then per draw
// the loop over the components, the largest term and the sum of the
// exponentials.
template <int Q>
inline __attribute__((always_inline)) void densitiesBody(
    const double* ee, const double* a, const double* G, int nObs, const double* /* rec */, int /* recSize */,
    const double* perDraw, int S, int s0, int sb, int K, double* coef, double* terms, double* out) {
  const double g00 = G[0], g01 = Q == 2 ? G[1] : 0.0, g11 = Q == 2 ? G[3] : 0.0;
  const double* e00v = perDraw + s0;
  const double* e01v = perDraw + S + s0;
  const double* e11v = perDraw + 2LL * S + s0;
  const double* s2v = perDraw + 3LL * S + s0;
  const double* k0v = perDraw + 4LL * S + s0;
  // Each coefficient's row is padded to whole vectors of four draws.
  const int sp = (sb + 3) & ~3;
  double* cA = coef;
  double* cB0 = cA + sp;
  double* cB1 = cB0 + sp;
  double* cC00 = cB1 + sp;
  double* cC01 = cC00 + sp;
  double* cC11 = cC01 + sp;
  double* cDiag = cC11 + sp;
  double* cK0 = cDiag + sp;
  const double* a1v = a + sb;
  // M = G + E as L diag(d0, d1) L' with L = [1 0; l 1]: no square root;
  // log det M is log(d0 d1), taken with the log of the sum below. Four
  // draws at a time as one vector value (the compiler's own vectorisation
  // left this loop scalar); the caller pads ee and a to whole vectors, and
  // the rows of perDraw run on into the next, so the last vector reads
  // values it then ignores.
  const double k0 = 0.5 * nObs * log2pi, nq = (double)(nObs - Q);
  const v4 nanv = {NAN, NAN, NAN, NAN}, zero = {0.0, 0.0, 0.0, 0.0}, big = {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
  for (int s = 0; s < sp; s += 4) {
    const v4 e00 = load4(e00v + s), half = load4(s2v + s);
    const v4 a0 = load4(a + s);
    const v4 d0 = g00 + e00;
    auto ok = (d0 > zero) & (d0 <= big);
    const v4 i0 = 1.0 / d0;
    if (Q == 1) {
      const v4 cst = load4(ee + s) - a0 * a0 * i0;
      store4(cA + s, -cst * half);
      store4(cB0 + s, e00 * (a0 * i0) * (2.0 * half));
      store4(cC00 + s, -(g00 * i0 * e00) * half);
      store4(cDiag + s, ok ? d0 : nanv);
    } else {
      const v4 e01 = load4(e01v + s), e11 = load4(e11v + s), a1 = load4(a1v + s);
      const v4 l = (g01 + e01) * i0;
      const v4 d1 = (g11 + e11) - l * (g01 + e01);
      ok = ok & (d1 > zero) & (d1 <= big);
      const v4 i1 = 1.0 / d1;
      const v4 n00 = i0 + l * l * i1, n01 = -l * i1, n11 = i1;
      const v4 r1 = a1 - l * a0;
      const v4 cst = load4(ee + s) - (a0 * a0 * i0 + r1 * r1 * i1);
      const v4 u0 = n00 * a0 + n01 * a1, u1 = n01 * a0 + n11 * a1;
      const v4 c0 = e00 * u0 + e01 * u1, c1 = e01 * u0 + e11 * u1;
      // N = M^-1 E, P = G N, made symmetric.
      const v4 q00 = n00 * e00 + n01 * e01, q01 = n00 * e01 + n01 * e11;
      const v4 q10 = n01 * e00 + n11 * e01, q11 = n01 * e01 + n11 * e11;
      const v4 p00 = g00 * q00 + g01 * q10, p11 = g01 * q01 + g11 * q11;
      const v4 p01 = 0.5 * ((g00 * q01 + g01 * q11) + (g01 * q00 + g11 * q10));
      store4(cA + s, -cst * half);
      store4(cB0 + s, c0 * (2.0 * half));
      store4(cB1 + s, c1 * (2.0 * half));
      store4(cC00 + s, -p00 * half);
      store4(cC01 + s, -p01 * half);
      store4(cC11 + s, -p11 * half);
      store4(cDiag + s, ok ? d0 * d1 : nanv);
    }
    store4(cK0 + s, k0 + load4(k0v + s) * nq + load4(k0v + S + s));
  }
  // Then lanes of draws again: each component's term for `lanes` draws at
  // once from the components' values laid out draw by draw (perDraw), the
  // largest per draw, the exponentials of the whole block in one pass, and
  // the logs of the sums together.
  const int lanes = 64;
  const long long KS = (long long)K * S;
  const double* logwT = perDraw + 6LL * S + s0;
  const double* d0T = logwT + KS;
  const double* d1T = d0T + KS;
  const double* sq0T = Q == 1 ? d0T + KS : d1T + KS;
  const double* x01T = sq0T + KS;
  const double* sq1T = x01T + KS;
  double* buf = terms;  // K x lanes
  double top[lanes], sum[lanes], ratio[lanes], lg[lanes];
  for (int c0 = 0; c0 < sb; c0 += lanes) {
    const int w = sb - c0 < lanes ? sb - c0 : lanes;
    const double* A = cA + c0;
    const double* B0 = cB0 + c0;
    const double* B1 = cB1 + c0;
    const double* C00 = cC00 + c0;
    const double* C01 = cC01 + c0;
    const double* C11 = cC11 + c0;
    // Per draw in a lane: its coefficients stay in registers over the loop
    // through the components.
    for (int j = w; j < lanes; j++) {
      top[j] = -INFINITY;
      for (int k = 0; k < K; k++) buf[k * lanes + j] = 0.0;
    }
    // Four draws at a time (the last ones one by one), each's coefficients
    // kept in registers over the loop through the components; the same
    // operations in the same order as one by one.
    int j0 = 0;
    for (; j0 + 4 <= w; j0 += 4) {
      const v4 a = load4(A + j0), b0 = load4(B0 + j0), c00 = load4(C00 + j0);
      const v4 b1 = Q == 2 ? load4(B1 + j0) : a, c01 = Q == 2 ? load4(C01 + j0) : a,
               c11 = Q == 2 ? load4(C11 + j0) : a;
      v4 tp = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
      for (int k = 0; k < K; k++) {
        const long long at = (long long)k * S + c0 + j0;
        const v4 t = Q == 1 ? load4(logwT + at) + ((a + b0 * load4(d0T + at)) + c00 * load4(sq0T + at))
                            : load4(logwT + at) + (((a + b0 * load4(d0T + at)) + b1 * load4(d1T + at)) +
                                                   ((c00 * load4(sq0T + at) + c01 * load4(x01T + at)) +
                                                    c11 * load4(sq1T + at)));
        store4(buf + k * lanes + j0, t);
        tp = t > tp ? t : tp;
      }
      store4(top + j0, tp);
    }
    for (int j = j0; j < w; j++) {
      double tp = -INFINITY;
      for (int k = 0; k < K; k++) {
        const long long at = (long long)k * S + c0 + j;
        const double t = Q == 1 ? logwT[at] + ((A[j] + B0[j] * d0T[at]) + C00[j] * sq0T[at])
                                : logwT[at] + (((A[j] + B0[j] * d0T[at]) + B1[j] * d1T[at]) +
                                               ((C00[j] * sq0T[at] + C01[j] * x01T[at]) + C11[j] * sq1T[at]));
        buf[k * lanes + j] = t;
        tp = t > tp ? t : tp;
      }
      top[j] = tp;
    }
    // A draw whose every term is -Inf is shifted by 0, and its sum is 0
    // (not the floor's terms).
    bool none[lanes];
    for (int j = 0; j < lanes; j++) {
      none[j] = top[j] == -INFINITY || j >= w;
      top[j] = none[j] ? 0.0 : top[j];
    }
    for (int j = 0; j < lanes; j += 4) shiftedExpSum(buf + j, lanes, K, top + j, sum + j);
    for (int j = 0; j < lanes; j++) sum[j] = none[j] ? 0.0 : sum[j];
    // log(sum) - log det M / 2 as half the log of sum^2 / det M (the sum
    // lies in [1, K]), apart from a determinant near the ends of the range.
    const double* det = cDiag + c0;
    for (int j = 0; j < w; j++) ratio[j] = sum[j] * sum[j] / (det[j] == det[j] ? det[j] : 1.0);
    logArray(ratio, lg, w);
    for (int j = 0; j < w; j++) {
      const int s = c0 + j;
      if (std::isnan(det[j])) {
        out[s] = NAN;
      } else if (sum[j] == 0.0) {
        out[s] = -INFINITY;
      } else {
        const double l = det[j] > 1e-280 && det[j] < 1e280 ? 0.5 * lg[j]
                                                           : std::log(sum[j]) - 0.5 * std::log(det[j]);
        out[s] = top[j] + l - cK0[s];
      }
    }
  }
}

void densitiesPlain(int q, const double* ee, const double* a, const double* G, int nObs,
                    const double* rec, int recSize, const double* perDraw, int S, int s0, int sb,
                    int K, double* coef, double* terms, double* out) {
  if (q == 1) return densitiesBody<1>(ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
  densitiesBody<2>(ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE void densitiesWide(int q, const double* ee, const double* a, const double* G, int nObs,
                                 const double* rec, int recSize, const double* perDraw, int S, int s0,
                                 int sb, int K, double* coef, double* terms, double* out) {
  if (q == 1) return densitiesBody<1>(ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
  densitiesBody<2>(ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
}
#endif

}  // namespace

void marginalPerDraw(const double* rec, int recSize, int S, int q, int K, double* perDraw) {
  // The components' log weights, locations and products (as the record
  // holds them), component by component with the draws in a row.
  const int per = q == 1 ? 3 : 6;
  for (int s = 0; s < S; s++) {
    const double* logw = rec + (long long)s * recSize + 3 + q * q;
    for (int f = 0; f < per; f++)
      for (int k = 0; k < K; k++)
        perDraw[6LL * S + ((long long)f * K + k) * S + s] = logw[(long long)f * K + k];
  }
  for (int s = 0; s < S; s++) {
    const double* r = rec + (long long)s * recSize;
    perDraw[s] = r[3];
    perDraw[S + s] = q == 2 ? r[4] : 0.0;
    perDraw[2LL * S + s] = q == 2 ? r[6] : 0.0;
    perDraw[3LL * S + s] = 0.5 / r[0];
    perDraw[4LL * S + s] = 0.5 * r[1];
    perDraw[5LL * S + s] = 0.5 * r[2];
  }
}

void marginalUnitDensities(int q, const double* ee, const double* a, const double* G, int nObs,
                           const double* rec, int recSize, const double* perDraw, int S, int s0,
                           int sb, int K, double* coef, double* terms, double* out) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return densitiesWide(q, ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
#endif
  densitiesPlain(q, ee, a, G, nObs, rec, recSize, perDraw, S, s0, sb, K, coef, terms, out);
}
