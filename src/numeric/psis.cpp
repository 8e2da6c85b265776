// PSIS-LOO and WAIC of one unit's pointwise log-likelihoods over the draws, formed as the loo package forms them.
//
// Each column is done on its own with the caller's scratch, so that blocks of
// units can be handed to threads and every value is the same whichever
// thread forms it. The steps follow loo 2.5.1's R code (relative_eff on
// exp(ll) with ess_rfun, do_psis_i, psis_smooth_tail, gpdfit,
// pointwise_loo_calcs, mcse_elpd, waic.matrix); where that code goes by way
// of an FFT or matrixStats, the sums here are the same sums formed directly,
// so the values agree to rounding, not to the bit.
#include "numeric/numeric.h"
#include "numeric/lanes.h"
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

// exp(lp[k] - top), 0 below `floor`, in vector lanes (allocate.cpp).
void shiftedExp(double* lp, int K, double top, double floor);

namespace {

typedef std::pair<double, int> Ranked;

// Terms below e^-60 of the largest change no sum of them at double precision.
const double expFloor = -60.0;

// lanes.h's four doubles, read at any alignment.
typedef lanes4 v4;
typedef lanes4u v4u;
#define load4(p) (*reinterpret_cast<const v4u*>(p))

// Four partial sums in a fixed order (x[j], x[j + 4], ... for each j < 4,
// the last few onto the first), so that two and four vector lanes give the
// same bits.
inline __attribute__((always_inline)) double sumOf(const double* x, int n) {
  v4 acc = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= n; i += 4) acc += load4(x + i);
  double s0 = acc[0];
  for (; i < n; i++) s0 += x[i];
  return (s0 + acc[1]) + (acc[2] + acc[3]);
}

// log sum exp(x) as matrixStats::logSumExp forms it: the largest value and
// log1p of the others' scaled sum; the exponentials in vector lanes into
// `e` (n), those below e^-60 of the largest left out. With `topOut`, the
// largest value into it where e then holds every exp(x[i] - top), NaN where
// e was not formed.
inline __attribute__((always_inline)) double logSumExp(const double* x, int n, double* e,
                                                       double* topOut) {
  if (topOut) *topOut = NAN;
  // The first largest, NaN passed over after the first value (a NaN there
  // is the result).
  double top = x[0];
  if (top != top) return top;
#pragma omp simd reduction(max : top)
  for (int i = 1; i < n; i++) top = x[i] > top ? x[i] : top;
  int at = 0;
  while (x[at] != top) at++;
  if (n == 1 || !std::isfinite(top)) return top;
#pragma omp simd
  for (int i = 0; i < n; i++) e[i] = x[i];
  shiftedExp(e, n, top, expFloor);
  const double atTop = e[at];
  e[at] = 0.0;
  const double s = top + std::log1p(sumOf(e, n));
  if (topOut) {
    e[at] = atTop;
    *topOut = top;
  }
  return s;
}

// R's mean(): a sum, then one refining pass; in doubles with partial
// sums in vector lanes (a fixed order), which for the draws of one column
// agrees with R's long double sums to rounding.
inline __attribute__((always_inline)) double meanR(const double* x, int n) {
  double s = sumOf(x, n) / n;
  if (std::isfinite(s)) {
    v4 t = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= n; i += 4) t += load4(x + i) - s;
    double t0 = t[0];
    for (; i < n; i++) t0 += x[i] - s;
    s += ((t0 + t[1]) + (t[2] + t[3])) / n;
  }
  return s;
}

// R's var() of n >= 2 values, NaN below.
inline __attribute__((always_inline)) double varR(const double* x, int n) {
  if (n < 2) return NAN;
  const double m = meanR(x, n);
  v4 ss = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= n; i += 4) ss += (load4(x + i) - m) * (load4(x + i) - m);
  double s0 = ss[0];
  for (; i < n; i++) s0 += (x[i] - m) * (x[i] - m);
  return ((s0 + ss[1]) + (ss[2] + ss[3])) / (n - 1);
}

