// Counts under the log link: Metropolis-Hastings within Gibbs for the
// penalized coefficients, the fixed coefficients and each unit's effects.
//
// A block's proposal is its normal conditional under the working (IWLS)
// model at the current state (Gamerman 1997): row j has weight mu_j and
// working response eta_j + (y_j - mu_j) / mu_j, so its precision is X'WX
// plus the prior's, a Newton step from the current value as its mean. The
// reverse proposal is built the same way at the proposed value, which makes
// the ratio exact: the chain keeps the Poisson posterior, not the working
// model's. The predictor is held in parts (fixed, effects, penalized, the
// further factors) besides the offset, so that each step changes only its
// own and reads the others.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
// The proposals are multivariate t with proposalDf degrees of freedom
// around the working model's normal: near the mode nearly that normal, and
// with tails heavier than the conditional's wherever it is normal (a unit
// of zero counts has its prior's tail), so that a chain out in a tail
// still moves in.
const double proposalDf = 8.0;

// log t(x; mean, (L L')^-1, proposalDf) less its constant, L the lower
// factor (p x p, row-major).
double logProposal(const double* L, const double* mean, const double* x, int p) {
  double logDet = 0.0, ss = 0.0;
  for (int k = 0; k < p; k++) {
    logDet += std::log(L[k * p + k]);
    double v = 0.0;
    for (int i = k; i < p; i++) v += L[i * p + k] * (x[i] - mean[i]);
    ss += v * v;
  }
  return logDet - 0.5 * (proposalDf + p) * std::log1p(ss / proposalDf);
}

// A draw from that t: the normal's p deviates (drawGivenFactor), then one
// gamma variate that scales its distance from the mean.
void drawProposal(const double* L, const double* mean, double* x, int p) {
  drawGivenFactor(L, mean, x, p);
  const double w = Rf_rgamma(0.5 * proposalDf, 2.0 / proposalDf);
  const double r = 1.0 / std::sqrt(w);
  for (int k = 0; k < p; k++) x[k] = mean[k] + (x[k] - mean[k]) * r;
}

// sum_j y_j eta_j - exp(eta_j) over rows [j0, j1); -Inf once a mean
// overflows.
double countLoglik(const double* y, const double* eta, int j0, int j1) {
  double ll = 0.0;
  for (int j = j0; j < j1; j++) ll += y[j] * eta[j] - std::exp(eta[j]);
  return std::isnan(ll) ? -INFINITY : ll;
}

// A block's working products at the predictor eta, its part f and its
// design X (p columns, column-major over the N rows): P = X'WX (both
// triangles) and h = X'W(f + (y - mu) / mu), W = diag(mu); the callers add
// their priors.
void workingProducts(SamplerState& s, const double* X, int p, const double* eta,
                     const double* f, double* P, double* h) {
  const int N = s.N;
  const double* y = s.counts.data();
  double* w = s.countWeight.data();
  double* t = s.countWork.data();
  for (int j = 0; j < N; j++) {
    const double mu = std::exp(eta[j]);
    w[j] = mu;
    t[j] = mu * f[j] + (y[j] - mu);
  }
  for (int k = 0; k < p; k++) {
    const double* xk = X + (size_t)k * N;
    double hk = 0.0;
    for (int j = 0; j < N; j++) hk += xk[j] * t[j];
    h[k] = hk;
    for (int l = 0; l <= k; l++) {
      const double* xl = X + (size_t)l * N;
      double c = 0.0;
      for (int j = 0; j < N; j++) c += xk[j] * w[j] * xl[j];
      P[k * p + l] = P[l * p + k] = c;
    }
  }
}

// The fixed block's working system at the predictor eta (fixed part f):
// P = X'WX + diag(1 / v), h = X'W(f + (y - mu) / mu) + m / v, then P's
// factor and the mean. False when it is not positive definite (a predictor
// whose means overflow).
bool fixedSystem(SamplerState& s, const double* eta, const double* f, double* P,
                 double* h, double* mean) {
  const int p = s.a.nFixed;
  const double* m = s.fixedMean.Store();
  const double* v = s.fixedVar.Store();
  workingProducts(s, s.a.fixedDesignT.data, p, eta, f, P, h);
  for (int k = 0; k < p; k++) {
    h[k] += m[k] / v[k];
    P[k * p + k] += 1.0 / v[k];
  }
  return factorAndSolve(P, h, mean, p);
}

