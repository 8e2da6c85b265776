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

bool invertCovariance(SamplerState& s) {
  const int q = s.q;
  double* L = s.covScratch.data();
  double* inv = s.effectCovInv.data();
  for (int e = 0; e < q * q; e++) L[e] = s.effectCov[e];
  if (!choleskyLower(L, q)) return false;
  // Columns of L^-1, then D^-1 = L^-T L^-1.
  double* Li = L + q * q;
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
  for (int l = 0; l < q; l++)
    for (int m = 0; m < q; m++) {
      double acc = 0.0;
      for (int k = std::max(l, m); k < q; k++) acc += Li[k * q + l] * Li[k * q + m];
      inv[l * q + m] = acc;
    }
  return true;
}

// a_l | d ~ IG((nu + c) / 2, nu p_l + 1 / A_l^2): c = 1 and p_l = 1 / d_l for
// one variance, c = q and p_l = (D^-1)_ll for a full covariance.
static double drawAux(double nu, double c, double p, double A) {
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
static bool drawInverseWishart(double* D, const double* psi, double df, int q,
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
  // M = A^-1 in place of A, lower triangular, column by column.
  double* M = B;
  for (int j = 0; j < q; j++)
    for (int i = 0; i < q; i++) {
      if (i < j) {
        M[i * q + j] = 0.0;
        continue;
      }
      double acc = i == j ? 1.0 : 0.0;
      for (int k = j; k < i; k++) acc -= A[i * q + k] * M[k * q + j];
      M[i * q + j] = acc / A[i * q + i];
    }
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

void updateEffectCovariance(SamplerState& s) {
  const int n = s.n, q = s.q;
  const double nu = s.options.effectSdDf;
  const double* A = s.options.effectSdScales;
  const double* ue = s.unitEffects.Store();
  const double* um = s.unitMeans.Store();
  double* aux = s.effectAux.data();
  double* D = s.effectCov.data();
  const double* Dinv = s.effectCovInv.data();
  for (int l = 0; l < q; l++) aux[l] = drawAux(nu, (double)q, Dinv[l * q + l], A[l]);
  // Psi = 2 nu diag(1 / a) + sum_i (b_i - mu_i)(b_i - mu_i)'.
  double* psi = s.covScratch.data() + 3 * q * q;
  for (int e = 0; e < q * q; e++) psi[e] = 0.0;
  for (int i = 0; i < n; i++)
    for (int l = 0; l < q; l++) {
      const double dl = ue[(size_t)l * n + i] - um[(size_t)l * n + i];
      for (int m = 0; m <= l; m++)
        psi[l * q + m] += dl * (ue[(size_t)m * n + i] - um[(size_t)m * n + i]);
    }
  for (int l = 0; l < q; l++) {
    psi[l * q + l] += 2.0 * nu / aux[l];
    for (int m = 0; m < l; m++) psi[m * q + l] = psi[l * q + m];
  }
  if (!drawInverseWishart(D, psi, nu + q - 1 + n, q, s.covScratch.data()) ||
      !invertCovariance(s))
    notPositiveDefinite("the effects' covariance", s.iteration);
  double* ev = s.effectVar.Store();
  for (int l = 0; l < q; l++) ev[l] = D[l * q + l];
}
