// The further grouping factors' normal effects, level by level, each factor's covariance after.
//
// Levels of one factor share no row, so given everything else their effects
// are independent: u_k ~ N(P_k^-1 h_k, P_k^-1) with P_k = D_f^-1 + Z_k'Z_k /
// s2 and h_k = Z_k' w_k / s2, w the residual with the factor's own fit added
// back. The other blocks see the response less every factor's fit, so the
// step ends by handing them that response and their projections afresh in
// one pass over the rows; the pass before it gives the residual per row.
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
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
  // Centred unit effects keep their average in the centring fit, which a
  // translation of them would move.
  if (s.q > 0 && !s.centringLive)
    s.interceptColumn = constantColumn(s.a.effectDesign.Store(), N, s.q, s.q, 1,
                                       s.interceptValue);
  const double* y = s.a.response.Store();
  s.baseResponse.assign(y, y + N);
  s.rowResidual.assign(N, 0.0);
}

// Factor f's effects given the residual e (N), which they then update, and
// its fit; then its covariance given the effects.
static void drawFactor(SamplerState& s, int f, double* e) {
  const FactorOptions& sp = s.options.factors[f];
  FactorState& fs = s.factors[f];
  const int N = s.N, L = sp.levels, q = sp.q;
  const double w = 1.0 / s.errorVar;
  double* P = s.prec.data();
  double* h = s.rhs.data();
  double* m = s.mean.data();
  double* x = s.draw.data();
  const double* Di = fs.covInv.data();
  for (int k = 0; k < L; k++) {
    const double* c = fs.cross.data() + (size_t)k * q * q;
    for (int e2 = 0; e2 < q * q; e2++) P[e2] = Di[e2] + c[e2] * w;
    for (int l = 0; l < q; l++) h[l] = 0.0;
    for (int r = fs.start[k]; r < fs.start[k + 1]; r++) {
      const int j = fs.rows[r];
      const double wj = e[j] + fs.fit[j];
      for (int l = 0; l < q; l++) h[l] += sp.design[(size_t)l * N + j] * wj;
    }
    for (int l = 0; l < q; l++) h[l] *= w;
    if (!drawFromPrecision(P, h, m, x, q))
      notPositiveDefinite("a grouping factor's effects", s.iteration);
    for (int l = 0; l < q; l++) fs.effects[(size_t)l * L + k] = x[l];
    for (int r = fs.start[k]; r < fs.start[k + 1]; r++) {
      const int j = fs.rows[r];
      double fit = 0.0;
      for (int l = 0; l < q; l++) fit += sp.design[(size_t)l * N + j] * x[l];
      e[j] -= fit - fs.fit[j];
      fs.fit[j] = fit;
    }
  }
  // S = sum_k u_k u_k'.
  double* S = s.covScratch.data() + 4 * q * q;
  for (int e2 = 0; e2 < q * q; e2++) S[e2] = 0.0;
  for (int k = 0; k < L; k++)
    for (int l = 0; l < q; l++)
      for (int m2 = 0; m2 <= l; m2++)
        S[l * q + m2] += fs.effects[(size_t)l * L + k] * fs.effects[(size_t)m2 * L + k];
  for (int l = 0; l < q; l++)
    for (int m2 = 0; m2 < l; m2++) S[m2 * q + l] = S[l * q + m2];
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
  const int n = s.n, q = s.q, K = s.K, L = s.options.factors[f].levels;
  const int qf = s.options.factors[f].q;
  const double a = 1.0 / s.interceptValue, b = 1.0 / fs.interceptValue;
  double* bm = s.baseMean.Store();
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
  bm[l] += a * t;
  double* ue = s.unitEffects.Store() + (size_t)l * n;
  double* um = s.unitMeans.Store() + (size_t)l * n;
  for (int i = 0; i < n; i++) {
    ue[i] += a * t;
    um[i] += a * t;
  }
  double* loc = s.componentLocations.Store() + (size_t)l * K;
  for (int k = 0; k < K; k++) loc[k] += a * t;
  double* u = fs.effects.data() + (size_t)m * L;
  for (int k = 0; k < L; k++) u[k] -= b * t;
  const double* z = s.options.factors[f].design + (size_t)m * s.N;
  for (int j = 0; j < s.N; j++) fs.fit[j] -= z[j] * b * t;
  (void)q;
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

void updateFactors(SamplerState& s) {
  const int N = s.N;
  // The residual per row, of the response less every factor's fit.
  residualPass(s);
  double* e = s.rowResidual.data();
  for (int f = 0; f < s.options.nFactors; f++) drawFactor(s, f, e);
  // The residual pass below forms every block's projections from the moved
  // effects afresh.
  for (int f = 0; f < s.options.nFactors; f++) {
    translateAgainst(s, f);
    translateNested(s, f);
  }
  double* y = s.a.response.Store();
  for (int j = 0; j < N; j++) {
    double fit = 0.0;
    for (int f = 0; f < s.options.nFactors; f++) fit += s.factors[f].fit[j];
    y[j] = s.baseResponse[j] - fit;
  }
  residualPass(s);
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