// Unit i's working system at the predictor eta, its effects' fit f (rows
// of the unit): Z_i'W_iZ_i + D^-1 and Z_i'W_i(f + (y - mu) / mu) + D^-1 m_i.
bool unitSystem(const SamplerState& s, int i, const double* eta, const double* f,
                const double* dinv, double* P, double* h, double* mean) {
  const int q = s.q, n = s.n;
  const double* Z = s.a.effectDesign.Store();
  const double* y = s.counts.data();
  const double* um = s.unitMeans.Store();
  const int j0 = s.unitStart[i], j1 = j0 + s.unitSize[i];
  std::fill(P, P + q * q, 0.0);
  std::fill(h, h + q, 0.0);
  for (int j = j0; j < j1; j++) {
    const double mu = std::exp(eta[j]);
    const double t = mu * f[j] + (y[j] - mu);
    const double* z = Z + (size_t)j * q;
    for (int l = 0; l < q; l++) {
      h[l] += z[l] * t;
      for (int k = 0; k <= l; k++) P[l * q + k] += z[l] * mu * z[k];
    }
  }
  // The lower triangle holds the products; the factorisation reads no other.
  for (int l = 0; l < q; l++) {
    double dm = 0.0;
    if (s.options.fullCovariance) {
      for (int k = 0; k < q; k++) {
        P[l * q + k] += dinv[l * q + k];
        dm += dinv[l * q + k] * um[(size_t)k * n + i];
      }
    } else {
      P[l * q + l] += dinv[l];
      dm = dinv[l] * um[(size_t)l * n + i];
    }
    h[l] += dm;
  }
  return factorAndSolve(P, h, mean, q);
}

// A block's proposal from value theta: the working model's normal built at
// theta, then, while its mean moved by more than newtonTolerance, again at
// that mean, up to newtonSteps systems: the first is Gamerman's proposal,
// the last nearly the Laplace approximation of the conditional, which keeps
// a chain that starts far from the mode from sticking there. The steps
// depend on theta alone, so the reverse proposal, the same steps from the
// proposed value, makes the ratio exact whatever they are.
const int newtonSteps = 4;
const double newtonTolerance = 1e-6;

double largestStep(const double* a, const double* b, int p) {
  double m = 0.0;
  for (int k = 0; k < p; k++) m = std::max(m, std::fabs(a[k] - b[k]));
  return m;
}

// The fixed block's from theta, whose fit is f and predictor eta; P its
// factor and M its mean. th (p), fs and es (N) are scratch.
bool fixedProposal(SamplerState& s, const double* theta, const double* f, const double* eta,
                   double* P, double* h, double* M, double* th, double* fs, double* es) {
  const int p = s.a.nFixed, N = s.N;
  if (!fixedSystem(s, eta, f, P, h, M)) return false;
  const double* X = s.a.fixedDesignT.data;
  const double* fe = s.countEffects.data();
  const double* off = s.options.latentOffset;
  for (int k = 1; k < newtonSteps; k++) {
    if (largestStep(M, k == 1 ? theta : th, p) < newtonTolerance) break;
    std::copy(M, M + p, th);
    std::fill(fs, fs + N, 0.0);
    for (int l = 0; l < p; l++)
      for (int j = 0; j < N; j++) fs[j] += X[(size_t)l * N + j] * th[l];
    const double* fa = s.countFactors.data();
    const double* fp = s.countPenalized.data();
    for (int j = 0; j < N; j++) es[j] = fs[j] + fp[j] + fe[j] + fa[j] + (off ? off[j] : 0.0);
    if (!fixedSystem(s, es, fs, P, h, M)) return false;
  }
  return true;
}