// The smallest m >= n whose only prime factors are 2, 3 and 5 (2 below 3):
// the FFT length of loo's autocovariance, whose scale it sets.
long long goodSize(long long n) {
  if (n <= 2) return 2;
  for (;; n++) {
    long long m = n;
    while (m % 2 == 0) m /= 2;
    while (m % 3 == 0) m /= 3;
    while (m % 5 == 0) m /= 5;
    if (m <= 1) return n;
  }
}

// The autocovariances at `lag` and lag + 1, averaged over the chains, as
// loo's autocovariance() scales them (its zero-padded FFT gives these sums
// times 2 M over 2 n^2), in one pass over the draws.
inline __attribute__((always_inline)) void meanAutocov(const double* yc, int n, int chains, int lag, double scale, double& at,
                 double& next) {
  double s0 = 0.0, s1 = 0.0;
  for (int c = 0; c < chains; c++) {
    const double* y = yc + (long long)c * n;
    // In vector lanes, partial sums in a fixed order: the same for every
    // thread and lane width.
    double a, b;
    lagProducts(y, n - lag - 1, lag, a, b);
    a += y[n - lag - 1] * y[n - 1];
    s0 += a * scale;
    s1 += b * scale;
  }
  at = s0 / chains;
  next = s1 / chains;
}

// loo's relative_eff() of one column of S draws in `chains` chains of n
// each (ess_rfun over the n x chains matrix, divided by S). The lags are
// formed only as far as the autocorrelation sums run. work: S + 2 n + chains.
inline __attribute__((always_inline)) double relativeEff(const double* x, int S, int chains, double* work) {
  const int n = S / chains;
  double* yc = work;
  double* rho = yc + S;
  double* cm = rho + n;
  for (int c = 0; c < chains; c++) {
    const double* xc = x + (long long)c * n;
    const double m = meanR(xc, n);
#pragma omp simd
    for (int i = 0; i < n; i++) yc[(long long)c * n + i] = xc[i] - m;
    cm[c] = sumOf(xc, n) / n;
  }
  const double scale = (2.0 * (double)goodSize(n)) / ((double)n * n * 2.0);
  double ac0, ac1;
  meanAutocov(yc, n, chains, 0, scale, ac0, ac1);
  const double meanVar = ac0 * n / (n - 1.0);
  double varPlus = meanVar * (n - 1.0) / n;
  if (chains > 1) varPlus += varR(cm, chains);
  for (int i = 0; i < n; i++) rho[i] = 0.0;
  int t = 0;
  double even = 1.0;
  rho[0] = even;
  double odd = 1.0 - (meanVar - ac1) / varPlus;
  rho[1] = odd;
  while (t < n - 5 && !std::isnan(even + odd) && even + odd > 0.0) {
    t += 2;
    meanAutocov(yc, n, chains, t, scale, ac0, ac1);
    even = 1.0 - (meanVar - ac0) / varPlus;
    odd = 1.0 - (meanVar - ac1) / varPlus;
    if (even + odd >= 0.0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  const int maxT = t;
  if (even > 0.0) rho[maxT] = even;
  // Geyer's monotone sequence: no pair above the pair before it.
  t = 0;
  while (t <= maxT - 4) {
    t += 2;
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
      rho[t + 1] = rho[t];
    }
  }
  const double ess = (double)chains * n;
  // R's rho_hat_t[1:max_t] is the first element alone when max_t is 0.
  double sum = maxT == 0 ? rho[0] : sumOf(rho, maxT);
  double tau = -1.0 + 2.0 * sum + rho[maxT];
  const double floorTau = 1.0 / std::log10(ess);
  if (!std::isnan(tau) && tau < floorTau) tau = floorTau;
  return ess / tau / S;
}

// loo's gpdfit() of the n sorted exceedances x (Zhang and Stephens' estimate
// with the weakly informative prior): k into `k`, the scale into `sigma`.
// work: 2 M + 3 n, M = 30 + floor(sqrt(n)).
inline __attribute__((always_inline)) void gpdFit(const double* x, int n, double* work, double& k, double& sigma) {
  const double prior = 3.0;
  const int M = 30 + (int)std::floor(std::sqrt((double)n));
  const double xstar = x[(int)std::floor(n / 4.0 + 0.5) - 1];
  double* theta = work;
  double* lt = work + M;
  double* ax = lt + M;
  double* u = ax + n;
  double* lg = u + n;
  for (int j = 0; j < M; j++) {
    theta[j] = 1.0 / x[n - 1] + (1.0 - std::sqrt(M / (j + 1 - 0.5))) / prior / xstar;
    const double a = -theta[j];
    const double kk = log1pScaledSum(x, a, u, lg, n) / n;
    lt[j] = n * (std::log(a / kk) - kk - 1.0);
  }
  // The grid's weights exp(lt - lse) from logSumExp's exponentials.
  double ltTop;
  const double lse = logSumExp(lt, M, ax, &ltTop);
  double th = 0.0;
  if (ltTop == ltTop) {
    const double f = std::exp(ltTop - lse);
    for (int j = 0; j < M; j++) th += theta[j] * (ax[j] * f);
  } else {
    for (int j = 0; j < M; j++) th += theta[j] * std::exp(lt[j] - lse);
  }
  const double thetaHat = th;
  k = log1pScaledSum(x, -thetaHat, u, lg, n) / n;
  sigma = -k / thetaHat;
  // loo's adjust_k_wip: towards 0.5 by a prior worth 10 draws.
  k = k * n / (n + 10.0) + 10.0 * 0.5 / (n + 10.0);
  if (std::isnan(k)) k = INFINITY;
}

// The number of the n values x below v (orEqual: at or below), four lanes
// of counts.
template <bool orEqual>
inline __attribute__((always_inline)) int countBelow(const double* x, int n, double v) {
  typedef long long c4 __attribute__((vector_size(32)));
  c4 acc = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) acc -= orEqual ? load4(x + i) <= v : load4(x + i) < v;
  int c = (int)((acc[0] + acc[1]) + (acc[2] + acc[3]));
  for (; i < n; i++) c += orEqual ? x[i] <= v : x[i] < v;
  return c;
}

