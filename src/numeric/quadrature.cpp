// Adaptive Gauss-Hermite quadrature of a unit's binary or count likelihood over a normal mixture of its effects.
#include "numeric/numeric.h"
#include <Rmath.h>
#include <cmath>

void gaussHermite(int n, double* x, double* logw) {
  // Newton's method on the orthonormal Hermite recurrence from the usual
  // asymptotic starting points; the nodes are symmetric about zero.
  const double pim4 = 0.7511255444649425;  // pi^(-1/4)
  double z = 0.0, pp = 1.0;
  const int half = (n + 1) / 2;
  for (int i = 0; i < half; i++) {
    if (i == 0) z = std::sqrt(2.0 * n + 1) - 1.85575 * std::pow(2.0 * n + 1, -0.16667);
    else if (i == 1) z -= 1.14 * std::pow((double)n, 0.426) / z;
    else if (i == 2) z = 1.86 * z - 0.86 * x[0];
    else if (i == 3) z = 1.91 * z - 0.91 * x[1];
    else z = 2.0 * z - x[i - 2];
    for (int it = 0; it < 100; it++) {
      double p1 = pim4, p2 = 0.0;
      for (int j = 1; j <= n; j++) {
        const double p3 = p2;
        p2 = p1;
        p1 = z * std::sqrt(2.0 / j) * p2 - std::sqrt((j - 1.0) / j) * p3;
      }
      pp = std::sqrt(2.0 * n) * p2;
      const double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) <= 1e-15 * (1.0 + std::fabs(z))) break;
    }
    if (2 * i + 1 == n) z = 0.0;
    x[i] = z;
    x[n - 1 - i] = -z;
    logw[i] = logw[n - 1 - i] = std::log(2.0) - 2.0 * std::log(std::fabs(pp));
  }
}

namespace {

const double log2pi = 1.8378770664093454836;
const double logTwo = 0.69314718055994530942;
// As in the gaussian mixture: a component this far below the best term so
// far adds less than exp(-40) of it.
const double negligible = 40.0;

// log Phi(x) and phi(x) / Phi(x), both from the log scale so that far
// tails keep their accuracy.
inline double logPhi(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 1); }
inline double millsInverse(double x, double lp) { return std::exp(Rf_dnorm4(x, 0.0, 1.0, 1) - lp); }

// One row's log-probability, less the terms free of eta (glmConstant), and
// with `d` its first and second derivatives in eta.
inline double rowLogLik(int family, double y, double t, double r, double e, double* d) {
  switch (family) {
    case glmLogit: {
      // One exponential for the value and both derivatives.
      const double ex = std::exp(-std::fabs(e));
      const double l = y * e - t * ((e > 0.0 ? e : 0.0) + std::log1p(ex));
      if (d) {
        const double p = e > 0.0 ? 1.0 / (1.0 + ex) : ex / (1.0 + ex);
        d[0] = y - t * p;
        d[1] = -t * p * (1.0 - p);
      }
      return l;
    }
    case glmProbit: {
      const double lp = logPhi(e), lq = logPhi(-e);
      const double l = (y > 0.0 ? y * lp : 0.0) + (t > y ? (t - y) * lq : 0.0);
      if (d) {
        const double a = millsInverse(e, lp), b = millsInverse(-e, lq);
        d[0] = y * a - (t - y) * b;
        d[1] = -y * a * (e + a) - (t - y) * b * (b - e);
      }
      return l;
    }
    case glmPoisson: {
      const double mu = std::exp(e);
      if (d) d[0] = y - mu, d[1] = -mu;
      return y * e - mu;
    }
    default: {  // negative binomial of size r
      const double lr = std::log(r);
      // log(r + mu) without overflow of mu.
      const double lsum = e > lr ? e + std::log1p(std::exp(lr - e)) : lr + std::log1p(std::exp(e - lr));
      if (d) {
        const double f = 1.0 / (1.0 + std::exp(lr - e));  // mu / (r + mu)
        d[0] = y - (y + r) * f;
        d[1] = -(y + r) * f * (1.0 - f);
      }
      return y * e - (y + r) * lsum + r * lr;
    }
  }
}

// The unit's log-likelihood at effects b (q), plus the prior's log kernel
// -(b - delta)' Dinv (b - delta) / 2; with g and h also its gradient (q)
// and Hessian (q x q).
double logIntegrand(int family, int nObs, int q, const double* y, const double* tr, const double* z,
                    const double* eta, double r, const double* Dinv, const double* delta, int K,
                    const double* b, double* g, double* h) {
  double f = 0.0, d[2];
  if (g) {
    for (int a = 0; a < q; a++) g[a] = 0.0;
    for (int a = 0; a < q * q; a++) h[a] = 0.0;
  }
  for (int j = 0; j < nObs; j++) {
    const double* zj = z + (long long)j * q;
    double e = eta[j];
    for (int a = 0; a < q; a++) e += zj[a] * b[a];
    f += rowLogLik(family, y[j], tr[j], r, e, g ? d : nullptr);
    if (g)
      for (int a = 0; a < q; a++) {
        g[a] += zj[a] * d[0];
        for (int c = 0; c < q; c++) h[a * q + c] += zj[a] * zj[c] * d[1];
      }
  }
  double quad = 0.0;
  for (int a = 0; a < q; a++) {
    double s = 0.0;
    for (int c = 0; c < q; c++) s += Dinv[a * q + c] * (b[c] - delta[c * K]);
    quad += (b[a] - delta[a * K]) * s;
    if (g) g[a] -= s;
  }
  if (g)
    for (int a = 0; a < q * q; a++) h[a] -= Dinv[a];
  return f - 0.5 * quad;
}

}  // namespace

