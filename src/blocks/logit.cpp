// The logit link by Polya-Gamma augmentation (Polson, Scott and Windle 2013):
// the weights given the binary outcomes and the predictor, and the rows
// scaled by them.
//
// Given omega_j ~ PG(1, eta_j) the outcomes' likelihood in eta is that of
// a normal response kappa_j / omega_j (kappa_j = y_j - 1/2) of precision
// omega_j. Every row of the response and of the designs is multiplied by
// sqrt(omega_j): the blocks then see a normal model of error variance 1,
// their products of the scaled designs formed afresh for each draw of the
// weights. The predictor is always formed from the designs as given, so
// that it does not depend on the weights it was drawn after.
//
// The negative binomial's counts take the same steps (Polson, Scott and
// Windle 2013): in psi_j = eta_j - log r their likelihood is
// exp(psi_j)^y_j / (1 + exp(psi_j))^(y_j + r), so omega_j ~ PG(y_j + r,
// psi_j), kappa_j = (y_j - r) / 2 and the link's offset gains -log r. The
// size r is drawn before the weights, given the predictor with the weights
// integrated out, by slice sampling on log r.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
void addFactorFits(const SamplerState& s, double* eta);

bool fitsPassedIn(const SamplerState& s) {
  return s.fixedFromArg || s.penalizedFromArg || s.effectsFromArg;
}

bool zeroOrFreed(const ColumnVector& v) {
  const double* x = v.Store();
  for (int j = 0; j < v.Nrows(); j++)
    if (x[j] != 0.0) return false;
  return true;
}

// eta (N): the outcomes' linear predictor with the link's offset. While the
// blocks hold the fits passed in (the first iteration, weights all 1), their
// sum; after, from the coefficients and the designs as given.
void formPredictor(SamplerState& s, double* eta) {
  const ModelArgs& a = s.a;
  const int N = s.N, n = s.n, q = s.q, pF = a.nFixed, pP = a.nPenalized;
  const double* off = s.options.latentOffset;
  if (fitsPassedIn(s)) {
    const double* ff = s.fixedFit.Store();
    const double* pf = s.penalizedFit.Store();
    const double* cf = s.centringFit.Store();
    const double* ef = s.effectFit.Store();
    for (int j = 0; j < N; j++)
      eta[j] = ff[j] + pf[j] + cf[j] + ef[j] + (off ? off[j] : 0.0);
    return;
  }
  const double* Z = s.givenEffects.data();
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const double* betaF = s.betaFixed.Store();
  const double* betaP = s.betaPenalized.Store();
  const int* chunkRow = s.chunkRow.data();
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkRow.size() - 1;
  const int stride = s.maxChunkRows;
  const int t = threadsFor(s.options.threads, (double)N * (pF + pP + q + 2));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int me) {
    double* fP = s.chunkScratch.data() + (size_t)me * 4 * stride;
    for (long long c = c0; c < c1; c++) {
      const int j0 = chunkRow[c], j1 = chunkRow[c + 1];
      double* e = eta + j0;
      if (pF > 0)
        fitDesignRows(s.givenFixed, s.givenFixedSparse, betaF, e, j0, j1);
      else
        std::fill(e, e + (j1 - j0), 0.0);
      if (pP > 0) {
        fitDesignRows(s.givenPenalized, s.givenPenalizedSparse, betaP, fP, j0, j1);
        for (int k = 0; k < j1 - j0; k++) e[k] += fP[k];
      }
      for (int i = chunkUnit[c]; i < chunkUnit[c + 1]; i++) {
        const int start = s.unitStart[i], end = start + s.unitSize[i];
        for (int j = start; j < end; j++) {
          const double* z = Z + (size_t)j * q;
          double v = 0.0;
          for (int l = 0; l < q; l++) v += z[l] * b[(size_t)l * n + i];
          if (s.centringLive)
            for (int l = 0; l < q; l++) v += z[l] * avg[l];
          eta[j] += v;
        }
      }
      if (off)
        for (int j = j0; j < j1; j++) eta[j] += off[j];
    }
  });
  addFactorFits(s, eta);
}

// The further factors' fits from their designs as given.
void addFactorFits(const SamplerState& s, double* eta) {
  const int N = s.N;
  const double* given = s.givenFactors.data();
  for (int f = 0; f < s.options.nFactors; f++) {
    const FactorOptions& sp = s.options.factors[f];
    const double* u = s.factors[f].effects.data();
    const int L = sp.levels, q = sp.q;
    for (int j = 0; j < N; j++) {
      const int k = sp.index[j] - 1;
      double v = 0.0;
      for (int l = 0; l < q; l++) v += given[(size_t)l * N + j] * u[(size_t)l * L + k];
      eta[j] += v;
    }
    given += (size_t)N * q;
  }
}