// The k-th smallest of the n finite values v (0-based), v reordered: a
// quickselect whose partition has no branch on the values (the library's
// nth_element mispredicts about every other comparison), the median of
// three as pivot; a range that stops shrinking goes to nth_element.
inline __attribute__((always_inline)) double kthSmallest(double* v, int n, int k) {
  int lo = 0, hi = n - 1;
  for (int round = 0; hi > lo; round++) {
    if (round == 40) {
      std::nth_element(v + lo, v + k, v + hi + 1);
      return v[k];
    }
    const double a = v[lo], b = v[lo + (hi - lo) / 2], c = v[hi];
    const double p = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // v[lo .. j) < p <= v[j .. i).
    int j = lo;
    for (int i = lo; i <= hi; i++) {
      const double x = v[i];
      v[i] = v[j];
      v[j] = x;
      j += x < p;
    }
    if (k < j) {
      hi = j - 1;
      continue;
    }
    // Of those at or above p, the ones equal to it first.
    int e = j;
    for (int i = j; i <= hi; i++) {
      const double x = v[i];
      v[i] = v[e];
      v[e] = x;
      e += x <= p;
    }
    if (k < e) return p;
    lo = e;
  }
  return v[k];
}

// loo's do_psis_i() on the log ratios lr[0..S): the smoothed, truncated log
// weights into lw, the Pareto k returned; `flags` gets pwShortTail or
// pwFlatTail. rank: S pairs; work: 2 (30 + sqrt(S)) + 5 T (T <= S / 5 + 1).
inline __attribute__((always_inline)) double psisWeights(const double* lr, int S, double rEff, double* lw, Ranked* rank, double* work,
                   int& flags) {
  double top = lr[0];
#pragma omp simd reduction(max : top)
  for (int i = 1; i < S; i++) top = lr[i] > top ? lr[i] : top;
#pragma omp simd
  for (int i = 0; i < S; i++) lw[i] = lr[i] - top;
  double khat = INFINITY;
  const double tailLen = std::ceil(std::min(0.2 * S, 3.0 * std::sqrt(S / rEff)));
  if (!(tailLen >= 5.0)) {
    flags |= pwShortTail;
  } else {
    const int T = (int)tailLen;
    // The T largest with the one below them, in the order of R's stable sort:
    // ties by position. The value at the cut by a selection on the values
    // alone, then those above it and, of those equal to it, the last ones.
    const int cut = S - T - 1;
    double* v = reinterpret_cast<double*>(rank);  // clear of the pairs written below
#pragma omp simd
    for (int i = 0; i < S; i++) v[i] = lw[i];
    const double c = kthSmallest(v, S, cut);
    int above = 0;
#pragma omp simd reduction(+ : above)
    for (int i = 0; i < S; i++) above += lw[i] > c;
    // Equal to the cut: the last `take` of them join the tail, the one
    // before those is the cut.
    int equal = 0;
#pragma omp simd reduction(+ : equal)
    for (int i = 0; i < S; i++) equal += lw[i] == c;
    const int take = T - above;
    // The tail's values and positions in the order of the positions.
    double* tv = work;
    int* ti = reinterpret_cast<int*>(work + T);
    int seen = 0, g = 0;
    for (int i = 0; i < S; i++) {
      if (lw[i] > c) {
        tv[g] = lw[i];
        ti[g++] = i;
      } else if (lw[i] == c) {
        if (seen >= equal - take) {
          tv[g] = lw[i];
          ti[g++] = i;
        } else if (seen == equal - take - 1) {
          rank[cut] = Ranked(lw[i], i);
        }
        seen++;
      }
    }
    // Sorted by value, ties by position: each one's place is the count of
    // those below it and of those equal to it before it, with no branch on
    // the values (a sort mispredicts about every other comparison).
    for (int a = 0; a < T; a++) {
      const double va = tv[a];
      const int r = countBelow<true>(tv, a, va) + countBelow<false>(tv + a + 1, T - a - 1, va);
      rank[cut + 1 + r] = Ranked(va, ti[a]);
    }
    const Ranked* tail = rank + cut + 1;
    if (std::fabs(tail[T - 1].first - tail[0].first) < DBL_EPSILON / 100) {
      flags |= pwFlatTail;
    } else {
      const double cutoff = rank[cut].first;
      const double expCutoff = std::exp(cutoff);
      double* x = work;
      for (int j = 0; j < T; j++) x[j] = std::exp(tail[j].first) - expCutoff;
      double k, sigma;
      gpdFit(x, T, work + T, k, sigma);
      khat = k;
      if (std::isfinite(k)) {
        // loo's qgpd() at the tail's plotting positions (NaN for a scale
        // that is not positive).
        // The logs in vector lanes, in the scratch gpdfit has left.
        const bool bad = std::isnan(sigma) || sigma <= 0.0;
        double* L = work + T;
        double* us = L + T;
        double* qv = us + T;
        double* lq = qv + T;
        for (int j = 0; j < T; j++) qv[j] = -((j + 1 - 0.5) / T);
        log1pArray(qv, us, L, T);
        for (int j = 0; j < T; j++) qv[j] = (bad ? NAN : sigma * std::expm1(-k * L[j]) / k) + expCutoff;
        logArray(qv, lq, T);
        for (int j = 0; j < T; j++) lw[tail[j].second] = lq[j];
      }
    }
  }
#pragma omp simd
  for (int i = 0; i < S; i++) {
    if (lw[i] > 0.0) lw[i] = 0.0;
    lw[i] += top;
  }
  return khat;
}

