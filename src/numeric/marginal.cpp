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

namespace {

// A component whose term lies this far below the largest adds less than
// exp(-40) = 4e-18 of it, under the rounding of the sum: it is left out and
// its exp() saved.
const double negligible = -40.0;

// Q > 0 fixes q at compile time, so that the small loops unroll; Q = 0 takes
// it from `qr`.
template <int Q>
inline double unitDensity(double ee, const double* a, const double* G, int nObs,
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
  double Ml[L * L], Gl[L * L], al[L], Gdl[L], vl[L], invl[L];
  double* terms = work;
  double* M = Q > 0 ? Ml : terms + K;
  double* Gd = Q > 0 ? Gdl : M + q * q;
  double* v = Q > 0 ? vl : Gd + q;
  double* inv = Q > 0 ? invl : v + q;
  if (Q > 0) {
    for (int r = 0; r < q * q; r++) Gl[r] = G[r];
    for (int r = 0; r < q; r++) al[r] = a[r];
    G = Gl;
    a = al;
  }
  for (int r = 0; r < q * q; r++) M[r] = G[r] + s2Dinv[r];
  double logdetM = 0.0;
  for (int j = 0; j < q; j++) {
    double d = M[j * q + j];
    for (int k = 0; k < j; k++) d -= M[j * q + k] * M[j * q + k];
    if (!(d > 0.0) || !std::isfinite(d)) return NAN;
    const double ljj = std::sqrt(d);
    M[j * q + j] = ljj;
    inv[j] = 1.0 / ljj;
    logdetM += std::log(ljj);
    for (int i = j + 1; i < q; i++) {
      double s = M[i * q + j];
      for (int k = 0; k < j; k++) s -= M[i * q + k] * M[j * q + k];
      M[i * q + j] = s * inv[j];
    }
  }
  logdetM *= 2.0;
  // Products by reciprocals in the loop over the components: its divisions
  // were most of its time.
  const double half = 0.5 / sigma2;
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
      v[i] = s * inv[i];
      quad -= v[i] * v[i];
    }
    terms[k] = logw[k] - quad * half;
    if (terms[k] > top) top = terms[k];
  }
  double sum = 0.0;
  for (int k = 0; k < K; k++) {
    const double x = terms[k] - top;
    if (x > negligible) sum += std::exp(x);
  }
  const double logdet = (nObs - q) * rec[1] + logdetM + rec[2];
  return top + std::log(sum) - 0.5 * (nObs * std::log(2.0 * M_PI) + logdet);
}

}  // namespace

double marginalUnitDensity(double ee, const double* a, const double* G, int nObs,
                           const double* rec, int q, int K, double* work) {
  switch (q) {
    case 1: return unitDensity<1>(ee, a, G, nObs, rec, q, K, work);
    case 2: return unitDensity<2>(ee, a, G, nObs, rec, q, K, work);
    case 3: return unitDensity<3>(ee, a, G, nObs, rec, q, K, work);
    default: return unitDensity<0>(ee, a, G, nObs, rec, q, K, work);
  }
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