// The further factors' designs scaled by the rows' weights, with their
// per-level products and their fits on the scaled rows; the blocks then
// see the scaled response less those fits.
void weightFactors(SamplerState& s) {
  const int N = s.N;
  const double* r = s.rowScale.data();
  const double* given = s.givenFactors.data();
  double* scaled = s.scaledFactors.data();
  double* y = s.a.response.Store();
  s.baseResponse.assign(y, y + N);
  for (int f = 0; f < s.options.nFactors; f++) {
    const FactorOptions& sp = s.options.factors[f];
    FactorState& fs = s.factors[f];
    const int L = sp.levels, q = sp.q;
    for (int l = 0; l < q; l++)
      for (int j = 0; j < N; j++) scaled[(size_t)l * N + j] = given[(size_t)l * N + j] * r[j];
    for (int k = 0; k < L; k++) {
      double* c = fs.cross.data() + (size_t)k * q * q;
      for (int e = 0; e < q * q; e++) c[e] = 0.0;
      const double* u = fs.effects.data();
      for (int t = fs.start[k]; t < fs.start[k + 1]; t++) {
        const int j = fs.rows[t];
        double fit = 0.0;
        for (int l = 0; l < q; l++) {
          const double zl = scaled[(size_t)l * N + j];
          fit += zl * u[(size_t)l * L + k];
          for (int m = 0; m < q; m++) c[l * q + m] += zl * scaled[(size_t)m * N + j];
        }
        fs.fit[j] = fit;
        y[j] -= fit;
      }
    }
    // The factor step's copies of the design level by level, and their
    // sums per level.
    for (int t = 0; t < N; t++)
      for (int l = 0; l < q; l++)
        fs.levelDesign[(size_t)t * q + l] = scaled[(size_t)l * N + fs.rows[t]];
    for (int k = 0; k < L; k++)
      for (int l = 0; l < q; l++) {
        double g = 0.0;
        for (int t = fs.start[k]; t < fs.start[k + 1]; t++) g += fs.levelDesign[(size_t)t * q + l];
        fs.levelOnes[(size_t)k * q + l] = g;
      }
    given += (size_t)N * q;
    scaled += (size_t)N * q;
  }
}

// log p(log r | eta, y) up to a constant, the gamma prior's Jacobian
// included: sum_j lgamma(y_j + r) - lgamma(r) + r log(r / (r + mu_j)) - y_j
// log(r + mu_j), mu_j = exp(eta_j).
struct SizeContext {
  const SamplerState* s;
  const double* eta;
};

double logSizeDensity(double x, void* p) {
  const SizeContext* c = static_cast<const SizeContext*>(p);
  if (!(x > -30.0 && x < 30.0)) return -INFINITY;
  const SamplerState& s = *c->s;
  const double r = std::exp(x), lr = x, lgr = std::lgamma(r);
  const double* y = s.counts.data();
  double v = s.options.sizeShape * x - s.options.sizeRate * r;
  for (int j = 0; j < s.N; j++) {
    // log(r + mu) without overflow for a large predictor.
    const double e = c->eta[j];
    const double lrm = e > lr ? e + std::log1p(std::exp(lr - e)) : lr + std::log1p(std::exp(e - lr));
    v += std::lgamma(y[j] + r) - lgr + r * (lr - lrm) - y[j] * lrm;
  }
  return v;
}
}  // namespace

void initLogit(SamplerState& s) {
  ModelArgs& a = s.a;
  const int N = s.N;
  // A part switched off keeps the fit passed in as a constant of the
  // response, which scaled rows would not keep: the link's offset is the
  // place for one.
  if ((a.nFixed == 0 && !zeroOrFreed(s.fixedFit)) ||
      (a.nPenalized == 0 && !zeroOrFreed(s.penalizedFit)) ||
      (s.q == 0 && !zeroOrFreed(s.effectFit)) ||
      (!s.centringLive && !zeroOrFreed(s.centringFit)))
    throw ModelError(
        "run option 'logit' needs zero fits of the parts switched off; an offset goes in "
        "'logitOffset'");
  s.errorVar = s.errorPrecision = 1.0;
  if (s.options.negbin) {
    s.counts.assign(s.options.counts, s.options.counts + N);
    s.size = s.options.sizeStart;
  } else {
    s.outcome.assign(s.options.outcomes, s.options.outcomes + N);
  }
  s.rowScale.assign(N, 1.0);
  s.logitPredictor.assign(N, 0.0);
  // The blocks read scaled copies; the designs as given stay for the
  // predictor.
  if (a.nFixed > 0) {
    s.givenFixed = a.fixedDesignT;
    s.scaledFixed.assign(a.fixedDesignT.data, a.fixedDesignT.data + (size_t)a.nFixed * N);
    a.fixedDesignT.data = s.scaledFixed.data();
    s.givenFixedSparse = s.fixedSparse;
  }
  if (a.nPenalized > 0) {
    s.givenPenalized = a.penalizedDesignT;
    s.scaledPenalized.assign(a.penalizedDesignT.data,
                             a.penalizedDesignT.data + (size_t)a.nPenalized * N);
    a.penalizedDesignT.data = s.scaledPenalized.data();
    s.givenPenalizedSparse = s.penalizedSparse;
  }
  if (s.q > 0) {
    const double* Z = a.effectDesign.Store();
    s.givenEffects.assign(Z, Z + (size_t)N * s.q);
  }
  size_t width = 0;
  for (int f = 0; f < s.options.nFactors; f++) width += (size_t)N * s.options.factors[f].q;
  s.givenFactors.resize(width);
  s.scaledFactors.resize(width);
  for (int f = 0, at = 0; f < s.options.nFactors; f++) {
    FactorOptions& sp = s.options.factors[f];
    const size_t w = (size_t)N * sp.q;
    std::copy(sp.design, sp.design + w, s.givenFactors.data() + at);
    std::copy(sp.design, sp.design + w, s.scaledFactors.data() + at);
    sp.design = s.scaledFactors.data() + at;
    at += w;
  }
}

