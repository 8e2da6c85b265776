// The one pass over the rows per iteration: the full residual and the
// projections of every block's working response, from the coefficients.
//
// Between two passes each block reads its projection and hands its change
// of coefficients on through precomputed cross products, so the designs are
// read once per iteration instead of twice, and the residual vectors are
// never formed. The changes are carried as differences of coefficients,
// never as X'y - X'X beta, which would cancel on a large response; and as
// every pass starts afresh from the response, rounding cannot drift.
#include "blocks/blocks.h"
#include <algorithm>

namespace {
bool allZero(const ColumnVector& v) {
  const double* x = v.Store();
  for (int j = 0; j < v.Nrows(); j++)
    if (x[j] != 0.0) return false;
  return true;
}

// h[i q + l] = sum of z_l r over unit i's rows, rows in order.
void projectUnits(const SamplerState& s, const double* r, double* h) {
  const int q = s.q;
  const double* Z = s.a.effectDesign.Store();
  for (int i = 0; i < s.n; i++) {
    double* hi = h + (size_t)i * q;
    for (int l = 0; l < q; l++) hi[l] = 0.0;
    const int start = s.unitStart[i], end = start + s.unitSize[i];
    for (int j = start; j < end; j++) {
      const double* z = Z + (size_t)j * q;
      for (int l = 0; l < q; l++) hi[l] += z[l] * r[j];
    }
  }
}
}  // namespace

// The first iteration reads the fits passed in. A block that runs before
// another in the iteration hands on its change from a fit of X times its
// zero coefficients, so its own fit is left out of the later blocks'
// projections here, and the first change brings the drawn fit in.
void initProjections(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int N = s.N;
  const double* y = a.response.Store();
  const double* ff = s.fixedFit.Store();
  const double* pf = s.penalizedFit.Store();
  const double* ef = s.effectFit.Store();
  const bool fixedOn = a.nFixed > 0, penalizedOn = a.nPenalized > 0;
  double* r = s.resid.data();
  if (penalizedOn) {
    for (int j = 0; j < N; j++) r[j] = (y[j] - ff[j]) - ef[j];
    projectDesign(a.penalizedDesignT, s.penalizedSparse, r,
                  s.penalizedProj.data(), 1);
  }
  if (fixedOn) {
    for (int j = 0; j < N; j++)
      r[j] = (y[j] - (penalizedOn ? 0.0 : pf[j])) - ef[j];
    projectDesign(a.fixedDesignT, s.fixedSparse, r, s.fixedProj.data(), 1);
  }
  if (s.q > 0) {
    for (int j = 0; j < N; j++)
      r[j] = y[j] - (fixedOn ? 0.0 : ff[j]) - (penalizedOn ? 0.0 : pf[j]);
    projectUnits(s, r, s.unitProj.data());
    if (!s.centringLive && !allZero(s.centringFit)) {
      s.unitCentring.assign((size_t)s.n * s.q, 0.0);
      projectUnits(s, s.centringFit.Store(), s.unitCentring.data());
    }
  }
}

void unitResidual(const SamplerState& s, int i, double* out) {
  const int q = s.q, n = s.n;
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const double* c = s.unitCross.data() + (size_t)i * q * q;
  const double* h = s.unitProj.data() + (size_t)i * q;
  const double* cent =
      s.unitCentring.empty() ? nullptr : s.unitCentring.data() + (size_t)i * q;
  for (int l = 0; l < q; l++) {
    double v = h[l];
    if (cent) v -= cent[l];
    // Z_i (b_i + average) is the unit's fit with the centred-out part.
    double fit = 0.0;
    for (int m = 0; m < q; m++)
      fit += c[l * q + m] * (b[(size_t)m * n + i] + (s.centringLive ? avg[m] : 0.0));
    out[l] = v - fit;
  }
}

