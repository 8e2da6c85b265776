// Each unit's effect vector around its component's location, then centring.
//
// The units' systems are factorised and solved in parallel, a batch at a
// time, and their normals then drawn one unit after another in unit order:
// the stream, and a failure at the first unit whose precision is not
// positive definite, are those of the plain loop.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>

// Units [i0, i1): P_i into its slot of `factors`, the canonical mean into
// `means`, then both solved in place. False in ok[i] marks a failure.
static void solveUnits(SamplerState& s, int i0, int i1, int threads) {
  const int q = s.q, n = s.n;
  const double* mu = s.unitMeans.Store();  // q x n, row-major
  const double* dinv = s.effectPrec.data();
  const double err = s.errorVar;
  double* factors = s.unitFactors.data();
  double* means = s.unitSolves.data();
  char* ok = s.unitOk.data();
  const int t = threadsFor(threads, (double)(i1 - i0) * q * q * 4);
  parallelRanges(t, i1 - i0, 256, [&](long long u0, long long u1, int) {
    for (int i = i0 + (int)u0; i < i0 + (int)u1; i++) {
      const double* c = s.unitCross.data() + (size_t)i * q * q;
      double* P = factors + (size_t)(i - i0) * q * q;
      double* rhs = means + (size_t)(i - i0) * q;
      for (int l = 0; l < q; l++) {
        for (int m = 0; m < q; m++) P[l * q + m] = c[l * q + m] / err;
        P[l * q + l] = dinv[l] + P[l * q + l];
      }
      unitResponse(s, i, rhs);
      for (int l = 0; l < q; l++)
        rhs[l] = dinv[l] * mu[(size_t)l * n + i] + rhs[l] / err;
      ok[i - i0] = factorAndSolve(P, rhs, rhs, q);
    }
  });
}

void updateUnitEffects(SamplerState& s) {
  const int n = s.n, q = s.q;
  const int threads = s.options.threads;
  const double* ev = s.effectVar.Store();
  double* b = s.unitEffects.Store();
  double* x = s.draw.data();
  // D^-1, the same for every unit.
  double* dinv = s.effectPrec.data();
  for (int l = 0; l < q; l++) dinv[l] = 1.0 / ev[l];

  // The effects before the draw, for the change of the fit.
  std::copy(b, b + (size_t)q * n, s.effectsBefore.data());
  double* avg = s.effectAverage.Store();
  double* avgBefore = s.mean.data();
  for (int l = 0; l < q; l++) avgBefore[l] = avg[l];

  const int batch = s.unitBatch;
  for (int i0 = 0; i0 < n; i0 += batch) {
    const int i1 = std::min(n, i0 + batch);
    solveUnits(s, i0, i1, threads);
    for (int i = i0; i < i1; i++) {
      if (!s.unitOk[i - i0]) notPositiveDefinite("a unit's effects", s.iteration);
      drawGivenFactor(s.unitFactors.data() + (size_t)(i - i0) * q * q,
                      s.unitSolves.data() + (size_t)(i - i0) * q, x, q);
      for (int l = 0; l < q; l++) b[(size_t)l * n + i] = x[l];
    }
  }

  if (s.centringLive) {
    for (int l = 0; l < q; l++) {
      double* row = b + (size_t)l * n;
      double sum = 0.0;
      for (int i = 0; i < n; i++) sum += row[i];
      avg[l] = sum / (double)n;
      for (int i = 0; i < n; i++) row[i] -= avg[l];
    }
  }
  if (s.effectsFromArg) {
    afterDraw(s, s.effectsFromArg);
    return;
  }
  // Each unit's fit moved by Z_i times the change of b_i plus the average.
  const double* before = s.effectsBefore.data();
  for (int i = 0; i < n; i++) {
    for (int l = 0; l < q; l++) {
      const size_t e = (size_t)l * n + i;
      x[l] = (b[e] + avg[l]) - (before[e] + avgBefore[l]);
    }
    addUnitChange(s, i, x);
  }
  settleChanges(s);
}
