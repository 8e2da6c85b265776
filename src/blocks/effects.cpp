// Each unit's effect vector around its component's location, then centring.
//
// The units go through a pipeline of pieces: any thread factorises and
// solves a piece's systems, thread 0 (R's calling thread) then draws the
// piece's normals unit after unit in unit order (under the inversion normal
// kind only their uniforms), and any thread turns those uniforms into
// quantiles and back substitutions. The serial stream thus runs alongside
// the arithmetic, and the stream, and a failure at the first unit whose
// precision is not positive definite, are those of the plain loop.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>

// Unit i: its effects into effectsBefore, then its system: element e of
// P_i (q x q) into P[e * W], of the canonical mean (q) into h[e * W]. w is
// 1 / errorVar.
template <int Q, int W>
static inline __attribute__((always_inline)) void unitSystem(SamplerState& s, int i,
                                                              double* P, double* h,
                                                              double w) {
  const int q = Q > 0 ? Q : s.q, n = s.n;
  const double* mu = s.unitMeans.Store();  // q x n, row-major
  const double* dinv = s.effectPrec.data();
  const double* b = s.unitEffects.Store();
  for (int l = 0; l < q; l++) s.effectsBefore[(size_t)l * n + i] = b[(size_t)l * n + i];
  // Across lanes, formed apart and spread element by element: a vector
  // load of two elements stored one at a time would wait for both stores.
  double Pi[Q > 0 ? Q * Q : 1], hi[Q > 0 ? Q : 1];
  double* Pu = W == 1 ? P : Pi;
  double* hu = W == 1 ? h : hi;
  unitPrecision<Q>(s, i, Pu, w);
  unitResponse<Q>(s, i, hu);
  if (W > 1)
    for (int e = 0; e < q * q; e++) P[e * W] = Pu[e];
  if (s.options.fullCovariance) {
    const double* di = s.effectCovInv.data();
    for (int l = 0; l < q; l++) {
      double dm = 0.0;
      for (int m = 0; m < q; m++) dm += di[l * q + m] * mu[(size_t)m * n + i];
      h[l * W] = dm + hu[l] * w;
    }
    return;
  }
  for (int l = 0; l < q; l++) h[l * W] = dinv[l] * mu[(size_t)l * n + i] + hu[l] * w;
}

// Unit u of the batch solved, its factor and mean in their slots: whether
// its precision was positive definite, and with `inversion` whether its use
// of the stream is known beforehand.
static void keepSolved(SamplerState& s, int u, bool ok, bool inversion) {
  const int q = s.q;
  s.unitOk[u] = ok;
  if (inversion) {
    // The bounds on the solving thread's stack where q allows: thread 0
    // writes the arguments' slots next, and lines another thread has just
    // written would each have to come over from its core.
    double local[8];
    double* bound = q <= 8 ? local : s.normalArguments.data() + (size_t)u * q;
    s.unitParallel[u] =
        ok && drawsEveryCoordinate(s.unitFactors.data() + (size_t)u * q * q,
                                   s.unitSolves.data() + (size_t)u * q, bound, q);
  }
}

// Unit i of the batch from i0, of any size, solved in place in its slots.
static void solveUnit(SamplerState& s, int i, int i0, bool inversion, double w) {
  const int q = s.q, u = i - i0;
  double* P = s.unitFactors.data() + (size_t)u * q * q;
  double* rhs = s.unitSolves.data() + (size_t)u * q;
  unitSystem<0, 1>(s, i, P, rhs, w);
  keepSolved(s, u, factorAndSolve(P, rhs, rhs, q), inversion);
}

