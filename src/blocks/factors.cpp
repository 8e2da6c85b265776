// The further grouping factors' normal effects, level by level, each factor's covariance after.
//
// Levels of one factor share no row, so given everything else their effects
// are independent: u_k ~ N(P_k^-1 h_k, P_k^-1) with P_k = D_f^-1 + Z_k'Z_k /
// s2 and h_k = Z_k' w_k / s2, w the residual with the factor's own fit added
// back; so they are solved on every thread, their normals drawn in level
// order between. The other blocks see the response less every factor's
// fit, so the step ends by handing them that response and their
// projections afresh in one pass over the rows; the pass before it gives
// the residual per row alone.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

long long factorsWidth(const RunOptions& o) {
  long long w = 0;
  for (int f = 0; f < o.nFactors; f++) {
    const FactorOptions& sp = o.factors[f];
    w += sp.q + (sp.full ? (long long)sp.q * (sp.q - 1) / 2 : 0) + (long long)sp.q * sp.levels;
  }
  return w;
}

// The column of a design (N x q, element (j, l) at j * rowStep + l *
// colStep) that is one non-zero constant on every row, or -1.
static int constantColumn(const double* Z, int N, int q, size_t rowStep, size_t colStep,
                          double& value) {
  for (int l = 0; l < q; l++) {
    const double c = N > 0 ? Z[l * colStep] : 0.0;
    if (c == 0.0) continue;
    bool same = true;
    for (int j = 1; j < N && same; j++) same = Z[j * rowStep + l * colStep] == c;
    if (same) {
      value = c;
      return l;
    }
  }
  value = 0.0;
  return -1;
}

// Whether the factor's levels nest in the mixture's units or the units in
// its levels, and then each group's levels and units.
static void findNesting(const SamplerState& s, const FactorOptions& sp, FactorState& fs) {
  const int n = s.n, L = sp.levels;
  fs.nesting = 0;
  if (s.q == 0 || n == 0) return;
  std::vector<int> levelUnit(L, -1), unitLevel(n, -1);
  bool inUnits = true, unitsIn = true;
  for (int i = 0; i < n; i++)
    for (int j = s.unitStart[i]; j < s.unitStart[i] + s.unitSize[i]; j++) {
      const int k = sp.index[j] - 1;
      if (levelUnit[k] < 0) levelUnit[k] = i;
      else if (levelUnit[k] != i) inUnits = false;
      if (unitLevel[i] < 0) unitLevel[i] = k;
      else if (unitLevel[i] != k) unitsIn = false;
    }
  // A factor that is the units themselves is both; it needs no move.
  if (inUnits == unitsIn) return;
  fs.nesting = inUnits ? 1 : 2;
  const int groups = inUnits ? n : L;
  fs.groupLevels.assign(groups + 1, 0);
  fs.groupUnits.assign(groups + 1, 0);
  for (int k = 0; k < L; k++) fs.groupLevels[(inUnits ? levelUnit[k] : k) + 1]++;
  for (int i = 0; i < n; i++) fs.groupUnits[(inUnits ? i : unitLevel[i]) + 1]++;
  for (int g = 0; g < groups; g++) {
    fs.groupLevels[g + 1] += fs.groupLevels[g];
    fs.groupUnits[g + 1] += fs.groupUnits[g];
  }
  fs.levelMembers.assign(L, 0);
  fs.unitMembers.assign(n, 0);
  std::vector<int> nl(fs.groupLevels.begin(), fs.groupLevels.end() - 1);
  std::vector<int> nu(fs.groupUnits.begin(), fs.groupUnits.end() - 1);
  for (int k = 0; k < L; k++) fs.levelMembers[nl[inUnits ? levelUnit[k] : k]++] = k;
  for (int i = 0; i < n; i++) fs.unitMembers[nu[inUnits ? i : unitLevel[i]]++] = i;
}

