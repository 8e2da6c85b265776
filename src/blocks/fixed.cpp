// Fixed-effect coefficients, then each coefficient's prior variance and mean.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

void updateFixed(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nFixed;
  double* h = s.rhs.data();
  fixedResponse(s, h);

  const double err = s.errorVar;
  const double* C = s.fixedCross.Store();
  double* m = s.fixedMean.Store();
  double* v = s.fixedVar.Store();
  double* P = s.prec.data();
  for (int i = 0; i < p; i++) {
    for (int j = 0; j < p; j++) P[i * p + j] = C[i * p + j] / err;
    const double qi = 1.0 / v[i];
    P[i * p + i] = qi + P[i * p + i];
    h[i] = qi * m[i] + h[i] / err;
  }

  double* beta = s.betaFixed.Store();
  double* old = s.oldCoef.data();
  std::copy(beta, beta + p, old);
  if (!drawFromPrecision(P, h, s.mean.data(), beta, p))
    notPositiveDefinite("the fixed-effect coefficients", s.iteration);
  if (s.fixedFromArg) {
    afterDraw(s, s.fixedFromArg);
  } else {
    for (int k = 0; k < p; k++) old[k] = beta[k] - old[k];
    addFixedChange(s, old);
    settleChanges(s);
  }
  drawFixedPrior(s);
}

void drawFixedPrior(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int p = a.nFixed;
  const double* beta = s.betaFixed.Store();
  double* m = s.fixedMean.Store();
  double* v = s.fixedVar.Store();
  const double shape = a.fixedVarShape + 0.5;
  const double* priorMean = s.fixedMeanPriorMeans.Store();
  const double* priorVar = s.fixedMeanPriorVars.Store();
  const double* varRate = s.fixedVarRates.Store();
  for (int k = 0; k < p; k++) {
    const double pm = priorMean[k], pv = priorVar[k];
    const double d = beta[k] - m[k];
    const double rate = varRate[k] + 0.5 * d * d;
    v[k] = 1.0 / Rf_rgamma(shape, 1.0 / rate);
    const double w = 1.0 / (1.0 / pv + 1.0 / v[k]);
    const double u = w * (pm / pv + beta[k] / v[k]);
    m[k] = Rf_rnorm(u, std::sqrt(w));
  }
}