double glmRowConstant(int family, double y, double t) {
  if (family == glmLogit || family == glmProbit) return Rf_lchoose(t, y);
  return -Rf_lgammafn(y + 1.0);
}

int glmWorkSize(int q, int K) { return K + 6 * q * q + 8 * q; }


double glmUnitDensity(int family, int nObs, int q, const double* y, const double* tr, const double* rc,
                      const double* z, const double* eta, double r, const double* rec, const int* order,
                      int K, int nodes, const double* ghx, const double* ghlw, double* work) {
  const double logdetD = rec[2];
  const double* Dinv = rec + 3;
  const double* logw = Dinv + q * q;
  const double* delta = logw + K;
  double* terms = work;
  double* b = terms + K;
  double* g = b + q;
  double* step = g + q;
  double* bn = step + q;
  double* v = bn + q;
  int* idx = (int*)(v + q);  // q ints within 2q doubles
  double* h = v + 3 * q;
  double* L = h + q * q;
  // The terms free of the effects; lgammafn, unlike lchoose, is safe off
  // R's thread at a positive argument.
  double cst = 0.0;
  for (int j = 0; j < nObs; j++) cst += rc[j];
  if (family == glmNegbin) {
    const double lr = Rf_lgammafn(r);
    for (int j = 0; j < nObs; j++) cst += Rf_lgammafn(y[j] + r) - lr;
  }
  int used = 0;
  double best = -INFINITY;
  for (int o = 0; o < K; o++) {
    const int k = order[o];
    // The unit's probability is at most 1, so a component's term is at most
    // its log weight; the components come by decreasing weight.
    if (!(logw[k] > best - negligible)) break;
    const double* dk = delta + k;
    // The mode of the integrand by Newton's method, each step halved until
    // it does not lower the (concave) log integrand. It stops once the
    // Newton decrement puts the mode's log integrand within 1e-15 of this
    // one, or when rounding no longer lets a step gain: the rule's value
    // moves with the centre only to second order.
    for (int a = 0; a < q; a++) b[a] = dk[a * K];
    double f = 0.0;
    bool ok = true;
    for (int it = 0; it < 60; it++) {
      f = logIntegrand(family, nObs, q, y, tr, z, eta, r, Dinv, dk, K, b, g, h);
      for (int a = 0; a < q * q; a++) L[a] = -h[a];
      if (!std::isfinite(f) || !choleskyLower(L, q)) {
        ok = false;
        break;
      }
      // step = (-H)^-1 g through the factor.
      for (int a = 0; a < q; a++) {
        double s = g[a];
        for (int c = 0; c < a; c++) s -= L[a * q + c] * step[c];
        step[a] = s / L[a * q + a];
      }
      double dec = 0.0;
      for (int a = 0; a < q; a++) dec += step[a] * step[a];
      for (int a = q - 1; a >= 0; a--) {
        double s = step[a];
        for (int c = a + 1; c < q; c++) s -= L[c * q + a] * step[c];
        step[a] = s / L[a * q + a];
      }
      if (dec < 2e-15 || it == 59) break;
      double t = 1.0;
      bool gained = false;
      for (int half = 0; half < 30; half++, t *= 0.5) {
        for (int a = 0; a < q; a++) bn[a] = b[a] + t * step[a];
        const double fn = logIntegrand(family, nObs, q, y, tr, z, eta, r, Dinv, dk, K, bn, nullptr, nullptr);
        if (fn >= f) {
          gained = true;
          break;
        }
      }
      if (!gained) break;
      for (int a = 0; a < q; a++) b[a] = bn[a];
    }
    if (!ok) return NAN;
    // Nodes b + sqrt(2) L'^-1 x on the tensor grid, L L' the negative
    // Hessian at the mode; the sum of exponentials kept on the log scale.
    double logdetL = 0.0;
    for (int a = 0; a < q; a++) logdetL += std::log(L[a * q + a]);
    for (int a = 0; a < q; a++) idx[a] = 0;
    double top = -INFINITY, sum = 0.0;
    for (;;) {
      for (int a = q - 1; a >= 0; a--) {
        double s = M_SQRT2 * ghx[idx[a]];
        for (int c = a + 1; c < q; c++) s -= L[c * q + a] * v[c];
        v[a] = s / L[a * q + a];
      }
      double lw = 0.0;
      for (int a = 0; a < q; a++) {
        bn[a] = b[a] + v[a];
        lw += ghlw[idx[a]] + ghx[idx[a]] * ghx[idx[a]];
      }
      const double val = lw + logIntegrand(family, nObs, q, y, tr, z, eta, r, Dinv, dk, K, bn, nullptr, nullptr);
      if (val > top) {
        sum = sum * std::exp(top - val) + 1.0;
        top = val;
      } else if (val == val) {
        sum += std::exp(val - top);
      }
      int a = 0;
      while (a < q && ++idx[a] == nodes) idx[a++] = 0;
      if (a == q) break;
    }
    if (!(top > -INFINITY)) continue;
    const double logI = top + std::log(sum) + 0.5 * q * (logTwo - log2pi) - logdetL - 0.5 * logdetD + cst;
    terms[used++] = logw[k] + logI;
    if (terms[used - 1] > best) best = terms[used - 1];
  }
  if (!(best > -INFINITY)) return -INFINITY;
  double sum = 0.0;
  for (int u = 0; u < used; u++) sum += std::exp(terms[u] - best);
  return best + std::log(sum);
}
