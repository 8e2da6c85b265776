// The effects' covariance under half-t priors on its sds: per dimension for
// uncorrelated effects, or whole under the hierarchical inverse-Wishart.
//
// Each sd's half-t(nu, A_l) prior is the scale mixture d_l | a_l ~ IG(nu / 2,
// nu / a_l), a_l ~ IG(1 / 2, 1 / A_l^2), and for a full covariance D | a ~
// IW(nu + q - 1, 2 nu diag(1 / a)) has the same marginals (Huang and Wand
// 2013). Both halves are conjugate: a_l given D is inverse-gamma, D given a
// and the deviations b_i - mu_i is inverse-gamma or inverse-Wishart. Unlike
// an inverse-gamma prior with a small shape, whose density on the sd falls
// like s^-(2 shape + 1) from zero, the half-t is flat near zero and does not
// pull a weakly determined sd down.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <cmath>

void lowerInverse(const double* L, double* Li, int q) {
  for (int j = 0; j < q; j++)
    for (int i = 0; i < q; i++) {
      if (i < j) {
        Li[i * q + j] = 0.0;
        continue;
      }
      double acc = i == j ? 1.0 : 0.0;
      for (int k = j; k < i; k++) acc -= L[i * q + k] * Li[k * q + j];
      Li[i * q + j] = acc / L[i * q + i];
    }
}

// inv = D^-1 for D of q x q (row-major) through its Cholesky factor;
// `scratch` takes 2 q^2. False when D is not positive definite.
bool invertSmall(const double* D, double* inv, int q, double* scratch) {
  double* L = scratch;
  for (int e = 0; e < q * q; e++) L[e] = D[e];
  if (!choleskyLower(L, q)) return false;
  // L^-1, then D^-1 = L^-T L^-1.
  double* Li = L + q * q;
  lowerInverse(L, Li, q);
  for (int l = 0; l < q; l++)
    for (int m = 0; m < q; m++) {
      double acc = 0.0;
      for (int k = std::max(l, m); k < q; k++) acc += Li[k * q + l] * Li[k * q + m];
      inv[l * q + m] = acc;
    }
  return true;
}

bool invertCovariance(SamplerState& s) {
  return invertSmall(s.effectCov.data(), s.effectCovInv.data(), s.q, s.covScratch.data());
}

// a_l | d ~ IG((nu + c) / 2, nu p_l + 1 / A_l^2): c = 1 and p_l = 1 / d_l for
// one variance, c = q and p_l = (D^-1)_ll for a full covariance.
double drawAux(double nu, double c, double p, double A) {
  return 1.0 / Rf_rgamma(0.5 * (nu + c), 1.0 / (nu * p + 1.0 / (A * A)));
}

void updateHalfTVariance(SamplerState& s, int l, double ssb) {
  const double nu = s.options.effectSdDf, A = s.options.effectSdScales[l];
  double* ev = s.effectVar.Store();
  double* aux = s.effectAux.data();
  aux[l] = drawAux(nu, 1.0, 1.0 / ev[l], A);
  ev[l] = 1.0 / Rf_rgamma(0.5 * (nu + s.n), 1.0 / (nu / aux[l] + 0.5 * ssb));
}

// D ~ IW(df, Psi) as the inverse of a Wishart(df, Psi^-1) draw by Bartlett's
// decomposition: with Psi = U U' (U lower) and A lower triangular, A_jj^2 ~
// chi^2(df - j) and A_ij ~ N(0, 1) below the diagonal, drawn column by
// column, D = (U A^-T)(U A^-T)'. False when Psi is not positive definite.
bool drawInverseWishart(double* D, const double* psi, double df, int q,
                               double* scratch) {
  double* U = scratch;
  double* A = U + q * q;
  double* B = A + q * q;
  for (int e = 0; e < q * q; e++) U[e] = psi[e];
  if (!choleskyLower(U, q)) return false;
  for (int e = 0; e < q * q; e++) A[e] = 0.0;
  for (int j = 0; j < q; j++) {
    A[j * q + j] = std::sqrt(Rf_rgamma(0.5 * (df - j), 2.0));
    for (int i = j + 1; i < q; i++) A[i * q + j] = Rf_rnorm(0.0, 1.0);
  }
  // M = A^-1, lower triangular.
  double* M = B;
  lowerInverse(A, M, q);
  // C = U M' (U lower, M' upper), then D = C C'.
  double* C = A;
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) {
      double acc = 0.0;
      for (int k = 0; k <= i; k++) acc += U[i * q + k] * M[j * q + k];
      C[i * q + j] = acc;
    }
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) {
      double acc = 0.0;
      for (int k = 0; k < q; k++) acc += C[i * q + k] * C[j * q + k];
      D[i * q + j] = acc;
    }
  // Exactly symmetric, whatever the rounding of the two triangles.
  for (int i = 0; i < q; i++)
    for (int j = 0; j < i; j++) D[j * q + i] = D[i * q + j];
  return true;
}