// Units u, ..., u + W - 1 of the batch from i0, of size Q <= 3, side by
// side: the same numbers as solveUnit's, without the wait for each unit's
// roots and divisions before the next unit's.
template <int Q, int W>
static inline __attribute__((always_inline)) void solveLanes(SamplerState& s, int u,
                                                              int i0, bool inversion,
                                                              double ew) {
  double a[Q * Q * W], r[Q * W];
  bool ok[W];
  for (int w = 0; w < W; w++) unitSystem<Q, W>(s, i0 + u + w, a + w, r + w, ew);
  factorSolveLanes<Q, W>(a, r, ok);
  for (int w = 0; w < W; w++) {
    double* L = s.unitFactors.data() + (size_t)(u + w) * Q * Q;
    double* mean = s.unitSolves.data() + (size_t)(u + w) * Q;
    for (int e = 0; e < Q * Q; e++) L[e] = a[e * W + w];
    for (int l = 0; l < Q; l++) mean[l] = r[l * W + w];
    keepSolved(s, u + w, ok[w], inversion);
  }
}

// Units [u0, u1) of the batch from i0, four at a time where their size
// allows.
template <int Q>
static void solveSized(SamplerState& s, int u0, int u1, int i0, bool inversion,
                       double w) {
  int u = u0;
  for (; u + 4 <= u1; u += 4) solveLanes<Q, 4>(s, u, i0, inversion, w);
  for (; u < u1; u++) solveLanes<Q, 1>(s, u, i0, inversion, w);
}

// Units [u0, u1) of the batch from i0 solved in their slots.
static void solveUnits(SamplerState& s, int u0, int u1, int i0, bool inversion) {
  const double w = 1.0 / s.errorVar;
  switch (s.q) {
    case 1: return solveSized<1>(s, u0, u1, i0, inversion, w);
    case 2: return solveSized<2>(s, u0, u1, i0, inversion, w);
    case 3: return solveSized<3>(s, u0, u1, i0, inversion, w);
    default:
      for (int u = u0; u < u1; u++) solveUnit(s, i0 + u, i0, inversion, w);
  }
}

// Thread 0's share of unit u of the batch from i0, solved, with the
// inversion arguments: its arguments, drawn as norm_rand() would; the whole
// draw where the unit's use of the stream depends on its deviates (an
// unbounded factor, an argument at the edge of (0, 1)). False, drawing
// nothing, when its precision is not positive definite.
static bool drawArguments(SamplerState& s, int i0, int u) {
  if (!s.unitOk[u]) return false;
  const int q = s.q, n = s.n;
  double* x = s.normalArguments.data() + (size_t)u * q;
  int stored = 0;
  if (s.unitParallel[u]) {
    // Coordinate q - 1 draws first.
    while (stored < q && regularArgument(x[q - 1 - stored] = inversionArgument()))
      stored++;
    if (stored == q) return true;
    stored++;
    s.unitParallel[u] = 0;
  }
  drawGivenArguments(s.unitFactors.data() + (size_t)u * q * q,
                     s.unitSolves.data() + (size_t)u * q, x, q, stored);
  double* b = s.unitEffects.Store();
  for (int l = 0; l < q; l++) b[(size_t)l * n + i0 + u] = x[l];
  return true;
}

// Thread 0's share of units [u0, u1) of the batch from i0, in order: with
// `inversion` their arguments (drawArguments), else their whole draws. False
// at the first whose precision is not positive definite, drawing nothing
// from it on.
static bool drawInOrder(SamplerState& s, int i0, int u0, int u1, bool inversion) {
  if (inversion) {
    for (int u = u0; u < u1; u++)
      if (!drawArguments(s, i0, u)) return false;
    return true;
  }
  const int q = s.q, n = s.n;
  double* x = s.normalArguments.data() + (size_t)u0 * q;
  const int drawn = drawGivenFactors(s.unitFactors.data() + (size_t)u0 * q * q,
                                     s.unitSolves.data() + (size_t)u0 * q, x, q, u1 - u0,
                                     s.unitOk.data() + u0);
  double* b = s.unitEffects.Store();
  for (int u = 0; u < drawn; u++)
    for (int l = 0; l < q; l++) b[(size_t)l * n + i0 + u0 + u] = x[(size_t)u * q + l];
  return drawn == u1 - u0;
}