// -(b - m)' D^-1 (b - m) / 2 for unit i's effects b (q); d is scratch of q.
double effectPrior(const SamplerState& s, int i, const double* b, const double* dinv,
                   double* d) {
  const int q = s.q, n = s.n;
  const double* um = s.unitMeans.Store();
  for (int l = 0; l < q; l++) d[l] = b[l] - um[(size_t)l * n + i];
  double ss = 0.0;
  for (int l = 0; l < q; l++) {
    if (s.options.fullCovariance)
      for (int k = 0; k < q; k++) ss += d[l] * dinv[l * q + k] * d[k];
    else
      ss += d[l] * d[l] * dinv[l];
  }
  return -0.5 * ss;
}

// Unit i's from theta (q), on the unit's rows of the predictor eta and its
// effects' fit f; th (q), fs and es (N, the unit's rows) are scratch.
bool unitProposal(SamplerState& s, int i, const double* theta, const double* eta,
                  const double* f, const double* dinv, double* P, double* h, double* M,
                  double* th, double* fs, double* es) {
  const int q = s.q;
  if (!unitSystem(s, i, eta, f, dinv, P, h, M)) return false;
  const double* Z = s.a.effectDesign.Store();
  const int j0 = s.unitStart[i], j1 = j0 + s.unitSize[i];
  for (int k = 1; k < newtonSteps; k++) {
    if (largestStep(M, k == 1 ? theta : th, q) < newtonTolerance) break;
    std::copy(M, M + q, th);
    for (int j = j0; j < j1; j++) {
      const double* z = Z + (size_t)j * q;
      double v = 0.0;
      for (int l = 0; l < q; l++) v += z[l] * th[l];
      fs[j] = v;
      es[j] = eta[j] - f[j] + v;
    }
    if (!unitSystem(s, i, es, fs, dinv, P, h, M)) return false;
  }
  return true;
}

// The least-squares coefficients of fit f on the p columns of X (N x p,
// column-major), or false when the normal equations do not solve: p x p
// with a tiny ridge, so that a unit of fewer rows than effects still solves.
bool fitCoefficients(const double* X, const double* f, int N, int p, double* P, double* h,
                     double* out) {
  for (int k = 0; k < p; k++) {
    const double* xk = X + (size_t)k * N;
    double hk = 0.0;
    for (int j = 0; j < N; j++) hk += xk[j] * f[j];
    h[k] = hk;
    for (int l = 0; l < p; l++) {
      const double* xl = X + (size_t)l * N;
      double c = 0.0;
      for (int j = 0; j < N; j++) c += xk[j] * xl[j];
      P[k * p + l] = c;
    }
    P[k * p + k] *= 1.0 + 1e-10;
    P[k * p + k] += 1e-12;
  }
  return factorAndSolve(P, h, out, p);
}

// The coefficients a run's first iteration starts from when it is given fits.
void coefficientsOfFit(SamplerState& s) {
  const int N = s.N, p = s.a.nFixed, q = s.q, n = s.n;
  double* P = s.prec.data();
  double* h = s.rhs.data();
  double* mean = s.mean.data();
  if (p > 0 && s.fixedFromArg) {
    if (!fitCoefficients(s.a.fixedDesignT.data, s.fixedFit.Store(), N, p, P, h, mean))
      throw ModelError("the fixed fit passed in is not a fit of the fixed design");
    std::copy(mean, mean + p, s.betaFixed.Store());
  }
  const int pP = s.a.nPenalized;
  if (pP > 0 && s.penalizedFromArg) {
    if (!fitCoefficients(s.a.penalizedDesignT.data, s.penalizedFit.Store(), N, pP, P, h, mean))
      throw ModelError("the penalized fit passed in is not a fit of the penalized design");
    std::copy(mean, mean + pP, s.betaPenalized.Store());
  }
  if (q > 0 && s.effectsFromArg) {
    const double* Z = s.a.effectDesign.Store();
    const double* f = s.effectFit.Store();
    double* b = s.unitEffects.Store();
    for (int i = 0; i < n; i++) {
      const double* c = s.unitCross.data() + (size_t)i * q * q;
      std::fill(h, h + q, 0.0);
      for (int j = s.unitStart[i]; j < s.unitStart[i] + s.unitSize[i]; j++)
        for (int l = 0; l < q; l++) h[l] += Z[(size_t)j * q + l] * f[j];
      for (int e = 0; e < q * q; e++) P[e] = c[e];
      for (int l = 0; l < q; l++) P[l * q + l] = P[l * q + l] * (1.0 + 1e-10) + 1e-10;
      if (!factorAndSolve(P, h, mean, q))
        throw ModelError("the effects' fit passed in is not a fit of the effects' design");
      for (int l = 0; l < q; l++) b[(size_t)l * n + i] = mean[l];
    }
  }
  s.fixedFromArg = s.penalizedFromArg = s.effectsFromArg = false;
}