// The covariance of q-vectors v_1..v_count around their means given their
// cross products S = sum v v' (q x q, row-major; only the diagonal for
// uncorrelated ones), under either prior; var, cov and covInv follow.
// `scratch` takes 4 q^2. False when a matrix is not positive definite.
bool drawCovariance(const CovariancePrior& p, const double* S, int count, int q,
                    double* var, double* cov, double* covInv, double* aux,
                    double* scratch) {
  if (!p.full) {
    for (int l = 0; l < q; l++) {
      const double ss = S[l * q + l];
      if (p.halfT) {
        aux[l] = drawAux(p.dof, 1.0, 1.0 / var[l], p.scales[l]);
        var[l] = 1.0 / Rf_rgamma(0.5 * (p.dof + count), 1.0 / (p.dof / aux[l] + 0.5 * ss));
      } else {
        var[l] = 1.0 / Rf_rgamma(p.shape + 0.5 * count, 1.0 / (p.rates[l] + 0.5 * ss));
      }
    }
    for (int e = 0; e < q * q; e++) cov[e] = covInv[e] = 0.0;
    for (int l = 0; l < q; l++) {
      cov[l * q + l] = var[l];
      covInv[l * q + l] = 1.0 / var[l];
    }
    return true;
  }
  const double nu = p.dof;
  for (int l = 0; l < q; l++) aux[l] = drawAux(nu, (double)q, covInv[l * q + l], p.scales[l]);
  // Psi = 2 nu diag(1 / a) + S.
  double* psi = scratch + 3 * q * q;
  for (int e = 0; e < q * q; e++) psi[e] = S[e];
  for (int l = 0; l < q; l++) psi[l * q + l] += 2.0 * nu / aux[l];
  if (!drawInverseWishart(cov, psi, nu + q - 1 + count, q, scratch) ||
      !invertSmall(cov, covInv, q, scratch))
    return false;
  for (int l = 0; l < q; l++) var[l] = cov[l * q + l];
  return true;
}

void updateEffectCovariance(SamplerState& s) {
  const int n = s.n, q = s.q;
  const double* ue = s.unitEffects.Store();
  const double* um = s.unitMeans.Store();
  // S = sum_i (b_i - mu_i)(b_i - mu_i)', the lower triangle, then mirrored.
  double* S = s.covScratch.data() + 4 * q * q;
  for (int e = 0; e < q * q; e++) S[e] = 0.0;
  for (int i = 0; i < n; i++)
    for (int l = 0; l < q; l++) {
      const double dl = ue[(size_t)l * n + i] - um[(size_t)l * n + i];
      for (int m = 0; m <= l; m++)
        S[l * q + m] += dl * (ue[(size_t)m * n + i] - um[(size_t)m * n + i]);
    }
  for (int l = 0; l < q; l++)
    for (int m = 0; m < l; m++) S[m * q + l] = S[l * q + m];
  CovariancePrior p;
  p.halfT = p.full = true;
  p.dof = s.options.effectSdDf;
  p.scales = s.options.effectSdScales;
  if (!drawCovariance(p, S, n, q, s.effectVar.Store(), s.effectCov.data(),
                      s.effectCovInv.data(), s.effectAux.data(), s.covScratch.data()))
    notPositiveDefinite("the effects' covariance", s.iteration);
}