// The first other factor, of fewer levels, whose levels each hold whole
// levels of factor g, both with an intercept; then its levels' members.
static void findParent(SamplerState& s, int g) {
  FactorState& gs = s.factors[g];
  const FactorOptions& gp = s.options.factors[g];
  gs.parent = -1;
  if (gs.interceptColumn < 0) return;
  std::vector<int> of(gp.levels);
  for (int f = 0; f < s.options.nFactors && gs.parent < 0; f++) {
    const FactorOptions& fp = s.options.factors[f];
    if (f == g || s.factors[f].interceptColumn < 0 || fp.levels >= gp.levels) continue;
    std::fill(of.begin(), of.end(), -1);
    bool nested = true;
    for (int j = 0; j < s.N && nested; j++) {
      const int k = gp.index[j] - 1, p = fp.index[j] - 1;
      if (of[k] < 0) of[k] = p;
      nested = of[k] == p;
    }
    if (!nested) continue;
    gs.parent = f;
    gs.parentStart.assign(fp.levels + 1, 0);
    for (int k = 0; k < gp.levels; k++) gs.parentStart[of[k] + 1]++;
    for (int p = 0; p < fp.levels; p++) gs.parentStart[p + 1] += gs.parentStart[p];
    gs.parentMembers.assign(gp.levels, 0);
    std::vector<int> next(gs.parentStart.begin(), gs.parentStart.end() - 1);
    for (int k = 0; k < gp.levels; k++) gs.parentMembers[next[of[k]]++] = k;
  }
}

void initFactors(SamplerState& s) {
  const RunOptions& o = s.options;
  const int N = s.N;
  s.factors.assign(o.nFactors, FactorState());
  if (o.nFactors == 0) return;
  for (int f = 0; f < o.nFactors; f++) {
    const FactorOptions& sp = o.factors[f];
    FactorState& fs = s.factors[f];
    const int L = sp.levels, q = sp.q;
    // The rows of each level, in row order.
    fs.start.assign(L + 1, 0);
    for (int j = 0; j < N; j++) fs.start[sp.index[j]]++;
    for (int k = 0; k < L; k++) fs.start[k + 1] += fs.start[k];
    fs.rows.assign(N, 0);
    std::vector<int> next(fs.start.begin(), fs.start.end() - 1);
    for (int j = 0; j < N; j++) fs.rows[next[sp.index[j] - 1]++] = j;
    fs.cross.assign((size_t)L * q * q, 0.0);
    for (int k = 0; k < L; k++) {
      double* c = fs.cross.data() + (size_t)k * q * q;
      for (int r = fs.start[k]; r < fs.start[k + 1]; r++) {
        const int j = fs.rows[r];
        for (int l = 0; l < q; l++)
          for (int m = 0; m < q; m++)
            c[l * q + m] += sp.design[(size_t)l * N + j] * sp.design[(size_t)m * N + j];
      }
    }
    fs.levelDesign.assign((size_t)N * q, 0.0);
    for (int r = 0; r < N; r++)
      for (int l = 0; l < q; l++)
        fs.levelDesign[(size_t)r * q + l] = sp.design[(size_t)l * N + fs.rows[r]];
    fs.levelOnes.assign((size_t)L * q, 0.0);
    for (int k = 0; k < L; k++)
      for (int r = fs.start[k]; r < fs.start[k + 1]; r++)
        for (int l = 0; l < q; l++)
          fs.levelOnes[(size_t)k * q + l] += fs.levelDesign[(size_t)r * q + l];
    fs.levelFactors.assign((size_t)L * q * q, 0.0);
    fs.levelMeans.assign((size_t)L * q, 0.0);
    fs.levelDraws.assign((size_t)L * q, 0.0);
    fs.levelGain.assign((size_t)L * q, 0.0);
    fs.levelTerms.assign((size_t)2 * L, 0.0);
    fs.levelOk.assign(L, 0);
    fs.effects.assign((size_t)q * L, 0.0);
    fs.fit.assign(N, 0.0);
    fs.var.assign(q, 1.0);
    fs.cov.assign((size_t)q * q, 0.0);
    fs.covInv.assign((size_t)q * q, 0.0);
    for (int l = 0; l < q; l++) fs.cov[l * q + l] = fs.covInv[l * q + l] = 1.0;
    fs.aux.assign(q, 1.0);
    if (sp.halfT)
      for (int l = 0; l < q; l++) fs.aux[l] = 1.0 / (sp.scales[l] * sp.scales[l]);
    fs.interceptColumn = constantColumn(sp.design, N, q, 1, N, fs.interceptValue);
    findNesting(s, sp, fs);
  }
  for (int g = 0; g < o.nFactors; g++) findParent(s, g);
  for (int g = 0; g < o.nFactors; g++)
    if (s.factors[g].parent >= 0) {
      s.factors[g].levelShift.assign(o.factors[g].levels, 0.0);
      s.factors[s.factors[g].parent].levelShift.assign(
          o.factors[s.factors[g].parent].levels, 0.0);
    }
  // Centred unit effects keep their average in the centring fit, which a
  // translation of them would move.
  if (s.q > 0 && !s.centringLive)
    s.interceptColumn = constantColumn(s.a.effectDesign.Store(), N, s.q, s.q, 1,
                                       s.interceptValue);
  const double* y = s.a.response.Store();
  s.baseResponse.assign(y, y + N);
  s.rowResidual.assign(N, 0.0);
}

