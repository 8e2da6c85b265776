// Each unit's effect vector around its component's location, then centring.
//
// The units' systems are factorised and solved in parallel, a batch at a
// time, and their normals then drawn one unit after another in unit order
// (under the inversion normal kind only their uniforms, the quantiles then
// in parallel): the stream, and a failure at the first unit whose precision
// is not positive definite, are those of the plain loop.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>

// Whether a batch of m units draws its normals through drawUnitsInversion:
// one thread gains nothing from splitting them.
static bool inversionDraws(const SamplerState& s, int m) {
  return s.options.normalInversion &&
         threadsFor(s.options.threads, (double)m * s.q * s.q * 8) > 1;
}

// Units [i0, i1): P_i into its slot of `factors`, the canonical mean into
// `means`, then both solved in place. False in ok[i] marks a failure. For
// drawUnitsInversion, whether each unit's stream use is known beforehand.
static void solveUnits(SamplerState& s, int i0, int i1, int threads) {
  const int q = s.q, n = s.n;
  const double* mu = s.unitMeans.Store();  // q x n, row-major
  const double* dinv = s.effectPrec.data();
  const double w = 1.0 / s.errorVar;
  double* factors = s.unitFactors.data();
  double* means = s.unitSolves.data();
  char* ok = s.unitOk.data();
  char* par = s.unitParallel.data();
  double* arg = s.normalArguments.data();
  const bool inversion = inversionDraws(s, i1 - i0);
  const int t = threadsFor(threads, (double)(i1 - i0) * q * q * 4);
  parallelRanges(t, i1 - i0, 256, [&](long long u0, long long u1, int) {
    for (int i = i0 + (int)u0; i < i0 + (int)u1; i++) {
      double* P = factors + (size_t)(i - i0) * q * q;
      double* rhs = means + (size_t)(i - i0) * q;
      unitPrecision(s, i, P);
      unitResponse(s, i, rhs);
      for (int l = 0; l < q; l++)
        rhs[l] = dinv[l] * mu[(size_t)l * n + i] + rhs[l] * w;
      ok[i - i0] = factorAndSolve(P, rhs, rhs, q);
      if (inversion)
        par[i - i0] = ok[i - i0] && drawsEveryCoordinate(P, rhs, arg + (size_t)(i - i0) * q, q);
    }
  });
}

// The normals of units [i0, i1), solved in `s`, when R's normal kind is
// "Inversion": their uniforms are drawn unit after unit as norm_rand() would,
// their quantiles and back substitutions then run in parallel. A unit whose
// use of the stream depends on its deviates (an unbounded factor, an
// argument at the edge of (0, 1)) is drawn on the spot instead.
static void drawUnitsInversion(SamplerState& s, int i0, int i1, int threads) {
  const int q = s.q, n = s.n, m = i1 - i0;
  const double* L = s.unitFactors.data();
  const double* mean = s.unitSolves.data();
  double* arg = s.normalArguments.data();
  char* par = s.unitParallel.data();
  double* b = s.unitEffects.Store();
  const int t = threadsFor(threads, (double)m * q * q * 8);
  for (int u = 0; u < m; u++) {
    if (!s.unitOk[u]) notPositiveDefinite("a unit's effects", s.iteration);
    double* x = arg + (size_t)u * q;
    int stored = 0;
    if (par[u]) {
      // Coordinate q - 1 draws first.
      while (stored < q && regularArgument(x[q - 1 - stored] = inversionArgument()))
        stored++;
      if (stored == q) continue;
      stored++;
      par[u] = 0;
    }
    drawGivenArguments(L + (size_t)u * q * q, mean + (size_t)u * q, x, q, stored);
    for (int l = 0; l < q; l++) b[(size_t)l * n + i0 + u] = x[l];
  }
  parallelRanges(t, m, 1024, [&](long long u0, long long u1, int) {
    for (long long u = u0; u < u1; u++) {
      if (!par[u]) continue;
      double* x = arg + (size_t)u * q;
      drawGivenArguments(L + (size_t)u * q * q, mean + (size_t)u * q, x, q, q);
      for (int l = 0; l < q; l++) b[(size_t)l * n + i0 + u] = x[l];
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
    if (inversionDraws(s, i1 - i0)) {
      drawUnitsInversion(s, i0, i1, threads);
      continue;
    }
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
  addEffectChanges(s, s.effectsBefore.data(), avgBefore);
  settleChanges(s);
}