// out = X c, X N x p column-major: column by column, in the same order of
// additions wherever a block's fit is formed.
void designFit(const double* X, const double* c, int N, int p, double* out) {
  std::fill(out, out + N, 0.0);
  for (int k = 0; k < p; k++)
    for (int j = 0; j < N; j++) out[j] += X[(size_t)k * N + j] * c[k];
}

// A coefficient block's scratch for one Metropolis-Hastings step, laid out
// in the count steps' scratch.
struct BlockScratch {
  double *P, *P2, *h, *M, *M2, *x, *th;
};

BlockScratch blockScratch(SamplerState& s, int p) {
  BlockScratch b;
  b.P = s.countScratch.data();  // p x p: the forward system's factor
  b.P2 = b.P + p * p;           // p x p: the reverse's
  b.h = b.P2 + p * p;           // p
  b.M = b.h + p;                // p: forward mean
  b.M2 = b.M + p;               // p: reverse mean
  b.x = b.M2 + p;               // p: proposal
  b.th = b.x + p;               // p: the proposals' steps
  return b;
}

}  // namespace

// Both parts of the predictor from the coefficients.
void formParts(SamplerState& s) {
  const int N = s.N, p = s.a.nFixed, q = s.q, n = s.n;
  double* ff = s.countFixed.data();
  double* fe = s.countEffects.data();
  std::fill(fe, fe + N, 0.0);
  designFit(s.a.fixedDesignT.data, s.betaFixed.Store(), N, p, ff);
  designFit(s.a.penalizedDesignT.data, s.betaPenalized.Store(), N, s.a.nPenalized,
            s.countPenalized.data());
  if (q > 0) {
    const double* Z = s.a.effectDesign.Store();
    const double* b = s.unitEffects.Store();
    for (int i = 0; i < n; i++)
      for (int j = s.unitStart[i]; j < s.unitStart[i] + s.unitSize[i]; j++) {
        double v = 0.0;
        for (int l = 0; l < q; l++) v += Z[(size_t)j * q + l] * b[(size_t)l * n + i];
        fe[j] = v;
      }
  }
  // The further factors' fits, each from its effects, and their sum.
  double* fa = s.countFactors.data();
  std::fill(fa, fa + N, 0.0);
  for (int f = 0; f < s.options.nFactors; f++) {
    const FactorOptions& sp = s.options.factors[f];
    FactorState& fs = s.factors[f];
    const int L = sp.levels, qf = sp.q;
    for (int j = 0; j < N; j++) {
      const int k = sp.index[j] - 1;
      double v = 0.0;
      for (int l = 0; l < qf; l++) v += sp.design[(size_t)l * N + j] * fs.effects[(size_t)l * L + k];
      fs.fit[j] = v;
      fa[j] += v;
    }
  }
}