// Levels [k0, k1) of factor f given the residual e: each one's precision
// P_k = D_f^-1 + Z_k'Z_k / s2, factored, and mean P_k^-1 h_k, h_k = Z_k'w_k
// / s2 summed over its rows in row order. With `joint`, also its part of
// the translation's marginal (jointTranslation). The levels share no row
// and touch no R state, so any thread may take any of them.
template <int Q>
static void solveLevels(SamplerState& s, int f, const double* e, int k0, int k1,
                        bool joint) {
  const FactorOptions& sp = s.options.factors[f];
  FactorState& fs = s.factors[f];
  const int q = Q > 0 ? Q : sp.q;
  const double w = 1.0 / s.errorVar;
  const double* Di = fs.covInv.data();
  const double* fit = fs.fit.data();
  const int* rows = fs.rows.data();
  for (int k = k0; k < k1; k++) {
    double* P = fs.levelFactors.data() + (size_t)k * q * q;
    double* m = fs.levelMeans.data() + (size_t)k * q;
    double* h = fs.levelDraws.data() + (size_t)k * q;
    const double* c = fs.cross.data() + (size_t)k * q * q;
    for (int e2 = 0; e2 < q * q; e2++) P[e2] = Di[e2] + c[e2] * w;
    const int r0 = fs.start[k], r1 = fs.start[k + 1];
    const double* z = fs.levelDesign.data() + (size_t)r0 * q;
    double sw = 0.0;
    if (Q == 1) {
      double h0 = 0.0;
      for (int r = r0; r < r1; r++, z++) {
        const int j = rows[r];
        const double wj = e[j] + fit[j];
        h0 += z[0] * wj;
        sw += wj;
      }
      h[0] = h0 * w;
    } else {
      for (int l = 0; l < q; l++) h[l] = 0.0;
      for (int r = r0; r < r1; r++, z += q) {
        const int j = rows[r];
        const double wj = e[j] + fit[j];
        for (int l = 0; l < q; l++) h[l] += z[l] * wj;
        sw += wj;
      }
      for (int l = 0; l < q; l++) h[l] *= w;
    }
    fs.levelOk[k] = factorAndSolve(P, h, m, q);
    if (!joint || !fs.levelOk[k]) continue;
    // g = Z_k'1 and P_k^-1 g from the factor.
    const double* g = fs.levelOnes.data() + (size_t)k * q;
    double* v = fs.levelGain.data() + (size_t)k * q;
    for (int i = 0; i < q; i++) {
      double t = g[i];
      for (int l = 0; l < i; l++) t -= P[i * q + l] * v[l];
      v[i] = t / P[i * q + i];
    }
    for (int i = q - 1; i >= 0; i--) {
      double t = v[i];
      for (int l = i + 1; l < q; l++) t -= P[l * q + i] * v[l];
      v[i] = t / P[i * q + i];
    }
    double gv = 0.0, gm = 0.0;
    for (int l = 0; l < q; l++) {
      gv += g[l] * v[l];
      gm += g[l] * m[l];
    }
    fs.levelTerms[2 * k] = w * (r1 - r0) - w * w * gv;
    fs.levelTerms[2 * k + 1] = w * (sw - gm);
  }
}