inline __attribute__((always_inline)) bool allFinite(const double* x, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(x[i])) return false;
  return true;
}

}  // namespace

int pointwiseWorkSize(int S, int chains) {
  // lik, log weights and two of S of scratch, then the largest of: the
  // relative efficiency's S + 2 n + chains, the sort's S pairs (two doubles
  // each) with gpdfit's tail and grid, and the quantiles' values and logs.
  const int n = S / (chains > 0 ? chains : 1);
  const int ess = S + 2 * n + chains;
  const int smooth = 2 * S + 5 * (S / 5 + 1) + 2 * (31 + (int)std::sqrt((double)S));
  return 4 * S + std::max(std::max(ess, smooth), 2 * (int)mcseDraws) + 8;
}

void mcseQuantiles(double* zn, double (*qnorm)(double)) {
  const double c = 3.0 / 8.0;
  for (int r = 0; r < mcseDraws; r++) zn[r] = qnorm((r + 1 - c) / (mcseDraws - 2 * c + 1));
  // The variance over the quantiles of log1p(rho z) as a power series in
  // rho: with log1p(u) = sum a_j u^j, a_j = (-1)^(j + 1) / j, and M_k the
  // mean of z^k, the coefficient of rho^n is D_n = sum over j + l = n of
  // a_j a_l (M_n - M_j M_l) (the variance with divisor m: the caller
  // rescales). After the quantiles: their largest |z|, then D_1 .. D_order.
  double M[mcseOrder + 1];
  for (int k = 0; k <= mcseOrder; k++) M[k] = 0.0;
  double zmax = 0.0;
  for (int r = 0; r < mcseDraws; r++) {
    double p = 1.0;
    for (int k = 0; k <= mcseOrder; k++) {
      M[k] += p;
      p *= zn[r];
    }
    zmax = std::max(zmax, std::fabs(zn[r]));
  }
  for (int k = 0; k <= mcseOrder; k++) M[k] /= mcseDraws;
  double* D = zn + mcseDraws;
  D[0] = zmax;
  for (int n = 1; n <= mcseOrder; n++) {
    double d = 0.0;
    for (int j = 1; j < n; j++) {
      const double aj = (j % 2 ? 1.0 : -1.0) / j, al = ((n - j) % 2 ? 1.0 : -1.0) / (n - j);
      d += aj * al * (M[n] - M[j] * M[n - j]);
    }
    D[n] = d;
  }
}

