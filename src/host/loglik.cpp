// The marginal log-likelihood per draw and unit for log_lik(), loo(), waic() and logLik().
//
// Plain C-style code as in summaries.cpp: the scratch comes from R_alloc and
// R is called only between parallel regions, so an R error or an interrupt
// frees everything and skips no C++ object. Draws are taken in blocks and
// units in pieces; every (draw, unit) value is formed by the same operations
// in the same order whichever thread, piece or block it falls in.
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include "numeric/numeric.h"
#include <climits>
#include <cmath>

namespace {

// The inputs, read in place: designs N x ., draws S x . (column-major).
struct Marginal {
  int N, n, S, p, q, nExtra, nb, K, nFactors, recSize;
  const double *y, *offset, *X, *beta, *Z, *betaZ, *B, *smooth, *draws;
  const int* extra;
  const int* start;  // rows of unit i: rows[start[i] .. start[i + 1])
  const int* rows;
  const double* rec;  // marginalRecordSize(q, K) per draw
  const char* usable;
  const int** lev;
  const double** fZ;
  const int** fCols;
  const int *fLevels, *fDim;
  // The binary and count families (0 for the gaussian): trials per row,
  // the negative binomial's size per draw, the quadrature's rule and each
  // draw's components by decreasing weight (K per draw).
  int family, nodes, maxRows;
  const double *trials, *size, *ghx, *ghlw, *rowConst;
  const int* order;
  // The reduction of each unit's draws, the chains' number and mcse_elpd's
  // normal quantiles.
  int criterion, chains;
  const double* zn;
  // The draws' scalars for the gaussian density of one or two effects.
  const double* perDraw;
  // With no further factors and every coefficient finite, the gaussian
  // residuals enter by way of per-unit cross products: the nW design
  // columns (X, Z[, extra], B) and their coefficients' means over the draws.
  int nW;
  const double* coefMean;
};

const int maxCrossColumns = 8;

const int drawBlock = 128;

long long scratchSize(const Marginal& m) {
  long long gauss = (long long)drawBlock * (2 + m.q) + 2LL * m.q * m.q + m.K + 4LL * m.q +
                   8LL * drawBlock + 64LL * m.K + (long long)drawBlock * maxCrossColumns;
  if (m.family == 0) return gauss;
  return (long long)drawBlock * (1 + m.maxRows) + (long long)m.maxRows * (4 + m.q) + glmWorkSize(m.q, m.K);
}

// Row j's linear predictor without the unit's effects, draws s0 .. s0 + sb - 1.
void rowPredictor(const Marginal& m, long long j, int s0, int sb, double* eta) {
  const int N = m.N, S = m.S;
  for (int s = 0; s < sb; s++) eta[s] = 0.0;
  // Terms in the order the R side adds them: fixed design, the random-only
  // columns, smooth terms, offset, further factors. A zero design entry adds
  // nothing and is passed over.
  for (int c = 0; c < m.p; c++) {
    const double x = m.X[j + (long long)c * N];
    if (x == 0.0) continue;
    const double* col = m.beta + (long long)c * S + s0;
    for (int s = 0; s < sb; s++) eta[s] += x * col[s];
  }
  for (int c = 0; c < m.nExtra; c++) {
    const double x = m.Z[j + (long long)(m.extra[c] - 1) * N];
    if (x == 0.0) continue;
    const double* col = m.betaZ + (long long)c * S + s0;
    for (int s = 0; s < sb; s++) eta[s] += x * col[s];
  }
  for (int c = 0; c < m.nb; c++) {
    const double x = m.B[j + (long long)c * N];
    if (x == 0.0) continue;
    const double* col = m.smooth + (long long)c * S + s0;
    for (int s = 0; s < sb; s++) eta[s] += x * col[s];
  }
  const double off = m.offset[j];
  for (int s = 0; s < sb; s++) eta[s] += off;
  for (int f = 0; f < m.nFactors; f++) {
    const long long level = m.lev[f][j] - 1;
    for (int c = 0; c < m.fDim[f]; c++) {
      const double x = m.fZ[f][j + (long long)c * N];
      if (x == 0.0) continue;
      const double* col = m.draws + (long long)(m.fCols[f][level + (long long)c * m.fLevels[f]] - 1) * S + s0;
      for (int s = 0; s < sb; s++) eta[s] += x * col[s];
    }
  }
}

// unitDraws for the binary and count families: the unit's rows gathered
// once, then each draw's integral by quadrature.
void glmUnitDraws(const Marginal& m, int i, int s0, int sb, double* scratch, double* out) {
  const int q = m.q, N = m.N;
  const int r0 = m.start[i], nObs = m.start[i + 1] - r0;
  double* etab = scratch;  // nObs x sb, row by row
  double* eta = etab + (long long)drawBlock * m.maxRows;
  double* y = eta + drawBlock;
  double* tr = y + m.maxRows;
  double* rc = tr + m.maxRows;
  double* ed = rc + m.maxRows;
  double* z = ed + m.maxRows;
  double* work = z + (long long)m.maxRows * q;
  if (nObs == 0) {
    for (int s = 0; s < sb; s++) out[s] = 0.0;
    return;
  }
  for (int t = 0; t < nObs; t++) {
    const long long j = m.rows[r0 + t];
    rowPredictor(m, j, s0, sb, eta);
    for (int s = 0; s < sb; s++) etab[(long long)t * sb + s] = eta[s];
    y[t] = m.y[j];
    tr[t] = m.trials[j];
    rc[t] = m.rowConst[j];
    for (int a = 0; a < q; a++) z[(long long)t * q + a] = m.Z[j + (long long)a * N];
  }
  for (int s = 0; s < sb; s++) {
    if (!m.usable[s0 + s]) {
      out[s] = NAN;
      continue;
    }
    for (int t = 0; t < nObs; t++) ed[t] = etab[(long long)t * sb + s];
    const long long sd = s0 + s;
    out[s] = glmUnitDensity(m.family, nObs, q, y, tr, rc, z, ed, m.size ? m.size[sd] : 1.0,
                            m.rec + sd * m.recSize, m.order + sd * m.K, m.K, m.nodes, m.ghx, m.ghlw,
                            work);
  }
}

// Column c of the design without the unit's effects, and its coefficients'
// draws from s0 on.
inline double crossDesign(const Marginal& m, long long j, int c) {
  if (c < m.p) return m.X[j + (long long)c * m.N];
  c -= m.p;
  if (c < m.nExtra) return m.Z[j + (long long)(m.extra[c] - 1) * m.N];
  return m.B[j + (long long)(c - m.nExtra) * m.N];
}

inline const double* crossCoef(const Marginal& m, int c, int s0) {
  if (c < m.p) return m.beta + (long long)c * m.S + s0;
  c -= m.p;
  if (c < m.nExtra) return m.betaZ + (long long)c * m.S + s0;
  return m.smooth + (long long)(c - m.nExtra) * m.S + s0;
}

// The residual pass as per-unit algebra: with W the unit's nW design
// columns, b their coefficients' means and r0 = y - offset - W b, each
// draw's e'e = r0'r0 + d'(W'W d - 2 W'r0) and Z'e = Z'r0 - Z'W d, d the
// draw's coefficients less b (small, so that the sum cancels little).
// ee and a (q rows of sb) are written up to sb rounded up to four draws,
// G = Z'Z as in the pass over the rows. dl: nW x drawBlock, acc: drawBlock.
inline __attribute__((always_inline)) void crossBody(const Marginal& m, int i, int s0, int sb,
                                                     double* ee, double* a, double* G, double* dl,
                                                     double* acc) {
  const int q = m.q, P = m.nW, N = m.N;
  const int sp = (sb + 3) & ~3;
  double rr = 0.0, Wr[maxCrossColumns], WW[maxCrossColumns * maxCrossColumns], w[maxCrossColumns];
  double Zr[maxCrossColumns], ZW[maxCrossColumns * maxCrossColumns];
  for (int c = 0; c < P; c++) {
    Wr[c] = 0.0;
    for (int d = 0; d < P; d++) WW[c * P + d] = 0.0;
  }
  for (int r = 0; r < q; r++) {
    Zr[r] = 0.0;
    for (int c = 0; c < P; c++) ZW[r * P + c] = 0.0;
    for (int c = 0; c < q; c++) G[r * q + c] = 0.0;
  }
  for (int t = m.start[i]; t < m.start[i + 1]; t++) {
    const long long j = m.rows[t];
    double fit = 0.0;
    for (int c = 0; c < P; c++) {
      w[c] = crossDesign(m, j, c);
      fit += w[c] * m.coefMean[c];
    }
    const double r0 = m.y[j] - (fit + m.offset[j]);
    rr += r0 * r0;
    for (int c = 0; c < P; c++) {
      Wr[c] += w[c] * r0;
      for (int d = 0; d < P; d++) WW[c * P + d] += w[c] * w[d];
    }
    for (int r = 0; r < q; r++) {
      const double zr = m.Z[j + (long long)r * N];
      Zr[r] += zr * r0;
      for (int c = 0; c < P; c++) ZW[r * P + c] += zr * w[c];
      for (int c = 0; c < q; c++) G[r * q + c] += zr * m.Z[j + (long long)c * N];
    }
  }
  for (int c = 0; c < P; c++) {
    const double* col = crossCoef(m, c, s0);
    const double b = m.coefMean[c];
    double* dc = dl + (long long)c * drawBlock;
#pragma omp simd
    for (int s = 0; s < sb; s++) dc[s] = col[s] - b;
    for (int s = sb; s < sp; s++) dc[s] = 0.0;
  }
#pragma omp simd
  for (int s = 0; s < sp; s++) ee[s] = rr;
  for (int c = 0; c < P; c++) {
    const double h = -2.0 * Wr[c];
#pragma omp simd
    for (int s = 0; s < sp; s++) acc[s] = h;
    for (int d = 0; d < P; d++) {
      const double wcd = WW[c * P + d];
      const double* dd = dl + (long long)d * drawBlock;
#pragma omp simd
      for (int s = 0; s < sp; s++) acc[s] += wcd * dd[s];
    }
    const double* dc = dl + (long long)c * drawBlock;
#pragma omp simd
    for (int s = 0; s < sp; s++) ee[s] += dc[s] * acc[s];
  }
  for (int r = 0; r < q; r++) {
    double* ar = a + (long long)r * sb;
    const double z0 = Zr[r];
#pragma omp simd
    for (int s = 0; s < sp; s++) acc[s] = z0;
    for (int c = 0; c < P; c++) {
      const double zw = ZW[r * P + c];
      const double* dc = dl + (long long)c * drawBlock;
#pragma omp simd
      for (int s = 0; s < sp; s++) acc[s] -= zw * dc[s];
    }
    // Row r ends where row r + 1 starts: the padding goes only after the last.
    const int len = r == q - 1 ? sp : sb;
    for (int s = 0; s < len; s++) ar[s] = acc[s];
  }
}

void crossPlain(const Marginal& m, int i, int s0, int sb, double* ee, double* a, double* G,
                double* dl, double* acc) {
  crossBody(m, i, s0, sb, ee, a, G, dl, acc);
}
#ifdef KORVELIN_WIDE_LANES
KORVELIN_WIDE void crossWide(const Marginal& m, int i, int s0, int sb, double* ee, double* a,
                             double* G, double* dl, double* acc) {
  crossBody(m, i, s0, sb, ee, a, G, dl, acc);
}
#endif

void crossProducts(const Marginal& m, int i, int s0, int sb, double* ee, double* a, double* G,
                   double* dl, double* acc) {
#ifdef KORVELIN_WIDE_LANES
  if (wideLanes()) return crossWide(m, i, s0, sb, ee, a, G, dl, acc);
#endif
  crossPlain(m, i, s0, sb, ee, a, G, dl, acc);
}

// Draws s0 .. s0 + sb - 1 of unit i into out[0 .. sb).
void unitDraws(const Marginal& m, int i, int s0, int sb, double* scratch, double* out) {
  if (m.family != 0) return glmUnitDraws(m, i, s0, sb, scratch, out);
  const int q = m.q, N = m.N;
  double* eta = scratch;
  double* ee = eta + drawBlock;
  double* a = ee + drawBlock;
  double* G = a + (long long)q * drawBlock;
  double* av = G + q * q;
  double* work = av + q;
  const int r0 = m.start[i], r1 = m.start[i + 1];
  if (r0 == r1) {
    for (int s = 0; s < sb; s++) out[s] = 0.0;
    return;
  }
  if (m.coefMean) {
    double* dl = work + 64LL * m.K + 8LL * drawBlock;
    crossProducts(m, i, s0, sb, ee, a, G, dl, eta);
  } else {
    // Row by row; ee and a padded with zeros to whole vectors of four draws.
    const int sp = (sb + 3) & ~3;
    for (int s = 0; s < sp; s++) ee[s] = 0.0;
    for (int r = 0; r < q * sb + sp - sb; r++) a[r] = 0.0;
    for (int r = 0; r < q * q; r++) G[r] = 0.0;
    for (int t = r0; t < r1; t++) {
      const long long j = m.rows[t];
      rowPredictor(m, j, s0, sb, eta);
      const double yj = m.y[j];
      for (int s = 0; s < sb; s++) {
        const double e = yj - eta[s];
        eta[s] = e;
        ee[s] += e * e;
      }
      for (int r = 0; r < q; r++) {
        const double zr = m.Z[j + (long long)r * N];
        double* ar = a + (long long)r * sb;
        for (int s = 0; s < sb; s++) ar[s] += zr * eta[s];
        for (int c = 0; c < q; c++) G[r * q + c] += zr * m.Z[j + (long long)c * N];
      }
    }
  }
  if (m.perDraw) {
    double* coef = work + 64LL * m.K;
    marginalUnitDensities(q, ee, a, G, r1 - r0, m.rec, m.recSize, m.perDraw, m.S, s0, sb, m.K, coef,
                          work, out);
    for (int s = 0; s < sb; s++)
      if (!m.usable[s0 + s]) out[s] = NAN;
    return;
  }
  for (int s = 0; s < sb; s++) {
    if (!m.usable[s0 + s]) {
      out[s] = NAN;
      continue;
    }
    for (int r = 0; r < q; r++) av[r] = a[(long long)r * sb + s];
    out[s] = marginalUnitDensity(ee[s], av, G, r1 - r0, m.rec + (long long)(s0 + s) * m.recSize,
                                 q, m.K, work);
  }
}

// What a column of S values of one unit is reduced to: its mean and
// variance, its PSIS-LOO values or its WAIC values, into row i of the
// n-row matrix `out` (status[i] the column's flags).
enum { reduceSummaries = 0, reduceLoo = 1, reduceWaic = 2 };

int reducedColumns(int criterion) {
  return criterion == reduceLoo ? looColumns : criterion == reduceWaic ? waicColumns : 2;
}

void reduceColumn(int criterion, const double* x, int S, int chains, const double* zn,
                  double* work, long long i, long long n, double* out, int* status) {
  double v[looColumns];
  const int cols = reducedColumns(criterion);
  if (criterion == reduceLoo) {
    status[i] = looColumn(x, S, chains, zn, work, v);
  } else if (criterion == reduceWaic) {
    status[i] = waicColumn(x, S, work, v);
  } else {
    meanAndVariance(x, S, v[0], v[1]);
  }
  for (int c = 0; c < cols; c++) out[i + c * n] = v[c];
}

// Units i0 .. i1 - 1, all draws: into the S x n matrix `out`, or, with
// `sums`, reduced as m.criterion asks by way of `buf` (S per unit of the
// piece) and `work` (pointwiseWorkSize).
void unitPiece(const Marginal& m, int i0, int i1, double* scratch, double* out, double* sums,
               double* buf, double* work, int* status) {
  for (int s0 = 0; s0 < m.S; s0 += drawBlock) {
    const int sb = m.S - s0 < drawBlock ? m.S - s0 : drawBlock;
    for (int i = i0; i < i1; i++) {
      double* dst = sums ? buf + (long long)(i - i0) * m.S + s0 : out + (long long)i * m.S + s0;
      unitDraws(m, i, s0, sb, scratch, dst);
    }
  }
  if (!sums) return;
  for (int i = i0; i < i1; i++)
    reduceColumn(m.criterion, buf + (long long)(i - i0) * m.S, m.S, m.chains, m.zn, work, i, m.n,
                 sums, status);
}

double normalQuantile(double p) { return Rf_qnorm5(p, 0.0, 1.0, 1, 0); }

// The reductions' result: the n-row matrix alone for the summaries, a list
// of it and the columns' flags for the criteria.
SEXP reducedResult(int criterion, SEXP values, SEXP status) {
  if (criterion == reduceSummaries) return values;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, status);
  Rf_unprotect(1);
  return out;
}