// Levels [k0, k1) take their draws: effects, fits, and the residual less
// their change and the translation t of every row.
template <int Q>
static void placeLevels(SamplerState& s, int f, double* e, int k0, int k1, double t) {
  const FactorOptions& sp = s.options.factors[f];
  FactorState& fs = s.factors[f];
  const int q = Q > 0 ? Q : sp.q, L = sp.levels;
  double* fit = fs.fit.data();
  const int* rows = fs.rows.data();
  for (int k = k0; k < k1; k++) {
    const double* x = fs.levelDraws.data() + (size_t)k * q;
    for (int l = 0; l < q; l++) fs.effects[(size_t)l * L + k] = x[l];
    const int r0 = fs.start[k], r1 = fs.start[k + 1];
    const double* z = fs.levelDesign.data() + (size_t)r0 * q;
    for (int r = r0; r < r1; r++, z += q) {
      const int j = rows[r];
      double v = 0.0;
      for (int l = 0; l < q; l++) v += z[l] * x[l];
      if (t == 0.0)
        e[j] -= v - fit[j];
      else
        e[j] -= (v - fit[j]) + t;
      fit[j] = v;
    }
  }
}

static void solveRange(SamplerState& s, int f, const double* e, int k0, int k1,
                       bool joint) {
  if (s.options.factors[f].q == 1) return solveLevels<1>(s, f, e, k0, k1, joint);
  solveLevels<0>(s, f, e, k0, k1, joint);
}
static void placeRange(SamplerState& s, int f, double* e, int k0, int k1, double t) {
  if (s.options.factors[f].q == 1) return placeLevels<1>(s, f, e, k0, k1, t);
  placeLevels<0>(s, f, e, k0, k1, t);
}

static void shiftMixture(SamplerState& s, double d);

// The mixture's translation by t on every row (its level's intercepts by t
// / c) drawn with factor f's effects integrated out, then the effects
// given it: a joint draw of the two, whose trade-off the blocked draws
// cross slowly, the slower the more levels (Papaspiliopoulos, Roberts and
// Zanella's collapsed sampler). Only the base mean's N(m, v) and the rows
// see t; level k's rows w_k - t 1 are N(Z_k u_k, s2 I) with u_k ~ N(0,
// D_f), whose marginal gives t the precision sum_k 1'V_k^-1 1 and linear
// term sum_k 1'V_k^-1 w_k, V_k^-1 = (I - Z_k P_k^-1 Z_k' / s2) / s2. The
// level's mean given t is then P_k^-1 (h_k - Z_k'1 t / s2). Returns t, 0
// when the mixture has no intercept or the precision is lost to rounding.
static double jointTranslation(SamplerState& s, int f) {
  const int l = s.interceptColumn;
  FactorState& fs = s.factors[f];
  const int L = s.options.factors[f].levels, q = s.options.factors[f].q;
  const double a = 1.0 / s.interceptValue, w = 1.0 / s.errorVar;
  const double* bm = s.baseMean.Store();
  const double pm = s.baseMeanPriorMeans(l + 1), pv = s.baseMeanPriorVars(l + 1);
  double prec = a * a / pv, lin = -a * (bm[l] - pm) / pv;
  for (int k = 0; k < L; k++) {
    prec += fs.levelTerms[2 * k];
    lin += fs.levelTerms[2 * k + 1];
  }
  if (!(prec > 0.0 && std::isfinite(prec) && std::isfinite(lin))) return 0.0;
  const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
  if (!std::isfinite(t)) return 0.0;
  for (size_t i = 0; i < (size_t)L * q; i++) fs.levelMeans[i] -= fs.levelGain[i] * t * w;
  shiftMixture(s, a * t);
  return t;
}