double residualPass(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int N = s.N, n = s.n, q = s.q;
  const int pF = a.nFixed, pP = a.nPenalized;
  const int width = pF + pP + 1;
  const double* y = a.response.Store();
  const double* Z = a.effectDesign.Store();
  const double* b = s.unitEffects.Store();
  const double* avg = s.effectAverage.Store();
  const double* betaF = s.betaFixed.Store();
  const double* betaP = s.betaPenalized.Store();
  double* ff = s.fixedFit.Store();
  double* pf = s.penalizedFit.Store();
  double* cf = s.centringFit.Store();
  double* ef = s.effectFit.Store();
  double* unitProj = s.unitProj.data();
  double* sums = s.chunkSums.data();
  const int* chunkRow = s.chunkRow.data();
  const int* chunkUnit = s.chunkUnit.data();
  const int nChunks = (int)s.chunkRow.size() - 1;
  const int stride = s.maxChunkRows;
  const bool keep = s.keepFits, live = s.centringLive;
  const int t = threadsFor(s.options.threads, (double)N * (pF + pP + q + 4));
  parallelRanges(t, nChunks, 1, [&](long long c0, long long c1, int me) {
    double* fF = s.chunkScratch.data() + (size_t)me * 4 * stride;
    double* fP = fF + stride;
    double* rF = fP + stride;
    double* rP = rF + stride;
    for (long long c = c0; c < c1; c++) {
      const int j0 = chunkRow[c], j1 = chunkRow[c + 1], len = j1 - j0;
      // The fits of the blocks that run; the others keep the fits passed in.
      const double* fx = ff + j0;
      const double* px = pf + j0;
      if (pF > 0) {
        fitDesignRows(a.fixedDesignT, s.fixedSparse, betaF, fF, j0, j1);
        fx = fF;
      }
      if (pP > 0) {
        fitDesignRows(a.penalizedDesignT, s.penalizedSparse, betaP, fP, j0, j1);
        px = fP;
      }
      double ss = 0.0;
      if (q > 0) {
        for (int i = chunkUnit[c]; i < chunkUnit[c + 1]; i++) {
          double* h = unitProj + (size_t)i * q;
          for (int l = 0; l < q; l++) h[l] = 0.0;
          const int start = s.unitStart[i], end = start + s.unitSize[i];
          for (int j = start; j < end; j++) {
            const double* z = Z + (size_t)j * q;
            double e = 0.0, cv = 0.0;
            for (int l = 0; l < q; l++) e += z[l] * b[(size_t)l * n + i];
            if (live)
              for (int l = 0; l < q; l++) cv += z[l] * avg[l];
            else
              cv = cf[j];
            const int k = j - j0;
            const double ru = y[j] - fx[k] - px[k];
            for (int l = 0; l < q; l++) h[l] += z[l] * ru;
            const double res = ru - cv - e;
            ss += res * res;
            rP[k] = (y[j] - fx[k]) - e;
            rF[k] = (y[j] - px[k]) - e;
            if (keep) {
              ef[j] = e;
              if (live) cf[j] = cv;
            }
          }
        }
      } else {
        for (int k = 0; k < len; k++) {
          const int j = j0 + k;
          const double res = y[j] - fx[k] - px[k] - cf[j] - ef[j];
          ss += res * res;
          rP[k] = (y[j] - fx[k]) - ef[j];
          rF[k] = (y[j] - px[k]) - ef[j];
        }
      }
      double* part = sums + (size_t)c * width;
      if (pF > 0) projectDesignRows(a.fixedDesignT, s.fixedSparse, rF, part, j0, j1);
      if (pP > 0)
        projectDesignRows(a.penalizedDesignT, s.penalizedSparse, rP, part + pF, j0, j1);
      part[pF + pP] = ss;
      if (keep) {
        if (pF > 0) std::copy(fF, fF + len, ff + j0);
        if (pP > 0) std::copy(fP, fP + len, pf + j0);
      }
    }
  });
  // The chunks' sums in chunk order.
  double* hF = s.fixedProj.data();
  double* hP = s.penalizedProj.data();
  for (int k = 0; k < pF; k++) hF[k] = 0.0;
  for (int k = 0; k < pP; k++) hP[k] = 0.0;
  double ss = 0.0;
  for (int c = 0; c < nChunks; c++) {
    const double* part = sums + (size_t)c * width;
    for (int k = 0; k < pF; k++) hF[k] += part[k];
    for (int k = 0; k < pP; k++) hP[k] += part[pF + k];
    ss += part[pF + pP];
  }
  return ss;
}

void subtractUnitChange(SamplerState& s, const double* cross,
                        const double* change, int p) {
  const int q = s.q;
  if (q <= 0 || p <= 0) return;
  double* h = s.unitProj.data();
  const int t = threadsFor(s.options.threads, (double)s.n * q * p);
  parallelRanges(t, s.n, 1024, [&](long long i0, long long i1, int) {
    for (long long i = i0; i < i1; i++)
      for (int l = 0; l < q; l++) {
        const double* c = cross + ((size_t)i * q + l) * p;
        double v = 0.0;
        for (int m = 0; m < p; m++) v += c[m] * change[m];
        h[(size_t)i * q + l] -= v;
      }
  });
}