namespace {
void formEta(const SamplerState& s, const double* ff, const double* fe, double* eta) {
  const double* off = s.options.latentOffset;
  const double* fa = s.countFactors.data();
  const double* fp = s.countPenalized.data();
  for (int j = 0; j < s.N; j++) eta[j] = ff[j] + fp[j] + fe[j] + fa[j] + (off ? off[j] : 0.0);
}

// The penalized block's working system at the predictor eta, its part f:
// P = B'WB + K / t, h = B'W(f + (y - mu) / mu), prior mean 0; as
// fixedSystem otherwise.
bool penalizedSystem(SamplerState& s, const double* eta, const double* f, double* P,
                     double* h, double* mean) {
  const int p = s.a.nPenalized;
  const double* K = s.a.penaltyMatrix.Store();
  const double tinv = 1.0 / s.penalizedVar;
  workingProducts(s, s.a.penalizedDesignT.data, p, eta, f, P, h);
  for (int k = 0; k < p; k++)
    for (int l = 0; l <= k; l++) P[k * p + l] = P[l * p + k] = P[k * p + l] + K[k * p + l] * tinv;
  return factorAndSolve(P, h, mean, p);
}

// The penalized block's proposal from theta, as fixedProposal's.
bool penalizedProposal(SamplerState& s, const double* theta, const double* f,
                       const double* eta, double* P, double* h, double* M, double* th,
                       double* fs, double* es) {
  const int p = s.a.nPenalized, N = s.N;
  if (!penalizedSystem(s, eta, f, P, h, M)) return false;
  const double* B = s.a.penalizedDesignT.data;
  for (int k = 1; k < newtonSteps; k++) {
    if (largestStep(M, k == 1 ? theta : th, p) < newtonTolerance) break;
    std::copy(M, M + p, th);
    std::fill(fs, fs + N, 0.0);
    for (int l = 0; l < p; l++)
      for (int j = 0; j < N; j++) fs[j] += B[(size_t)l * N + j] * th[l];
    for (int j = 0; j < N; j++) es[j] = eta[j] - f[j] + fs[j];
    if (!penalizedSystem(s, es, fs, P, h, M)) return false;
  }
  return true;
}

// x'Kx for the penalty K (p x p, row-major).
double penaltyForm(const SamplerState& s, const double* x) {
  const int p = s.a.nPenalized;
  const double* K = s.a.penaltyMatrix.Store();
  double quad = 0.0;
  for (int k = 0; k < p; k++) {
    double row = 0.0;
    for (int l = 0; l < p; l++) row += K[k * p + l] * x[l];
    quad += x[k] * row;
  }
  return quad;
}

// Level k of factor f's working system at the predictor eta, the factor's
// fit f on the level's rows: D_f^-1 plus its rows' products, prior mean 0.
bool levelSystem(const SamplerState& s, int fi, int k, const double* eta, const double* f,
                 double* P, double* h, double* mean) {
  const FactorOptions& sp = s.options.factors[fi];
  const FactorState& fs = s.factors[fi];
  const int q = sp.q, N = s.N;
  const double* y = s.counts.data();
  const double* Di = fs.covInv.data();
  for (int e = 0; e < q * q; e++) P[e] = Di[e];
  std::fill(h, h + q, 0.0);
  for (int r = fs.start[k]; r < fs.start[k + 1]; r++) {
    const int j = fs.rows[r];
    const double mu = std::exp(eta[j]);
    const double t = mu * f[j] + (y[j] - mu);
    for (int l = 0; l < q; l++) {
      const double zl = sp.design[(size_t)l * N + j];
      h[l] += zl * t;
      for (int m = 0; m <= l; m++) P[l * q + m] += zl * mu * sp.design[(size_t)m * N + j];
    }
  }
  return factorAndSolve(P, h, mean, q);
}

// The level's proposal from theta, as unitProposal's.
bool levelProposal(SamplerState& s, int fi, int k, const double* theta, const double* eta,
                   const double* f, double* P, double* h, double* M, double* th, double* fs,
                   double* es) {
  const FactorOptions& sp = s.options.factors[fi];
  const FactorState& st = s.factors[fi];
  const int q = sp.q, N = s.N;
  if (!levelSystem(s, fi, k, eta, f, P, h, M)) return false;
  for (int it = 1; it < newtonSteps; it++) {
    if (largestStep(M, it == 1 ? theta : th, q) < newtonTolerance) break;
    std::copy(M, M + q, th);
    for (int r = st.start[k]; r < st.start[k + 1]; r++) {
      const int j = st.rows[r];
      double v = 0.0;
      for (int l = 0; l < q; l++) v += sp.design[(size_t)l * N + j] * th[l];
      fs[j] = v;
      es[j] = eta[j] - f[j] + v;
    }
    if (!levelSystem(s, fi, k, es, fs, P, h, M)) return false;
  }
  return true;
}
}  // namespace