namespace {

inline __attribute__((always_inline)) int looBody(const double* ll, int S, int chains, const double* zn, double* work, double* out) {
  for (int c = 0; c < looColumns; c++) out[c] = NAN;
  if (!allFinite(ll, S)) return pwNonFinite;
  int flags = 0;
  double* lik = work;
  double* lw = lik + S;
  double* tmp = lw + S;
  double* e = tmp + S;
  double* rest = e + S;
  // exp(ll) as the largest value's exp times the others' scaled ones; the
  // scaled ones, the first largest left out, are logSumExp's sum for lpd.
  double top = ll[0], low = ll[0];
#pragma omp simd reduction(max : top) reduction(min : low)
  for (int i = 1; i < S; i++) {
    top = ll[i] > top ? ll[i] : top;
    low = ll[i] < low ? ll[i] : low;
  }
  int at = 0;
  while (ll[at] != top) at++;
#pragma omp simd
  for (int i = 0; i < S; i++) lik[i] = ll[i];
  shiftedExp(lik, S, top, expFloor);
  const double atTop = lik[at];
  lik[at] = 0.0;
  const double lpd = top + std::log1p(sumOf(lik, S)) - std::log((double)S);
  lik[at] = atTop;
  const double scale = std::exp(top);
#pragma omp simd
  for (int i = 0; i < S; i++) lik[i] *= scale;
  const double rEff = relativeEff(lik, S, chains, rest);
#pragma omp simd
  for (int i = 0; i < S; i++) tmp[i] = -ll[i];
  Ranked* rank = reinterpret_cast<Ranked*>(rest);
  const double khat = psisWeights(tmp, S, rEff, lw, rank, rest + 2 * S, flags);
  double lwTop;
  const double norm = logSumExp(lw, S, e, &lwTop);
  // Normalised log weights and the weights: those of logSumExp rescaled
  // where it formed them.
#pragma omp simd
  for (int i = 0; i < S; i++) lw[i] -= norm;
  if (lwTop == lwTop) {
    const double f = std::exp(lwTop - norm);
#pragma omp simd
    for (int i = 0; i < S; i++) tmp[i] = e[i] * f;
  } else {
#pragma omp simd
    for (int i = 0; i < S; i++) tmp[i] = lw[i];
    shiftedExp(tmp, S, 0.0, expFloor);
  }
  // elpd as the log of sum lik w, where no term is lost to the floors of
  // lik and w (every ll within e^-60 of the largest, every weight above 0)
  // and exp(top) is a normal number; otherwise the log of the sum of
  // exp(ll + log w).
  double wLow = tmp[0];
#pragma omp simd reduction(min : wLow)
  for (int i = 1; i < S; i++) wLow = tmp[i] < wLow ? tmp[i] : wLow;
  double elpd;
  if (low - top > expFloor && top > -700.0 && top < 700.0 && wLow > 0.0) {
    v4 acc = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= S; i += 4) acc += load4(lik + i) * load4(tmp + i);
    double a0 = acc[0];
    for (; i < S; i++) a0 += lik[i] * tmp[i];
    elpd = std::log((a0 + acc[1]) + (acc[2] + acc[3]));
  } else {
    double* sum = rest;
#pragma omp simd
    for (int i = 0; i < S; i++) sum[i] = ll[i] + lw[i];
    elpd = logSumExp(sum, S, e, nullptr);
  }
  // The weights' squares.
#pragma omp simd
  for (int i = 0; i < S; i++) tmp[i] *= tmp[i];
  const double ss = sumOf(tmp, S);
  const double nEff = 1.0 / ss * rEff;
  // mcse_elpd: the variance of log(E + sd z) over normal quantiles z, the
  // non-positive values left out.
  const double E = std::exp(elpd);
  v4 va = {0.0, 0.0, 0.0, 0.0};
  int i4 = 0;
  for (; i4 + 4 <= S; i4 += 4)
    va += load4(tmp + i4) * ((load4(lik + i4) - E) * (load4(lik + i4) - E));
  double v0 = va[0];
  for (; i4 < S; i4++) v0 += tmp[i4] * ((lik[i4] - E) * (lik[i4] - E));
  const double ve = (v0 + va[1]) + (va[2] + va[3]);
  const double sd = std::sqrt(ve);
  // The variance of log(E + sd z) = log E + log1p(rho z), rho = sd / E:
  // for rho |z| at most 1/4 by the series (the terms past rho^32 below
  // 2^-53 of the first), a sum of 32 terms instead of a thousand logs.
  const double* D = zn + mcseDraws;
  const double rho = sd / E;
  double varElpd;
  if (rho * D[0] <= 0.25) {
    double h = D[mcseOrder];
    for (int n = mcseOrder - 1; n >= 2; n--) h = h * rho + D[n];
    varElpd = h * (rho * rho) * ((double)mcseDraws / (mcseDraws - 1));
  } else {
    double* z = rest;
    int m = 0;
    for (int r = 0; r < mcseDraws; r++) {
      const double v = E + sd * zn[r];
      z[m] = v;
      m += v > 0.0;
    }
    logArray(z, z + mcseDraws, m);
    varElpd = varR(z + mcseDraws, m);
  }
  out[0] = elpd;
  out[1] = std::sqrt(varElpd / rEff);
  out[2] = lpd - elpd;
  out[3] = -2.0 * elpd;
  out[4] = khat;
  out[5] = nEff;
  out[6] = rEff;
  return flags;
}

