// The moves that integrate the locations out, under a full covariance, run in a basis where it and the base distribution's are both diagonal.
//
// The collapsed labels and the split-merge moves integrate each component's
// location out dimension by dimension, which needs D and the base
// covariance B = diag(baseVar) diagonal together. With D = L L' and L^-1 B
// L^-T = V Lambda V', the map T = V' L^-1 takes D to the identity and B to
// Lambda: the effects T b_i, the locations T mu_k ~ N(T m, Lambda) are a
// mixture of the same form with diagonal covariances. A partition's
// probability given the effects only changes by the constant |T|^n there,
// so both moves run unchanged on the mapped state, and the locations they
// draw map back through T^-1.
#include "blocks/blocks.h"
#include <cmath>

namespace {
// Eigenvalues (into w) and eigenvectors (columns of V) of the symmetric A
// (q x q, row-major, overwritten) by cyclic Jacobi rotations.
void symmetricEigen(double* A, double* V, double* w, int q) {
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) V[i * q + j] = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 60; sweep++) {
    double off = 0.0, all = 0.0;
    for (int i = 0; i < q; i++)
      for (int j = 0; j < q; j++) {
        all += A[i * q + j] * A[i * q + j];
        if (i != j) off += A[i * q + j] * A[i * q + j];
      }
    if (off <= 1e-30 * all) break;
    for (int p = 0; p < q - 1; p++)
      for (int r = p + 1; r < q; r++) {
        const double apr = A[p * q + r];
        if (apr == 0.0) continue;
        const double theta = (A[r * q + r] - A[p * q + p]) / (2.0 * apr);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < q; k++) {
          const double akp = A[k * q + p], akr = A[k * q + r];
          A[k * q + p] = c * akp - s * akr;
          A[k * q + r] = s * akp + c * akr;
        }
        for (int k = 0; k < q; k++) {
          const double apk = A[p * q + k], ark = A[r * q + k];
          A[p * q + k] = c * apk - s * ark;
          A[r * q + k] = s * apk + c * ark;
        }
        for (int k = 0; k < q; k++) {
          const double vkp = V[k * q + p], vkr = V[k * q + r];
          V[k * q + p] = c * vkp - s * vkr;
          V[k * q + r] = s * vkp + c * vkr;
        }
      }
  }
  for (int i = 0; i < q; i++) w[i] = A[i * q + i];
}

// out (q x m, dimension by dimension) = M in for M of q x q.
void mapColumns(const double* M, int q, const double* in, double* out, long long m) {
  for (long long j = 0; j < m; j++)
    for (int l = 0; l < q; l++) {
      double acc = 0.0;
      for (int k = 0; k < q; k++) acc += M[l * q + k] * in[(size_t)k * m + j];
      out[(size_t)l * m + j] = acc;
    }
}
}  // namespace

void enterDiagonalBasis(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  double* L = s.covScratch.data();
  double* Li = L + q * q;
  double* A = Li + q * q;
  double* V = A + q * q;
  double* T = s.basisMaps.data();
  double* Tinv = T + q * q;
  double* lambda = Tinv + q * q;
  for (int e = 0; e < q * q; e++) L[e] = s.effectCov[e];
  if (!choleskyLower(L, q)) notPositiveDefinite("the effects' covariance", s.iteration);
  lowerInverse(L, Li, q);
  const double* bv = s.baseVar.Store();
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) {
      double acc = 0.0;
      for (int k = 0; k < q; k++) acc += Li[i * q + k] * bv[k] * Li[j * q + k];
      A[i * q + j] = acc;
    }
  symmetricEigen(A, V, lambda, q);
  // T = V' L^-1, T^-1 = L V.
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) {
      double t = 0.0, u = 0.0;
      for (int k = 0; k < q; k++) {
        t += V[k * q + i] * Li[k * q + j];
        u += L[i * q + k] * (k <= i ? 1.0 : 0.0) * V[k * q + j];
      }
      T[i * q + j] = t;
      Tinv[i * q + j] = u;
    }
  double* saved = s.basisSaved.data();  // effects, locations, mapped locations, 3 q
  double* ue = s.unitEffects.Store();
  double* loc = s.componentLocations.Store();
  std::copy(ue, ue + (size_t)q * n, saved);
  std::copy(loc, loc + (size_t)q * K, saved + (size_t)q * n);
  double* mappedLoc = saved + (size_t)q * (n + K);
  double* hyper = mappedLoc + (size_t)q * K;
  double* ev = s.effectVar.Store();
  double* bm = s.baseMean.Store();
  double* bvw = s.baseVar.Store();
  for (int l = 0; l < q; l++) {
    hyper[l] = ev[l];
    hyper[q + l] = bm[l];
    hyper[2 * q + l] = bvw[l];
  }
  mapColumns(T, q, saved, ue, n);
  mapColumns(T, q, saved + (size_t)q * n, loc, K);
  std::copy(loc, loc + (size_t)q * K, mappedLoc);
  mapColumns(T, q, hyper + q, bm, 1);
  for (int l = 0; l < q; l++) {
    ev[l] = 1.0;
    bvw[l] = lambda[l];
  }
}

void leaveDiagonalBasis(SamplerState& s) {
  const int n = s.n, q = s.q, K = s.K;
  const double* Tinv = s.basisMaps.data() + q * q;
  double* saved = s.basisSaved.data();
  double* ue = s.unitEffects.Store();
  double* loc = s.componentLocations.Store();
  const double* origLoc = saved + (size_t)q * n;
  const double* mappedLoc = origLoc + (size_t)q * K;
  const double* hyper = mappedLoc + (size_t)q * K;
  std::copy(saved, saved + (size_t)q * n, ue);
  // A location the moves left alone gets its own value back, not its round
  // trip through T and T^-1; the others map back.
  double* x = s.basisMaps.data() + 2 * q * q + q;
  for (int k = 0; k < K; k++) {
    bool same = true;
    for (int l = 0; l < q; l++) same = same && loc[(size_t)l * K + k] == mappedLoc[(size_t)l * K + k];
    for (int l = 0; l < q; l++) {
      double acc = 0.0;
      for (int m = 0; m < q; m++) acc += Tinv[l * q + m] * loc[(size_t)m * K + k];
      x[l] = same ? origLoc[(size_t)l * K + k] : acc;
    }
    for (int l = 0; l < q; l++) loc[(size_t)l * K + k] = x[l];
  }
  double* ev = s.effectVar.Store();
  double* bm = s.baseMean.Store();
  double* bv = s.baseVar.Store();
  for (int l = 0; l < q; l++) {
    ev[l] = hyper[l];
    bm[l] = hyper[q + l];
    bv[l] = hyper[2 * q + l];
  }
}