void initPoisson(SamplerState& s) {
  const int N = s.N;
  // A shift along a column in the units' spans leaves the predictor as it
  // is, so only the priors see it and its normal draw stays exact; a column
  // near them would move the predictor.
  for (int c = 0; c < s.options.nShift; c++)
    if (s.shiftOutside[c] != 0.0)
      throw ModelError("run option 'poisson' takes shift columns in the units' spans only");
  int pMax = std::max(std::max(s.a.nFixed, s.a.nPenalized), s.q);
  for (int f = 0; f < s.options.nFactors; f++) pMax = std::max(pMax, s.options.factors[f].q);
  s.errorVar = s.errorPrecision = 1.0;
  s.counts.assign(s.options.counts, s.options.counts + N);
  s.countFixed.assign(N, 0.0);
  s.countEffects.assign(N, 0.0);
  s.countPenalized.assign(N, 0.0);
  s.countEta.assign(N, 0.0);
  s.countTry.assign(N, 0.0);
  s.countTryEta.assign(N, 0.0);
  s.countStep.assign(N, 0.0);
  s.countStepEta.assign(N, 0.0);
  s.countFactors.assign(N, 0.0);
  s.countWeight.assign(N, 0.0);
  s.countWork.assign(N, 0.0);
  s.countScratch.assign((size_t)4 * pMax * pMax + 8 * pMax, 0.0);
}

void updatePoisson(SamplerState& s) {
  // The first iteration of a run given fits starts from their coefficients;
  // a run from a state has its own.
  if (s.fixedFromArg || s.effectsFromArg || s.penalizedFromArg) coefficientsOfFit(s);
  formParts(s);
  // The normal model's order: the penalized block and its variance first.
  if (s.a.nPenalized > 0) updateCountPenalized(s);
  if (s.a.nFixed > 0) {
    updateCountFixed(s);
    drawFixedPrior(s);
  }
  if (s.q > 0) updateCountEffects(s);
  for (int f = 0; f < s.options.nFactors; f++) updateCountFactor(s, f);
  // The factors' translations against the mixture and their parents change
  // no predictor, so they serve the counts as they are.
  if (s.options.nFactors > 0) translateFactorEffects(s);
}

void updateCountFactor(SamplerState& s, int fi) {
  const FactorOptions& sp = s.options.factors[fi];
  FactorState& st = s.factors[fi];
  const int q = sp.q, L = sp.levels, N = s.N;
  double* sc = s.countScratch.data();
  double* P = sc;
  double* P2 = P + q * q;
  double* h = P2 + q * q;
  double* M = h + q;
  double* M2 = M + q;
  double* x = M2 + q;
  double* old = x + q;
  double* th = old + q;
  const double* y = s.counts.data();
  double* fit = st.fit.data();
  double* fa = s.countFactors.data();
  double* eta = s.countEta.data();
  double* ft = s.countTry.data();
  double* et = s.countTryEta.data();
  double* fs = s.countStep.data();
  double* es = s.countStepEta.data();
  const double* Di = st.covInv.data();
  formEta(s, s.countFixed.data(), s.countEffects.data(), eta);
  for (int k = 0; k < L; k++) {
    for (int l = 0; l < q; l++) old[l] = st.effects[(size_t)l * L + k];
    if (!levelProposal(s, fi, k, old, eta, fit, P, h, M, th, fs, es))
      notPositiveDefinite("a grouping factor's effects' working model", s.iteration);
    drawProposal(P, M, x, q);
    const double forward = logProposal(P, M, x, q);
    for (int r = st.start[k]; r < st.start[k + 1]; r++) {
      const int j = st.rows[r];
      double v = 0.0;
      for (int l = 0; l < q; l++) v += sp.design[(size_t)l * N + j] * x[l];
      ft[j] = v;
      et[j] = eta[j] - fit[j] + v;
    }
    double logRatio = -INFINITY;
    if (levelProposal(s, fi, k, x, et, ft, P2, h, M2, th, fs, es)) {
      double prior = 0.0;
      for (int l = 0; l < q; l++)
        for (int m = 0; m < q; m++)
          prior -= 0.5 * Di[l * q + m] * (x[l] * x[m] - old[l] * old[m]);
      double llNew = 0.0, llOld = 0.0;
      for (int r = st.start[k]; r < st.start[k + 1]; r++) {
        const int j = st.rows[r];
        llNew += y[j] * et[j] - std::exp(et[j]);
        llOld += y[j] * eta[j] - std::exp(eta[j]);
      }
      if (std::isnan(llNew)) llNew = -INFINITY;
      logRatio = llNew - llOld + prior + logProposal(P2, M2, old, q) - forward;
    }
    if (acceptLog(logRatio)) {
      for (int l = 0; l < q; l++) st.effects[(size_t)l * L + k] = x[l];
      for (int r = st.start[k]; r < st.start[k + 1]; r++) {
        const int j = st.rows[r];
        fa[j] += ft[j] - fit[j];
        fit[j] = ft[j];
        eta[j] = et[j];
      }
    }
  }
  // The covariance given the effects, as the normal model draws it.
  drawFactorCovariance(s, fi);
}