void drawWeights(SamplerState& s) {
  ModelArgs& a = s.a;
  const int N = s.N, q = s.q, pF = a.nFixed, pP = a.nPenalized;
  double* eta = s.logitPredictor.data();
  formPredictor(s, eta);
  // In row order from R's stream, whatever the threads.
  double* r = s.rowScale.data();
  const double* off = s.options.latentOffset;
  double* z = a.response.Store();
  if (s.options.negbin) {
    SizeContext c = {&s, eta};
    s.size = std::exp(sliceStep(std::log(s.size), logSizeDensity, &c, 1.0));
    const double size = s.size, lr = std::log(size);
    const double* y = s.counts.data();
    for (int j = 0; j < N; j++) r[j] = std::sqrt(polyaGamma(y[j] + size, eta[j] - lr));
    for (int j = 0; j < N; j++)
      z[j] = 0.5 * (y[j] - size) / r[j] - r[j] * ((off ? off[j] : 0.0) - lr);
  } else {
    for (int j = 0; j < N; j++) r[j] = std::sqrt(polyaGamma(1.0, eta[j]));
    const unsigned char* y = s.outcome.data();
    for (int j = 0; j < N; j++)
      z[j] = (y[j] ? 0.5 : -0.5) / r[j] - (off ? r[j] * off[j] : 0.0);
  }
  if (s.options.nFactors > 0) weightFactors(s);
  // The fits passed in, on rows of weight 1 so far, scaled as the rows.
  if (fitsPassedIn(s)) {
    ColumnVector* fits[] = {&s.fixedFit, &s.penalizedFit, &s.centringFit, &s.effectFit};
    for (ColumnVector* f : fits) {
      double* x = f->Store();
      if (f->Nrows() == N)
        for (int j = 0; j < N; j++) x[j] *= r[j];
    }
  }
  const int t = threadsFor(s.options.threads, (double)N * (pF + pP + q));
  if (pF > 0) {
    const double* g = s.givenFixed.data;
    double* x = s.scaledFixed.data();
    parallelRanges(t, pF, 1, [&](long long k0, long long k1, int) {
      for (long long k = k0; k < k1; k++)
        for (int j = 0; j < N; j++) x[(size_t)k * N + j] = g[(size_t)k * N + j] * r[j];
    });
  }
  if (pP > 0) {
    const double* g = s.givenPenalized.data;
    double* x = s.scaledPenalized.data();
    parallelRanges(t, pP, 1, [&](long long k0, long long k1, int) {
      for (long long k = k0; k < k1; k++)
        for (int j = 0; j < N; j++) x[(size_t)k * N + j] = g[(size_t)k * N + j] * r[j];
    });
  }
  SparseDesign* sparse[] = {&s.fixedSparse, &s.penalizedSparse};
  const SparseDesign* given[] = {&s.givenFixedSparse, &s.givenPenalizedSparse};
  for (int d = 0; d < 2; d++) {
    if (!sparse[d]->used) continue;
    const int* start = sparse[d]->start.data();
    const double* g = given[d]->value.data();
    double* v = sparse[d]->value.data();
    for (int j = 0; j < N; j++)
      for (int k = start[j]; k < start[j + 1]; k++) v[k] = g[k] * r[j];
  }
  if (q > 0) {
    const double* g = s.givenEffects.data();
    double* Z = a.effectDesign.Store();
    parallelRanges(t, N, 4096, [&](long long j0, long long j1, int) {
      for (long long j = j0; j < j1; j++)
        for (int l = 0; l < q; l++) Z[(size_t)j * q + l] = g[(size_t)j * q + l] * r[j];
    });
  }
  designCrosses(s);
  // The blocks' projections of the scaled response.
  residualPass(s);
}

void redrawLogitOutcomes(SamplerState& s) {
  // Bernoulli draws of probability plogis(eta) given the state, or counts
  // of mean exp(eta) and size r; the next iteration's weights start from
  // them.
  double* eta = s.logitPredictor.data();
  formPredictor(s, eta);
  if (s.options.negbin) {
    for (int j = 0; j < s.N; j++) s.counts[j] = Rf_rnbinom_mu(s.size, std::exp(eta[j]));
    return;
  }
  for (int j = 0; j < s.N; j++)
    s.outcome[j] = unif_rand() < Rf_plogis(eta[j], 0.0, 1.0, 1, 0) ? 1 : 0;
}