// Factor f's covariance given its effects, whatever step drew them.
void drawFactorCovariance(SamplerState& s, int f) {
  const FactorOptions& sp = s.options.factors[f];
  FactorState& fs = s.factors[f];
  const int L = sp.levels, q = sp.q;
  // S = sum_k u_k u_k'.
  double* S = s.covScratch.data() + 4 * q * q;
  for (int e = 0; e < q * q; e++) S[e] = 0.0;
  for (int k = 0; k < L; k++)
    for (int l = 0; l < q; l++)
      for (int m = 0; m <= l; m++)
        S[l * q + m] += fs.effects[(size_t)l * L + k] * fs.effects[(size_t)m * L + k];
  for (int l = 0; l < q; l++)
    for (int m = 0; m < l; m++) S[m * q + l] = S[l * q + m];
  CovariancePrior p;
  p.halfT = sp.halfT;
  p.full = sp.full;
  p.dof = sp.dof;
  p.shape = sp.shape;
  p.scales = sp.scales;
  p.rates = sp.rates;
  if (!drawCovariance(p, S, L, q, fs.var.data(), fs.cov.data(), fs.covInv.data(),
                      fs.aux.data(), s.covScratch.data()))
    notPositiveDefinite("a grouping factor's covariance", s.iteration);
}

// Factor f's effects given the residual e (N), which they then update, and
// its fit; then its covariance given the effects. The levels are solved
// and placed on every thread, their normals drawn between in level order.
// Returns whether the mixture's level moved with them.
static bool drawFactor(SamplerState& s, int f, double* e) {
  const FactorOptions& sp = s.options.factors[f];
  FactorState& fs = s.factors[f];
  const int N = s.N, L = sp.levels, q = sp.q;
  const bool joint = s.options.collapsedFactors && s.interceptColumn >= 0;
  const int threads = threadsFor(s.options.threads, (double)N * (q + 2) + (double)L * q * q * q);
  const long long chunk = std::max(16, L / (8 * std::max(threads, 1)));
  parallelRanges(threads, L, chunk, [&](long long k0, long long k1, int) {
    solveRange(s, f, e, (int)k0, (int)k1, joint);
  });
  for (int k = 0; k < L; k++)
    if (!fs.levelOk[k]) {
      // The levels before it draw as they would have, then the error.
      drawGivenFactors(fs.levelFactors.data(), fs.levelMeans.data(), fs.levelDraws.data(),
                       q, k, fs.levelOk.data());
      notPositiveDefinite("a grouping factor's effects", s.iteration);
    }
  const double t = joint ? jointTranslation(s, f) : 0.0;
  drawGivenFactors(fs.levelFactors.data(), fs.levelMeans.data(), fs.levelDraws.data(), q, L,
                   fs.levelOk.data());
  parallelRanges(threads, L, chunk, [&](long long k0, long long k1, int) {
    placeRange(s, f, e, (int)k0, (int)k1, t);
  });
  drawFactorCovariance(s, f);
  return joint;
}