void updateCountFixed(SamplerState& s) {
  const int p = s.a.nFixed, N = s.N;
  const BlockScratch b = blockScratch(s, p);
  double *P = b.P, *P2 = b.P2, *h = b.h, *M = b.M, *M2 = b.M2, *x = b.x, *th = b.th;
  double* beta = s.betaFixed.Store();
  double* ff = s.countFixed.data();
  const double* fe = s.countEffects.data();
  double* eta = s.countEta.data();
  formEta(s, ff, fe, eta);
  double* fs = s.countStep.data();
  double* es = s.countStepEta.data();
  if (!fixedProposal(s, beta, ff, eta, P, h, M, th, fs, es))
    notPositiveDefinite("the fixed-effect coefficients' working model", s.iteration);
  drawProposal(P, M, x, p);
  const double forward = logProposal(P, M, x, p);
  const double* X = s.a.fixedDesignT.data;
  double* ft = s.countTry.data();
  double* et = s.countTryEta.data();
  designFit(X, x, N, p, ft);
  formEta(s, ft, fe, et);
  double logRatio = -INFINITY;
  if (fixedProposal(s, x, ft, et, P2, h, M2, th, fs, es)) {
    const double* m = s.fixedMean.Store();
    const double* v = s.fixedVar.Store();
    double prior = 0.0;
    for (int k = 0; k < p; k++) {
      const double a = x[k] - m[k], b = beta[k] - m[k];
      prior += -0.5 * (a * a - b * b) / v[k];
    }
    const double* y = s.counts.data();
    logRatio = countLoglik(y, et, 0, N) - countLoglik(y, eta, 0, N) + prior +
               logProposal(P2, M2, beta, p) - forward;
  }
  s.countTried[0]++;
  if (acceptLog(logRatio)) {
    std::copy(x, x + p, beta);
    std::copy(ft, ft + N, ff);
    s.countAccepted[0]++;
  }
}

void updateCountPenalized(SamplerState& s) {
  const int p = s.a.nPenalized, N = s.N;
  const BlockScratch b = blockScratch(s, p);
  double *P = b.P, *P2 = b.P2, *h = b.h, *M = b.M, *M2 = b.M2, *x = b.x, *th = b.th;
  double* gam = s.betaPenalized.Store();
  double* fp = s.countPenalized.data();
  double* eta = s.countEta.data();
  formEta(s, s.countFixed.data(), s.countEffects.data(), eta);
  double* fs = s.countStep.data();
  double* es = s.countStepEta.data();
  if (!penalizedProposal(s, gam, fp, eta, P, h, M, th, fs, es))
    notPositiveDefinite("the penalized coefficients' working model", s.iteration);
  drawProposal(P, M, x, p);
  const double forward = logProposal(P, M, x, p);
  const double* B = s.a.penalizedDesignT.data;
  double* ft = s.countTry.data();
  double* et = s.countTryEta.data();
  designFit(B, x, N, p, ft);
  for (int j = 0; j < N; j++) et[j] = eta[j] - fp[j] + ft[j];
  double logRatio = -INFINITY;
  if (penalizedProposal(s, x, ft, et, P2, h, M2, th, fs, es)) {
    // The prior N(0, t K^-): its normalising constant is the same on both
    // sides, K's null space flat.
    const double prior = -0.5 * (penaltyForm(s, x) - penaltyForm(s, gam)) / s.penalizedVar;
    const double* y = s.counts.data();
    logRatio = countLoglik(y, et, 0, N) - countLoglik(y, eta, 0, N) + prior +
               logProposal(P2, M2, gam, p) - forward;
  }
  s.countTried[2]++;
  s.lastLogRatio = logRatio;
  if (acceptLog(logRatio)) {
    std::copy(x, x + p, gam);
    std::copy(ft, ft + N, fp);
    s.countAccepted[2]++;
  }
  // The variance given the coefficients, as the normal model draws it.
  const double shape =
      (double)(p - s.a.penaltyRankDeficiency) * 0.5 + s.a.penalizedVarShape;
  const double rate = 0.5 * penaltyForm(s, gam) + s.a.penalizedVarRate;
  s.penalizedVar = 1.0 / Rf_rgamma(shape, 1.0 / rate);
}