bool isRealMatrix(SEXP x, int nrow, int ncol) {
  return TYPEOF(x) == REALSXP && Rf_isMatrix(x) && (nrow < 0 || Rf_nrows(x) == nrow) &&
         (ncol < 0 || Rf_ncols(x) == ncol);
}

bool isScalarInt(SEXP x) { return TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER; }

// Every element of the integer vector x in 1..hi.
bool inRange(SEXP x, int hi) {
  const int* v = INTEGER(x);
  for (R_xlen_t i = 0; i < XLENGTH(x); i++)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > hi) return false;
  return true;
}

}  // namespace

extern "C" {

// Per draw s and unit i, log sum_k w_k N(y_i; m_i + Z_i delta_k, Z_i D Z_i' +
// sigma2 I), delta_k the location of component k less the mean of G and m_i
// the unit's rows of X beta + Z[, extra] betaZ + B smooth + offset plus the
// further factors' effects: per factor a list of its rows' levels (1..L), its
// design (N x qf) and the columns of `draws` holding its effects (L x qf,
// 1-based). Returns the S x n matrix, or with `summaries` TRUE the n x 2
// matrix of each unit's mean and variance over the draws, formed a piece
// of units at a time without the S x n matrix. With `criterion` 1 (PSIS-LOO)
// or 2 (WAIC) instead, each unit's values of that criterion (n x 7 or n x 3,
// the columns of looColumn and waicColumn) and its flags, again without the
// S x n matrix; `chains` is then the number of chains the draws are in, one
// after another, of equal lengths.
SEXP R_korvelinMarginalLoglik(SEXP y, SEXP units, SEXP nUnits, SEXP offset, SEXP X, SEXP beta,
                              SEXP Z, SEXP extra, SEXP betaZ, SEXP B, SEXP smooth, SEXP sigma2,
                              SEXP w, SEXP loc, SEXP D, SEXP draws, SEXP factors,
                              SEXP summaries, SEXP threads, SEXP family, SEXP trials, SEXP size,
                              SEXP nodes, SEXP criterion, SEXP chains) {
  if (TYPEOF(y) != REALSXP) Rf_error("marginal log-likelihood: y must be double");
  if (XLENGTH(y) > INT_MAX) Rf_error("marginal log-likelihood: too many observations");
  const int N = (int)XLENGTH(y);
  if (!isScalarInt(nUnits) || INTEGER(nUnits)[0] < 0)
    Rf_error("marginal log-likelihood: nUnits must be a count");
  const int n = INTEGER(nUnits)[0];
  if (TYPEOF(units) != INTSXP || XLENGTH(units) != N || !inRange(units, n))
    Rf_error("marginal log-likelihood: units must give each row's unit in 1..nUnits");
  if (TYPEOF(offset) != REALSXP || XLENGTH(offset) != N)
    Rf_error("marginal log-likelihood: offset must be double of the length of y");
  if (TYPEOF(sigma2) != REALSXP)
    Rf_error("marginal log-likelihood: sigma2 must be double");
  const R_xlen_t S0 = XLENGTH(sigma2);
  if (S0 < 1 || S0 > INT_MAX) Rf_error("marginal log-likelihood: no draws, or too many");
  const int S = (int)S0;
  if (!isRealMatrix(X, N, -1) || !isRealMatrix(beta, S, Rf_ncols(X)))
    Rf_error("marginal log-likelihood: X must be N x p and beta S x p, both double");
  if (!isRealMatrix(Z, N, -1) || Rf_ncols(Z) < 1)
    Rf_error("marginal log-likelihood: Z must be a double N x q matrix, q at least 1");
  const int q = Rf_ncols(Z);
  if (TYPEOF(extra) != INTSXP || !inRange(extra, q) || !isRealMatrix(betaZ, S, Rf_length(extra)))
    Rf_error("marginal log-likelihood: extra must give columns of Z and betaZ be S x length(extra)");
  int nb = 0;
  if (B != R_NilValue || smooth != R_NilValue) {
    if (!isRealMatrix(B, N, -1) || !isRealMatrix(smooth, S, Rf_ncols(B)))
      Rf_error("marginal log-likelihood: B must be N x b and smooth S x b, both double");
    nb = Rf_ncols(B);
  }
  if (!isRealMatrix(w, S, -1) || Rf_ncols(w) < 1)
    Rf_error("marginal log-likelihood: w must be a double S x K matrix");
  const int K = Rf_ncols(w);
  if (TYPEOF(loc) != VECSXP || Rf_length(loc) != q)
    Rf_error("marginal log-likelihood: loc must be a list of q matrices");
  for (int r = 0; r < q; r++)
    if (!isRealMatrix(VECTOR_ELT(loc, r), S, K))
      Rf_error("marginal log-likelihood: every element of loc must be a double S x K matrix");
  if (TYPEOF(D) != REALSXP || XLENGTH(D) != (R_xlen_t)S * q * q)
    Rf_error("marginal log-likelihood: D must be a double S x q x q array");
  if (TYPEOF(factors) != VECSXP) Rf_error("marginal log-likelihood: factors must be a list");
  const int nF = Rf_length(factors);
  if (nF > 0 && !isRealMatrix(draws, S, -1))
    Rf_error("marginal log-likelihood: draws must be a double matrix of S rows");
  if (TYPEOF(summaries) != LGLSXP || XLENGTH(summaries) != 1 || LOGICAL(summaries)[0] == NA_LOGICAL)
    Rf_error("marginal log-likelihood: summaries must be TRUE or FALSE");
  if (!isScalarInt(threads) || INTEGER(threads)[0] < 1)
    Rf_error("marginal log-likelihood: threads must be a positive count");
  if (!isScalarInt(family) || INTEGER(family)[0] < 0 || INTEGER(family)[0] > glmNegbin)
    Rf_error("marginal log-likelihood: family must be a code in 0..4");
  const int fam = INTEGER(family)[0];
  if (!isScalarInt(criterion) || INTEGER(criterion)[0] < 0 || INTEGER(criterion)[0] > reduceWaic)
    Rf_error("marginal log-likelihood: criterion must be a code in 0..2");
  const int crit = INTEGER(criterion)[0];
  if (crit != reduceSummaries && !LOGICAL(summaries)[0])
    Rf_error("marginal log-likelihood: a criterion reduces the draws: summaries must be TRUE");
  if (!isScalarInt(chains) || INTEGER(chains)[0] < 1 || S % INTEGER(chains)[0] != 0 ||
      (crit == reduceLoo && S / INTEGER(chains)[0] < 2))
    Rf_error("marginal log-likelihood: chains must divide the draws into chains of equal lengths, at least 2 each");
  if (fam != 0) {
    if (TYPEOF(trials) != REALSXP || XLENGTH(trials) != N)
      Rf_error("marginal log-likelihood: trials must be double of the length of y");
    if (fam == glmNegbin ? TYPEOF(size) != REALSXP || XLENGTH(size) != S : size != R_NilValue)
      Rf_error("marginal log-likelihood: size must be one double per draw for the negative binomial, NULL otherwise");
    if (!isScalarInt(nodes) || INTEGER(nodes)[0] < 1 || INTEGER(nodes)[0] > 100)
      Rf_error("marginal log-likelihood: nodes must be a count in 1..100");
    if (q > 2) Rf_error("marginal log-likelihood: the quadrature takes at most two effects per unit");
  }

  Marginal m;
  m.N = N; m.n = n; m.S = S; m.p = Rf_ncols(X); m.q = q; m.nExtra = Rf_length(extra);
  m.nb = nb; m.K = K; m.nFactors = nF; m.recSize = marginalRecordSize(q, K);
  m.y = REAL(y); m.offset = REAL(offset); m.X = REAL(X); m.beta = REAL(beta); m.Z = REAL(Z);
  m.betaZ = REAL(betaZ); m.B = nb ? REAL(B) : nullptr; m.smooth = nb ? REAL(smooth) : nullptr;
  m.draws = nF ? REAL(draws) : nullptr;
  m.extra = INTEGER(extra);
  const int slots = nF > 0 ? nF : 1;
  m.lev = (const int**)R_alloc(slots, sizeof(int*));
  m.fZ = (const double**)R_alloc(slots, sizeof(double*));
  m.fCols = (const int**)R_alloc(slots, sizeof(int*));
  int* fLevels = (int*)R_alloc(slots, sizeof(int));
  int* fDim = (int*)R_alloc(slots, sizeof(int));
  for (int f = 0; f < nF; f++) {
    SEXP fl = VECTOR_ELT(factors, f);
    if (TYPEOF(fl) != VECSXP || Rf_length(fl) != 3)
      Rf_error("marginal log-likelihood: a factor must be a list of levels, design and columns");
    SEXP lv = VECTOR_ELT(fl, 0), fz = VECTOR_ELT(fl, 1), cols = VECTOR_ELT(fl, 2);
    if (TYPEOF(cols) != INTSXP || !Rf_isMatrix(cols) || !isRealMatrix(fz, N, Rf_ncols(cols)) ||
        !inRange(cols, Rf_ncols(draws)))
      Rf_error("marginal log-likelihood: a factor's design must be N x qf and its columns L x qf within draws");
    if (TYPEOF(lv) != INTSXP || XLENGTH(lv) != N || !inRange(lv, Rf_nrows(cols)))
      Rf_error("marginal log-likelihood: a factor's levels must lie in 1..L for every row");
    m.lev[f] = INTEGER(lv);
    m.fZ[f] = REAL(fz);
    m.fCols[f] = INTEGER(cols);
    fLevels[f] = Rf_nrows(cols);
    fDim[f] = Rf_ncols(cols);
  }
  m.fLevels = fLevels;
  m.fDim = fDim;
  m.family = fam;
  m.nodes = fam ? INTEGER(nodes)[0] : 0;
  m.trials = fam ? REAL(trials) : nullptr;
  m.size = fam == glmNegbin ? REAL(size) : nullptr;
  m.ghx = m.ghlw = m.rowConst = nullptr;
  m.order = nullptr;
  m.maxRows = 0;
  if (fam) {
    double* gh = (double*)R_alloc(2 * (size_t)m.nodes, sizeof(double));
    gaussHermite(m.nodes, gh, gh + m.nodes);
    m.ghx = gh;
    m.ghlw = gh + m.nodes;
    double* rcv = (double*)R_alloc(N > 0 ? N : 1, sizeof(double));
    for (int j = 0; j < N; j++) rcv[j] = glmRowConstant(fam, m.y[j], m.trials[j]);
    m.rowConst = rcv;
  }

  // Rows by unit, in their order within each unit.
  int* start = (int*)R_alloc((size_t)n + 1, sizeof(int));
  int* rows = (int*)R_alloc(N > 0 ? N : 1, sizeof(int));
  const int* u = INTEGER(units);
  for (int i = 0; i <= n; i++) start[i] = 0;
  for (int j = 0; j < N; j++) start[u[j]]++;
  for (int i = 0; i < n; i++) start[i + 1] += start[i];
  int* next = (int*)R_alloc((size_t)n + 1, sizeof(int));
  for (int i = 0; i < n; i++) next[i] = start[i];
  for (int j = 0; j < N; j++) rows[next[u[j] - 1]++] = j;
  m.start = start;
  m.rows = rows;
  for (int i = 0; i < n; i++)
    if (start[i + 1] - start[i] > m.maxRows) m.maxRows = start[i + 1] - start[i];

  // What every unit needs of each draw, once.
  double* rec = (double*)R_alloc((size_t)S * m.recSize, sizeof(double));
  char* usable = (char*)R_alloc(S, 1);
  const double** locs = (const double**)R_alloc(q, sizeof(double*));
  for (int r = 0; r < q; r++) locs[r] = REAL(VECTOR_ELT(loc, r));
  double* work = (double*)R_alloc(2 * (size_t)q * q, sizeof(double));
  const double* s2 = REAL(sigma2);
  for (int s = 0; s < S; s++)
    usable[s] = marginalDrawTerms(fam ? 1.0 : s2[s], REAL(w), locs, REAL(D), s, S, q, K,
                                  rec + (size_t)s * m.recSize, work);
  m.rec = rec;
  m.usable = usable;
  m.perDraw = nullptr;
  if (fam == 0 && q <= 2) {
    double* pdr = (double*)R_alloc(6 * (size_t)S * (1 + (size_t)K), sizeof(double));
    marginalPerDraw(rec, m.recSize, S, q, K, pdr);
    m.perDraw = pdr;
  }
  if (fam) {
    // Each draw's components by decreasing weight, ties by index, so that
    // the quadrature stops at the first that cannot matter.
    int* order = (int*)R_alloc((size_t)S * K, sizeof(int));
    const double* wv = REAL(w);
    for (int s = 0; s < S; s++) {
      int* o = order + (size_t)s * K;
      for (int k = 0; k < K; k++) {
        const double wk = wv[s + (size_t)k * S];
        int at = k;
        while (at > 0 && wv[s + (size_t)o[at - 1] * S] < wk) {
          o[at] = o[at - 1];
          at--;
        }
        o[at] = k;
      }
      for (int k = 0; k < K; k++)
        if (!(wv[s + (size_t)k * S] >= 0.0)) usable[s] = 0;
      if (fam == glmNegbin && !(m.size[s] > 0.0)) usable[s] = 0;
    }
    m.order = order;
  }

  m.nW = m.p + m.nExtra + nb;
  m.coefMean = nullptr;
  if (fam == 0 && nF == 0 && m.nW <= maxCrossColumns) {
    double* cm = (double*)R_alloc(m.nW > 0 ? m.nW : 1, sizeof(double));
    bool finite = true;
    for (int c = 0; c < m.nW && finite; c++) {
      const double* col = crossCoef(m, c, 0);
      long double sum = 0.0L;
      for (int s = 0; s < S; s++) {
        finite = finite && std::isfinite(col[s]);
        sum += col[s];
      }
      cm[c] = (double)(sum / S);
    }
    if (finite) m.coefMean = cm;
  }
  m.criterion = crit;
  m.chains = INTEGER(chains)[0];
  double* zn = (double*)R_alloc(mcseSize, sizeof(double));
  mcseQuantiles(zn, normalQuantile);
  m.zn = zn;
  const bool sums = LOGICAL(summaries)[0];
  SEXP out = Rf_protect(sums ? Rf_allocMatrix(REALSXP, n, reducedColumns(crit))
                             : Rf_allocMatrix(REALSXP, S, n));
  SEXP status = Rf_protect(Rf_allocVector(INTSXP, crit != reduceSummaries ? n : 0));
  int* st = INTEGER(status);
  double* o = REAL(out);
  // Pieces of about 2k values (a fraction of a millisecond): enough of them
  // to share out, each worth handing out, and a small buffer for the sums.
  const int piece = S >= 2048 ? 1 : (2048 / S < 16 ? 2048 / S : 16);
  double work1 = (double)S * ((double)N * (m.p + m.nExtra + nb + 2 * q) + (double)n * K * q * q);
  if (fam) work1 += (double)S * N * 40.0 * (m.nodes + 8);
  int nt = threadsFor(INTEGER(threads)[0], work1);
  if (nt > (n + piece - 1) / piece) nt = (n + piece - 1) / piece;
  if (nt < 1) nt = 1;
  const long long reduceWork = sums ? pointwiseWorkSize(S, m.chains) : 0;
  const long long perThread = scratchSize(m) + (sums ? (long long)piece * S : 0) + reduceWork;
  double* scratch = (double*)R_alloc((size_t)nt * perThread, sizeof(double));
  // Serial stretches of units between which an interrupt is looked for.
  const int stretch = piece * nt * 8;
  for (int base = 0; base < n; base += stretch) {
    const int len = n - base < stretch ? n - base : stretch;
    parallelRanges(nt, len, piece, [&](long long i0, long long i1, int me) {
      double* sc = scratch + (size_t)me * perThread;
      for (long long a = i0; a < i1; a += piece)
        unitPiece(m, base + (int)a, base + (int)(a + piece < i1 ? a + piece : i1), sc, o,
                  sums ? o : nullptr, sc + scratchSize(m), sc + scratchSize(m) + piece * S, st);
    });
    R_CheckUserInterrupt();
  }
  if (sums && crit == reduceSummaries && S < 2)
    for (int i = 0; i < n; i++) o[i + (size_t)n] = NA_REAL;
  SEXP res = reducedResult(crit, out, status);
  Rf_unprotect(2);
  return res;
}

// The columns of the S x n pointwise log-likelihood `ll` reduced as
// `criterion` asks (0 the means and variances, 1 PSIS-LOO, 2 WAIC; see
// R_korvelinMarginalLoglik), `chains` chains of equal lengths one after
// another, the columns shared out to `threads` threads.
SEXP R_korvelinPointwise(SEXP ll, SEXP chains, SEXP criterion, SEXP threads) {
  if (!isRealMatrix(ll, -1, -1) || Rf_nrows(ll) < 1)
    Rf_error("pointwise criteria: ll must be a double matrix with at least one row");
  const int S = Rf_nrows(ll), n = Rf_ncols(ll);
  if (!isScalarInt(criterion) || INTEGER(criterion)[0] < 0 || INTEGER(criterion)[0] > reduceWaic)
    Rf_error("pointwise criteria: criterion must be a code in 0..2");
  const int crit = INTEGER(criterion)[0];
  if (!isScalarInt(chains) || INTEGER(chains)[0] < 1 || S % INTEGER(chains)[0] != 0 ||
      (crit == reduceLoo && S / INTEGER(chains)[0] < 2))
    Rf_error("pointwise criteria: chains must divide the draws into chains of equal lengths, at least 2 each");
  if (!isScalarInt(threads) || INTEGER(threads)[0] < 1)
    Rf_error("pointwise criteria: threads must be a positive count");
  const int nc = INTEGER(chains)[0];
  double* zn = (double*)R_alloc(mcseSize, sizeof(double));
  mcseQuantiles(zn, normalQuantile);
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, reducedColumns(crit)));
  SEXP status = Rf_protect(Rf_allocVector(INTSXP, crit != reduceSummaries ? n : 0));
  double* o = REAL(out);
  int* st = INTEGER(status);
  const double* x = REAL(ll);
  const double work1 = (double)S * n * (crit == reduceLoo ? 200.0 : 4.0);
  int nt = threadsFor(INTEGER(threads)[0], work1);
  if (nt > n) nt = n > 0 ? n : 1;
  const long long perThread = pointwiseWorkSize(S, nc);
  double* work = (double*)R_alloc((size_t)nt * perThread, sizeof(double));
  const int piece = 64;
  parallelRanges(nt, n, piece, [&](long long i0, long long i1, int me) {
    double* wk = work + (size_t)me * perThread;
    for (long long i = i0; i < i1; i++)
      reduceColumn(crit, x + i * S, S, nc, zn, wk, i, n, o, st);
  });
  if (crit == reduceSummaries && S < 2)
    for (int i = 0; i < n; i++) o[i + (size_t)n] = NA_REAL;
  SEXP res = reducedResult(crit, out, status);
  Rf_unprotect(2);
  return res;
}

}  // extern "C"