// The mixture's intercepts, every unit's, every location and the base
// mean's, moved by d.
static void shiftMixture(SamplerState& s, double d) {
  const int l = s.interceptColumn, n = s.n, K = s.K;
  s.baseMean.Store()[l] += d;
  double* ue = s.unitEffects.Store() + (size_t)l * n;
  double* um = s.unitMeans.Store() + (size_t)l * n;
  for (int i = 0; i < n; i++) {
    ue[i] += d;
    um[i] += d;
  }
  double* loc = s.componentLocations.Store() + (size_t)l * K;
  for (int k = 0; k < K; k++) loc[k] += d;
}

// A translation of the whole mixture (every unit's effect, every location,
// the units' means and the base mean, in their intercept column, by t / c)
// against factor f's intercepts (by -t / c_f) leaves the fit and every
// deviation in the mixture as they are: only the base mean's prior N(m,
// v) and the factor's effects' N(0, D_f) see t, and their product is
// normal in t. Without it the overall level and the factors' means trade
// off slowly, the more so the more levels a factor has.
static void translateAgainst(SamplerState& s, int f) {
  FactorState& fs = s.factors[f];
  const int l = s.interceptColumn, m = fs.interceptColumn;
  if (l < 0 || m < 0) return;
  const int L = s.options.factors[f].levels;
  const int qf = s.options.factors[f].q;
  const double a = 1.0 / s.interceptValue, b = 1.0 / fs.interceptValue;
  const double* bm = s.baseMean.Store();
  const double pm = s.baseMeanPriorMeans(l + 1), pv = s.baseMeanPriorVars(l + 1);
  const double* Di = fs.covInv.data();
  // log density: -(bm + a t - pm)^2 / (2 pv) - sum_k (u_k - b t e_m)' D_f^-1 (u_k - b t e_m) / 2.
  double prec = a * a / pv + b * b * L * Di[m * qf + m];
  double lin = -a * (bm[l] - pm) / pv;
  for (int k = 0; k < L; k++) {
    double r = 0.0;
    for (int j = 0; j < qf; j++) r += Di[m * qf + j] * fs.effects[(size_t)j * L + k];
    lin += b * r;
  }
  const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
  shiftMixture(s, a * t);
  double* u = fs.effects.data() + (size_t)m * L;
  for (int k = 0; k < L; k++) u[k] -= b * t;
  // The fit moves in the pass that forms the blocks' response, unless the
  // nested translation moves it before.
  if (fs.nesting == 0) {
    fs.shiftScale = b;
    fs.shift = t;
    return;
  }
  const double* z = s.options.factors[f].design + (size_t)m * s.N;
  for (int j = 0; j < s.N; j++) fs.fit[j] -= z[j] * b * t;
}

// For nested factors, the same translation group by group: the units of a
// group (a unit, or a level's units) move their intercepts by t / c, the
// group's levels theirs by -t / c_f, which leaves the fit as it is; only
// the units' N(mu_i, D) and the levels' N(0, D_f) see t. A unit's
// intercept and the mean of its nested levels' then trade off in one draw.
static void translateNested(SamplerState& s, int f) {
  FactorState& fs = s.factors[f];
  const int l = s.interceptColumn, m = fs.interceptColumn;
  if (fs.nesting == 0 || l < 0 || m < 0) return;
  const int n = s.n, q = s.q, L = s.options.factors[f].levels;
  const int qf = s.options.factors[f].q;
  const double a = 1.0 / s.interceptValue, b = 1.0 / fs.interceptValue;
  double* ue = s.unitEffects.Store();
  const double* um = s.unitMeans.Store();
  const double* Di = fs.covInv.data();
  const bool full = s.options.fullCovariance;
  const double* ev = s.effectVar.Store();
  const double* Dinv = s.effectCovInv.data();
  const double dll = full ? Dinv[l * q + l] : 1.0 / ev[l];
  const double* z = s.options.factors[f].design + (size_t)m * s.N;
  const int groups = (int)fs.groupUnits.size() - 1;
  for (int g = 0; g < groups; g++) {
    const int u0 = fs.groupUnits[g], u1 = fs.groupUnits[g + 1];
    const int k0 = fs.groupLevels[g], k1 = fs.groupLevels[g + 1];
    if (u0 == u1 || k0 == k1) continue;
    double prec = a * a * (u1 - u0) * dll + b * b * (k1 - k0) * Di[m * qf + m];
    double lin = 0.0;
    for (int r = u0; r < u1; r++) {
      const int i = fs.unitMembers[r];
      double dev = 0.0;
      if (full)
        for (int j = 0; j < q; j++) dev += Dinv[l * q + j] * (ue[(size_t)j * n + i] - um[(size_t)j * n + i]);
      else
        dev = (ue[(size_t)l * n + i] - um[(size_t)l * n + i]) / ev[l];
      lin -= a * dev;
    }
    for (int r = k0; r < k1; r++) {
      const int k = fs.levelMembers[r];
      double v = 0.0;
      for (int j = 0; j < qf; j++) v += Di[m * qf + j] * fs.effects[(size_t)j * L + k];
      lin += b * v;
    }
    const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
    for (int r = u0; r < u1; r++) ue[(size_t)l * n + fs.unitMembers[r]] += a * t;
    for (int r = k0; r < k1; r++) {
      const int k = fs.levelMembers[r];
      fs.effects[(size_t)m * L + k] -= b * t;
      for (int e = fs.start[k]; e < fs.start[k + 1]; e++) {
        const int j = fs.rows[e];
        fs.fit[j] -= z[j] * b * t;
      }
    }
  }
}