void updateCountEffects(SamplerState& s) {
  const int q = s.q, n = s.n;
  double* sc = s.countScratch.data();
  double* P = sc;
  double* P2 = P + q * q;
  double* h = P2 + q * q;
  double* M = h + q;
  double* M2 = M + q;
  double* x = M2 + q;
  double* old = x + q;
  double* dev = old + q;
  double* th = dev + q;
  double* fs = s.countStep.data();
  double* es = s.countStepEta.data();
  double* dinv = s.effectPrec.data();
  const double* ev = s.effectVar.Store();
  for (int l = 0; l < q; l++) dinv[l] = 1.0 / ev[l];
  if (s.options.fullCovariance) {
    if (!invertCovariance(s)) notPositiveDefinite("the effects' covariance", s.iteration);
    dinv = s.effectCovInv.data();
  }
  const double* Z = s.a.effectDesign.Store();
  const double* y = s.counts.data();
  double* b = s.unitEffects.Store();
  double* fe = s.countEffects.data();
  double* eta = s.countEta.data();
  double* ft = s.countTry.data();
  double* et = s.countTryEta.data();
  formEta(s, s.countFixed.data(), fe, eta);
  for (int i = 0; i < n; i++) {
    const int j0 = s.unitStart[i], j1 = j0 + s.unitSize[i];
    for (int l = 0; l < q; l++) old[l] = b[(size_t)l * n + i];
    if (!unitProposal(s, i, old, eta, fe, dinv, P, h, M, th, fs, es))
      notPositiveDefinite("a unit's effects' working model", s.iteration);
    drawProposal(P, M, x, q);
    const double forward = logProposal(P, M, x, q);
    for (int j = j0; j < j1; j++) {
      const double* z = Z + (size_t)j * q;
      double v = 0.0;
      for (int l = 0; l < q; l++) v += z[l] * x[l];
      ft[j] = v;
      et[j] = eta[j] - fe[j] + v;
    }
    double logRatio = -INFINITY;
    if (unitProposal(s, i, x, et, ft, dinv, P2, h, M2, th, fs, es)) {
      const double prior =
          effectPrior(s, i, x, dinv, dev) - effectPrior(s, i, old, dinv, dev);
      logRatio = countLoglik(y, et, j0, j1) - countLoglik(y, eta, j0, j1) + prior +
                 logProposal(P2, M2, old, q) - forward;
    }
    s.countTried[1]++;
    if (acceptLog(logRatio)) {
      for (int l = 0; l < q; l++) b[(size_t)l * n + i] = x[l];
      for (int j = j0; j < j1; j++) {
        fe[j] = ft[j];
        eta[j] = et[j];
      }
      s.countAccepted[1]++;
    }
  }
}

void redrawCounts(SamplerState& s) {
  // Poisson draws of mean exp(eta) given the state, in row order.
  formParts(s);
  double* eta = s.countEta.data();
  formEta(s, s.countFixed.data(), s.countEffects.data(), eta);
  for (int j = 0; j < s.N; j++) s.counts[j] = Rf_rpois(std::exp(eta[j]));
}

const double* countProposal(SamplerState& s, int p) { return blockScratch(s, p).x; }