// The coefficients with every unit's effects integrated out. With b_i ~
// N(mu_i, D) and the error variance s, the effects' part of the joint
// precision of (beta, b) is block-diagonal, P_i = D^-1 + Z_i'Z_i / s, and
// its Schur complement gives beta's marginal precision
//   D_beta^-1 + X'X / s - sum_i (Z_i'X_i / s)' P_i^-1 (Z_i'X_i / s).
// Its canonical mean is taken about the current coefficients beta0 and
// effects b0, so that it is formed from the full residual e and never as a
// difference of large sums: the change beta - beta0 is normal with that
// precision and canonical mean
//   D_beta^-1 (m - beta0) + X'e / s - sum_i (Z_i'X_i / s)' P_i^-1 t_i,
// t_i = D^-1 (mu_i - b0_i) + Z_i'e_i / s, unit i's own canonical mean
// about b0_i. The unit effects' step must follow before anything reads
// them: together the two draws are one draw of (beta, b) given the rest.
//
// Per unit with P_i = L L': A = L^-1 Z_i'X_i (q x p) and a = L^-1 t_i,
// whose products A'A and A'a are the unit's terms; chunks of units sum
// theirs in unit order, and the chunks are added in order, so the sums do
// not depend on the thread count.
namespace {
// Offsets of one chunk's sums: the upper triangle of p x p by rows, then
// p, then a failure mark.
inline size_t jointWidth(int p) { return (size_t)p * (p + 1) / 2 + p + 1; }

// The lower Cholesky factor of a q x q precision in place (row-major), its
// diagonal's reciprocals into `inv`; the size's constant unrolls the small
// ones. False when it is not positive definite.
template <int Q>
inline bool factorSmall(double* a, double* inv, int q) {
  if (Q > 0) q = Q;
  for (int j = 0; j < q; j++) {
    double d = a[j * q + j];
    for (int k = 0; k < j; k++) d -= a[j * q + k] * a[j * q + k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double ljj = std::sqrt(d);
    a[j * q + j] = ljj;
    inv[j] = 1.0 / ljj;
    for (int i = j + 1; i < q; i++) {
      double v = a[i * q + j];
      for (int k = 0; k < j; k++) v -= a[i * q + k] * a[j * q + k];
      a[i * q + j] = v * inv[j];
    }
  }
  return true;
}

template <int Q>
void jointChunk(SamplerState& s, int u0, int u1, double w, double* part,
                double* scratch) {
  const int q = Q > 0 ? Q : s.q, n = s.n, p = s.a.nFixed;
  double* L = scratch;
  double* A = L + q * q;
  double* t = A + (size_t)q * p;
  double* inv = t + q;
  const double* mu = s.unitMeans.Store();
  const double* b = s.unitEffects.Store();
  const double* dinv = s.effectPrec.data();
  const double* dfull = s.effectCovInv.data();
  const bool full = s.options.fullCovariance;
  const size_t tri = (size_t)p * (p + 1) / 2;
  std::fill(part, part + jointWidth(p), 0.0);
  for (int i = u0; i < u1; i++) {
    unitPrecision<Q>(s, i, L, w);
    if (!factorSmall<Q>(L, inv, q)) {
      part[tri + p] = 1.0;
      return;
    }
    const double* g = s.unitProj.data() + (size_t)i * q;
    for (int l = 0; l < q; l++) {
      double v = 0.0;
      if (full)
        for (int m = 0; m < q; m++)
          v += dfull[l * q + m] * (mu[(size_t)m * n + i] - b[(size_t)m * n + i]);
      else
        v = dinv[l] * (mu[(size_t)l * n + i] - b[(size_t)l * n + i]);
      t[l] = v + g[l] * w;
    }
    // Forward substitution through L, row by row: every column of Z_i'X_i
    // and t at once.
    const double* C = s.unitFixedCross.data() + (size_t)i * q * p;
    for (int l = 0; l < q; l++) {
      double* Al = A + (size_t)l * p;
      const double* Cl = C + (size_t)l * p;
      for (int k = 0; k < p; k++) Al[k] = Cl[k];
      double tl = t[l];
      for (int m = 0; m < l; m++) {
        const double lm = L[l * q + m];
        const double* Am = A + (size_t)m * p;
        for (int k = 0; k < p; k++) Al[k] -= lm * Am[k];
        tl -= lm * t[m];
      }
      for (int k = 0; k < p; k++) Al[k] *= inv[l];
      t[l] = tl * inv[l];
    }
    double* S = part;
    for (int k = 0; k < p; k++) {
      for (int m = k; m < p; m++) {
        double v = 0.0;
        for (int l = 0; l < q; l++) v += A[(size_t)l * p + k] * A[(size_t)l * p + m];
        *S++ += v;
      }
    }
    double* u = part + tri;
    for (int k = 0; k < p; k++) {
      double v = 0.0;
      for (int l = 0; l < q; l++) v += A[(size_t)l * p + k] * t[l];
      u[k] += v;
    }
  }
}

void jointChunkSized(SamplerState& s, int u0, int u1, double w, double* part,
                     double* scratch) {
  switch (s.q) {
    case 1: return jointChunk<1>(s, u0, u1, w, part, scratch);
    case 2: return jointChunk<2>(s, u0, u1, w, part, scratch);
    case 3: return jointChunk<3>(s, u0, u1, w, part, scratch);
    default: return jointChunk<0>(s, u0, u1, w, part, scratch);
  }
}
}  // namespace

size_t jointFixedSums(int nFixed) { return jointWidth(nFixed); }

void updateFixedIntegrated(SamplerState& s) {
  const int p = s.a.nFixed, q = s.q;
  // While a block still holds the fit passed in, the projections are not
  // of the full residual yet: the first iteration takes the plain step.
  if (q <= 0 || s.fixedFromArg || s.penalizedFromArg || s.effectsFromArg)
    return updateFixed(s);
  flushUnitChange(s);
  settleUnitProjections(s);
  const double* ev = s.effectVar.Store();
  double* dinv = s.effectPrec.data();
  for (int l = 0; l < q; l++) dinv[l] = 1.0 / ev[l];
  if (s.options.fullCovariance && !invertCovariance(s))
    notPositiveDefinite("the effects' covariance", s.iteration);

  const double w = 1.0 / s.errorVar;
  const size_t width = jointWidth(p), tri = (size_t)p * (p + 1) / 2;
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkUnit.size() - 1;
  double* sums = s.jointSums.data();
  const size_t stride = s.jointStride;
  const int t = threadsFor(s.options.threads, (double)s.n * q * (q + p) * (p + 2));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int me) {
    double* scratch = s.jointScratch.data() + (size_t)me * stride;
    for (long long c = c0; c < c1; c++)
      jointChunkSized(s, chunkUnit[c], chunkUnit[c + 1], w, sums + (size_t)c * width, scratch);
  });
  // The chunks in order; the precision's lower triangle is all that the
  // factorisation reads, the upper is filled to keep it whole.
  double* S = s.jointTotal.data();
  std::fill(S, S + width, 0.0);
  for (int c = 0; c < nChunks; c++) {
    const double* part = sums + (size_t)c * width;
    if (part[tri + p] != 0.0) notPositiveDefinite("a unit's effects", s.iteration);
    for (size_t e = 0; e < tri + p; e++) S[e] += part[e];
  }
  const double* X = s.fixedCross.Store();
  const double* gF = s.fixedProj.data();
  const double* m = s.fixedMean.Store();
  const double* v = s.fixedVar.Store();
  double* beta = s.betaFixed.Store();
  double* P = s.prec.data();
  double* h = s.rhs.data();
  const double w2 = w * w;
  const double* Sk = S;
  for (int k = 0; k < p; k++) {
    for (int j = k; j < p; j++) {
      const double e = X[k * p + j] * w - (*Sk++) * w2;
      P[k * p + j] = P[j * p + k] = e;
    }
    const double qk = 1.0 / v[k];
    P[k * p + k] += qk;
    h[k] = qk * (m[k] - beta[k]) + (gF[k] - S[tri + k]) * w;
  }
  double* d = s.oldCoef.data();
  if (!drawFromPrecision(P, h, s.mean.data(), d, p))
    notPositiveDefinite("the fixed-effect coefficients with the unit effects integrated out",
                        s.iteration);
  // The change carried is the one the coefficients took, rounding included.
  for (int k = 0; k < p; k++) {
    const double b = beta[k] + d[k];
    d[k] = b - beta[k];
    beta[k] = b;
  }
  addFixedChange(s, d);
  settleChanges(s);
  drawFixedPrior(s);
}