// Factor g's intercepts against its parent's, one translation per level p
// of the parent: p's by t / c_f up, its members' by t / c_g down, which
// leaves the fit as it is; only the effects' N(0, D_f) and N(0, D_g) see
// t. Without it a parent's effect and its members' mean trade off slowly,
// the more so the more members it has. The fits take the changes in the
// pass that forms the blocks' response, row by row in order.
static void translateParent(SamplerState& s, int g) {
  FactorState& gs = s.factors[g];
  if (gs.parent < 0) return;
  const int f = gs.parent;
  FactorState& fs = s.factors[f];
  const FactorOptions& fp = s.options.factors[f];
  const FactorOptions& gp = s.options.factors[g];
  const int mf = fs.interceptColumn, mg = gs.interceptColumn;
  const int qf = fp.q, qg = gp.q, Lf = fp.levels, Lg = gp.levels;
  const double bf = 1.0 / fs.interceptValue, bg = 1.0 / gs.interceptValue;
  const double* Df = fs.covInv.data();
  const double* Dg = gs.covInv.data();
  for (int p = 0; p < Lf; p++) {
    const int k0 = gs.parentStart[p], k1 = gs.parentStart[p + 1];
    if (k0 == k1) continue;
    double prec = bf * bf * Df[mf * qf + mf] + bg * bg * (k1 - k0) * Dg[mg * qg + mg];
    double lin = 0.0;
    for (int l = 0; l < qf; l++) lin -= bf * Df[mf * qf + l] * fs.effects[(size_t)l * Lf + p];
    for (int r = k0; r < k1; r++) {
      const int k = gs.parentMembers[r];
      for (int l = 0; l < qg; l++) lin += bg * Dg[mg * qg + l] * gs.effects[(size_t)l * Lg + k];
    }
    const double t = Rf_rnorm(lin / prec, std::sqrt(1.0 / prec));
    fs.effects[(size_t)mf * Lf + p] += bf * t;
    fs.levelShift[p] -= bf * t;
    for (int r = k0; r < k1; r++) {
      const int k = gs.parentMembers[r];
      gs.effects[(size_t)mg * Lg + k] -= bg * t;
      gs.levelShift[k] += bg * t;
    }
  }
  fs.levelShiftPending = gs.levelShiftPending = true;
}