// Compiled for two and for four vector lanes; the sums above keep a fixed
// order, so both give the same bits.
int looPlain(const double* ll, int S, int chains, const double* zn, double* work, double* out) {
  return looBody(ll, S, chains, zn, work, out);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE int looWide(const double* ll, int S, int chains, const double* zn, double* work,
                          double* out) {
  return looBody(ll, S, chains, zn, work, out);
}
#endif

}  // namespace

int looColumn(const double* ll, int S, int chains, const double* zn, double* work, double* out) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return looWide(ll, S, chains, zn, work, out);
#endif
  return looPlain(ll, S, chains, zn, work, out);
}

namespace {

inline __attribute__((always_inline)) int waicBody(const double* ll, int S, double* work, double* out) {
  for (int c = 0; c < waicColumns; c++) out[c] = NAN;
  if (!allFinite(ll, S)) return pwNonFinite;
  const double lpd = logSumExp(ll, S, work, nullptr) - std::log((double)S);
  const double p = varR(ll, S);
  out[0] = lpd - p;
  out[1] = p;
  out[2] = -2.0 * (lpd - p);
  return 0;
}

int waicPlain(const double* ll, int S, double* work, double* out) { return waicBody(ll, S, work, out); }
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE int waicWide(const double* ll, int S, double* work, double* out) {
  return waicBody(ll, S, work, out);
}
#endif

}  // namespace

int waicColumn(const double* ll, int S, double* work, double* out) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return waicWide(ll, S, work, out);
#endif
  return waicPlain(ll, S, work, out);
}