// The rest of unit u's draw from the arguments thread 0 left, if it left
// them: pure arithmetic.
static void finishUnit(SamplerState& s, int i0, int u) {
  if (!s.unitParallel[u]) return;
  const int q = s.q, n = s.n;
  double* x = s.normalArguments.data() + (size_t)u * q;
  drawGivenArguments(s.unitFactors.data() + (size_t)u * q * q,
                     s.unitSolves.data() + (size_t)u * q, x, q, q);
  double* b = s.unitEffects.Store();
  for (int l = 0; l < q; l++) b[(size_t)l * n + i0 + u] = x[l];
}

// Units [i0, i1) through the pipeline on `threads` threads (one: the plain
// loop, a piece at a time). Pieces are solved by whichever thread comes
// free, thread 0 draws them in order, helping with the solves while the
// next piece is not ready, and the drawn pieces are finished by whichever
// thread comes free, thread 0 included once it has drawn the last. False
// when a unit's precision is not positive definite: thread 0 then stops
// at that unit, the others at their next piece.
// With `flush` (pieces' slots there, nFixed + nPenalized + 2 each), each
// piece's change of fit is carried to its units' and the coefficients'
// projections once its draws are final, while its cross products are at
// hand.
static bool pipelineUnits(SamplerState& s, int i0, int i1, int threads, double* flush,
                          const double* avgBefore) {
  const int m = i1 - i0, piece = unitPiece;
  const int pieces = (m + piece - 1) / piece;
  const bool inversion = s.options.normalInversion && threads > 1;
  const bool fused = flush != nullptr;
  const int width = s.a.nFixed + s.a.nPenalized + 2;
  auto flushPiece = [&](int c, int me) {
    if (fused)
      flushUnitPiece(s, i0 + c * piece, i0 + std::min(m, (c + 1) * piece), avgBefore,
                     flush + (size_t)c * width,
                     s.effectChangeScratch.data() + (size_t)me * probStride(s.q));
  };
  int* solved = s.pieceSolved.data();
  std::fill(solved, solved + pieces, 0);
  int nextSolve = 0, drawn = 0, nextFinish = 0, failed = 0;
  // Without the inversion arguments, the finishing stage only carries the
  // drawn pieces' changes, on the threads that are free, as it does with
  // them, so that each piece's sums are the same whatever the threads.
  const bool finishing = inversion || (fused && threads > 1);
  const int toFinish = finishing ? pieces : 0;
  const int solveAhead = 2 * threads;
  auto solvePiece = [&](int c) {
    const int u1 = std::min(m, (c + 1) * piece);
    if (fused) carryCoefficientChanges(s, i0 + c * piece, i0 + u1);
    solveUnits(s, c * piece, u1, i0, inversion);
    storeRelease(solved + c, 1);
  };
  // One solve if any is left to take.
  auto trySolve = [&]() {
    if (loadAcquire(&nextSolve) >= pieces) return false;
    const int c = claimNext(&nextSolve);
    if (c < pieces) solvePiece(c);
    return true;
  };
  parallelTeam(threads, [&](int me) {
    int turns = 0;
    if (me == 0) {
      for (int c = 0; c < pieces && !failed; c++) {
        while (!loadAcquire(solved + c))
          if (!trySolve()) waitTurn(turns);
        if (!drawInOrder(s, i0, c * piece, std::min(m, (c + 1) * piece), inversion)) {
          storeRelease(&failed, 1);
          break;
        }
        if (!finishing) flushPiece(c, 0);
        storeRelease(&drawn, c + 1);
      }
    }
    for (;;) {
      if (loadAcquire(&failed)) return;
      const int d = loadAcquire(&drawn);
      const int f = loadAcquire(&nextFinish);
      const bool finishable = f < toFinish && f < d;
      // Solves first while few are ready ahead of thread 0, so that it
      // never waits; then the drawn pieces, so that few are left when it
      // has drawn the last.
      if (!(finishable && loadAcquire(&nextSolve) >= d + solveAhead) && trySolve()) {
        turns = 0;
        continue;
      }
      if (finishable) {
        if (claimIf(&nextFinish, f)) {
          const int u1 = std::min(m, (f + 1) * piece);
          if (inversion)
            for (int u = f * piece; u < u1; u++) finishUnit(s, i0, u);
          flushPiece(f, me);
        }
        turns = 0;
        continue;
      }
      if (f >= toFinish && loadAcquire(&nextSolve) >= pieces) return;
      waitTurn(turns);
    }
  });
  return !failed;
}