// The blocks' response, y less every factor's fit, each fit first moved by
// its translation if one waits.
static void formResponse(SamplerState& s) {
  const int N = s.N, F = s.options.nFactors;
  double* y = s.a.response.Store();
  const int threads = threadsFor(s.options.threads, (double)N * F);
  parallelRanges(threads, N, 8192, [&](long long j0, long long j1, int) {
    for (int f = 0; f < F; f++) {
      FactorState& fs = s.factors[f];
      if (fs.shift == 0.0 && fs.shiftScale == 0.0) continue;
      const double b = fs.shiftScale, t = fs.shift;
      const double* z = s.options.factors[f].design + (size_t)fs.interceptColumn * N;
      for (long long j = j0; j < j1; j++) fs.fit[j] -= z[j] * b * t;
    }
    for (int f = 0; f < F; f++) {
      FactorState& fs = s.factors[f];
      if (!fs.levelShiftPending) continue;
      const double* d = fs.levelShift.data();
      const int* index = s.options.factors[f].index;
      const double* z = s.options.factors[f].design + (size_t)fs.interceptColumn * N;
      for (long long j = j0; j < j1; j++) fs.fit[j] -= z[j] * d[index[j] - 1];
    }
    for (long long j = j0; j < j1; j++) {
      double fit = 0.0;
      for (int f = 0; f < F; f++) fit += s.factors[f].fit[j];
      y[j] = s.baseResponse[j] - fit;
    }
  });
  for (int f = 0; f < F; f++) {
    FactorState& fs = s.factors[f];
    fs.shift = fs.shiftScale = 0.0;
    if (fs.levelShiftPending) std::fill(fs.levelShift.begin(), fs.levelShift.end(), 0.0);
    fs.levelShiftPending = false;
  }
}

void updateFactors(SamplerState& s) {
  // The residual per row, of the response less every factor's fit; the
  // pass at the end forms the projections.
  residualRows(s);
  double* e = s.rowResidual.data();
  bool joint[maxFactors];
  for (int f = 0; f < s.options.nFactors; f++) joint[f] = drawFactor(s, f, e);
  // The residual pass below forms every block's projections from the moved
  // effects afresh.
  for (int f = 0; f < s.options.nFactors; f++) {
    if (!joint[f]) translateAgainst(s, f);
    translateNested(s, f);
  }
  if (s.options.translateFactors)
    for (int g = 0; g < s.options.nFactors; g++) translateParent(s, g);
  formResponse(s);
  residualPass(s);
}

// The translations alone, for likelihoods the factors' normal step does not
// serve: each leaves every row's predictor as it is, so its draw sees the
// priors only. The fits are formed afresh from the effects by the caller's
// steps, so the pending moves of the fits are dropped.
void translateFactorEffects(SamplerState& s) {
  const int F = s.options.nFactors;
  for (int f = 0; f < F; f++) {
    translateAgainst(s, f);
    translateNested(s, f);
  }
  if (s.options.translateFactors)
    for (int g = 0; g < F; g++) translateParent(s, g);
  for (int f = 0; f < F; f++) {
    FactorState& fs = s.factors[f];
    fs.shift = fs.shiftScale = 0.0;
    if (fs.levelShiftPending) std::fill(fs.levelShift.begin(), fs.levelShift.end(), 0.0);
    fs.levelShiftPending = false;
  }
}

void recordFactors(const SamplerState& s, double* row, ptrdiff_t& col, int nKeep) {
  for (int f = 0; f < s.options.nFactors; f++) {
    const FactorOptions& sp = s.options.factors[f];
    const FactorState& fs = s.factors[f];
    const int q = sp.q;
    for (int l = 0; l < q; l++) row[col++ * (ptrdiff_t)nKeep] = fs.var[l];
    if (sp.full)
      for (int m = 1; m < q; m++)
        for (int l = 0; l < m; l++) row[col++ * (ptrdiff_t)nKeep] = fs.cov[(size_t)l * q + m];
    for (size_t i = 0; i < fs.effects.size(); i++) row[col++ * (ptrdiff_t)nKeep] = fs.effects[i];
  }
}
