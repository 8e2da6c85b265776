// The unit-level mixture density of the marginal log-likelihood, one draw and unit at a time.
#include "numeric/numeric.h"
#include <cmath>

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
  double* delta = logw + K;
  for (int k = 0; k < K; k++) logw[k] = std::log(w[s + k * S]);
  for (int r = 0; r < q; r++) {
    const double* L = loc[r];
    double mean = 0.0;
    for (int k = 0; k < K; k++) mean += w[s + k * S] * L[s + k * S];
    for (int k = 0; k < K; k++) delta[k * q + r] = L[s + k * S] - mean;
  }
  return !std::isnan(logdetD) && sigma2 > 0.0;
}

double marginalUnitDensity(double ee, const double* a, const double* G, int nObs,
                           const double* rec, int q, int K, double* work) {
  const double sigma2 = rec[0];
  const double* s2Dinv = rec + 3;
  const double* logw = s2Dinv + q * q;
  const double* delta = logw + K;
  // M = sigma2 D^-1 + Z'Z, whose Cholesky factor gives both r'M^-1 r and log det M.
  double* M = work;
  double* terms = M + q * q;
  double* Gd = terms + K;
  double* v = Gd + q;
  for (int r = 0; r < q * q; r++) M[r] = G[r] + s2Dinv[r];
  if (!choleskyLower(M, q)) return NAN;
  double logdetM = 0.0;
  for (int j = 0; j < q; j++) logdetM += std::log(M[j * q + j]);
  logdetM *= 2.0;
  double top = -INFINITY;
  for (int k = 0; k < K; k++) {
    if (logw[k] == -INFINITY) {
      terms[k] = -INFINITY;
      continue;
    }
    const double* d = delta + k * q;
    double da = 0.0, dGd = 0.0;
    for (int r = 0; r < q; r++) {
      double g = 0.0;
      for (int t = 0; t < q; t++) g += G[r * q + t] * d[t];
      Gd[r] = g;
      da += d[r] * a[r];
      dGd += d[r] * g;
    }
    const double rr = ee - 2.0 * da + dGd;
    // r'M^-1 r as |L^-1 r|^2 with r = Z'e - Z'Z delta_k.
    double quad = rr;
    for (int i = 0; i < q; i++) {
      double s = a[i] - Gd[i];
      for (int t = 0; t < i; t++) s -= M[i * q + t] * v[t];
      v[i] = s / M[i * q + i];
      quad -= v[i] * v[i];
    }
    terms[k] = logw[k] - 0.5 * quad / sigma2;
    if (terms[k] > top) top = terms[k];
  }
  double sum = 0.0;
  for (int k = 0; k < K; k++) {
    const double x = terms[k] - top;
    // Below this exp() gives zero, so the call is saved without changing the sum.
    if (x > -746.0) sum += std::exp(x);
  }
  const double logdet = (nObs - q) * rec[1] + logdetM + rec[2];
  return top + std::log(sum) - 0.5 * (nObs * std::log(2.0 * M_PI) + logdet);
}

void meanAndVariance(const double* x, int S, double& mean, double& var) {
  long double s = 0.0L;
  for (int i = 0; i < S; i++) s += x[i];
  const double m0 = (double)(s / S);
  // A second pass against the first mean, as R's mean() refines it.
  long double c = 0.0L;
  for (int i = 0; i < S; i++) c += x[i] - m0;
  mean = m0 + (double)(c / S);
  if (S < 2) {
    var = NAN;
    return;
  }
  long double ss = 0.0L;
  for (int i = 0; i < S; i++) {
    const double dv = x[i] - mean;
    ss += (long double)dv * dv;
  }
  var = (double)(ss / (S - 1));
}