void updateUnitEffects(SamplerState& s) {
  const int n = s.n, q = s.q;
  const double* ev = s.effectVar.Store();
  double* b = s.unitEffects.Store();
  // D^-1, the same for every unit (whole, with a full covariance, since the
  // last draw of D).
  double* dinv = s.effectPrec.data();
  for (int l = 0; l < q; l++) dinv[l] = 1.0 / ev[l];
  if (s.options.fullCovariance && !invertCovariance(s))
    notPositiveDefinite("the effects' covariance", s.iteration);

  double* avg = s.effectAverage.Store();
  double* avgBefore = s.mean.data();
  for (int l = 0; l < q; l++) avgBefore[l] = avg[l];

  // The coefficient blocks' changes reach each unit's projection, and the
  // units' changes the coefficients' projections, inside the pipeline,
  // while each unit's cross products are read once for both.
  const int pF = s.a.nFixed, pP = s.a.nPenalized, width = pF + pP + 2;
  const bool fused = !s.fixedFromArg && !s.penalizedFromArg && !s.effectsFromArg && pF + pP > 0;
  if (!fused) settleUnitProjections(s);
  double* flush = s.pieceFlush.data();
  const int batch = s.unitBatch;
  for (int i0 = 0; i0 < n; i0 += batch) {
    const int i1 = std::min(n, i0 + batch);
    const int t = threadsFor(s.options.threads, (double)(i1 - i0) * q * q * 4);
    if (!pipelineUnits(s, i0, i1, t, fused ? flush : nullptr, avgBefore))
      notPositiveDefinite("a unit's effects", s.iteration);
    flush += (size_t)((i1 - i0 + unitPiece - 1) / unitPiece) * width;
  }
  if (fused) {
    s.penalizedPending = s.fixedPending = false;
    // The pieces' sums in piece order: the same for every thread count.
    double* gF = s.fixedProj.data();
    double* gP = s.penalizedProj.data();
    const double* part = s.pieceFlush.data();
    for (; part < flush; part += width) {
      for (int k = 0; k < pF; k++) gF[k] -= part[k];
      for (int k = 0; k < pP; k++) gP[k] -= part[pF + k];
      s.residualSquares += part[pF + pP];
      s.changeSize += part[pF + pP + 1];
    }
  }

  if (s.centringLive) {
    // Each dimension's sum on a thread of its own, in unit order. The team
    // keeps its full size even where q is smaller: libgomp ends the threads
    // a smaller team leaves out, and the next region would start new ones.
    const int t = threadsFor(s.options.threads, (double)n * q * 2);
    parallelRanges(t, q, 1, [&](long long l0, long long l1, int) {
      for (long long l = l0; l < l1; l++) {
        const double* row = b + (size_t)l * n;
        double sum = 0.0;
        for (int i = 0; i < n; i++) sum += row[i];
        avg[l] = sum / (double)n;
      }
    });
    parallelRanges(t, n, 4096, [&](long long u0, long long u1, int) {
      for (int l = 0; l < q; l++) {
        double* row = b + (size_t)l * n;
        for (long long i = u0; i < u1; i++) row[i] -= avg[l];
      }
    });
  }
  if (s.effectsFromArg) {
    afterDraw(s, s.effectsFromArg);
    return;
  }
  // Each unit's fit moved by Z_i times the change of b_i plus the average;
  // in the pipeline already where it carried the changes.
  if (!fused) addEffectChanges(s, s.effectsBefore.data(), avgBefore);
  settleChanges(s);
}
