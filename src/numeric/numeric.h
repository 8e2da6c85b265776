// Numerical toolkit shared by every subsystem: vector utilities, the discrete
// draw, the multivariate normal draws and the error type of the module.
#ifndef KORVELIN_NUMERIC_H
#define KORVELIN_NUMERIC_H

#include <newmat/newmat.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#ifdef _OPENMP
#include <omp.h>
#endif

using NEWMAT::Matrix;
using NEWMAT::ColumnVector;
using NEWMAT::RowVector;
using NEWMAT::Real;

// Every failure inside a call is thrown as this and turned into an R error
// at the boundary, once every C++ object has been released.
struct ModelError : public std::runtime_error {
  explicit ModelError(const std::string& what) : std::runtime_error(what) {}
};

// Vector utilities.
ColumnVector seq(int a, int b);
double prod(ColumnVector x);
ColumnVector expVector(ColumnVector x);
ColumnVector logVector(ColumnVector x);
int Rf_nlevels(ColumnVector x);
Matrix clusterspecific(Matrix M, ColumnVector labels, int k);

// Discrete draw: one uniform variate per call.
double sample(ColumnVector grid, ColumnVector prob);
double sampleRaw(const double* grid, const double* prob, int n);
// The same draw from a uniform given by the caller (n >= 1); touches no R
// state, so it may run on any thread.
double sampleGiven(const double* grid, const double* prob, int n, double u);
// The same given `sum`, the weights added in order from 0 (which the caller
// may have formed while computing them).
double sampleSummed(const double* grid, const double* prob, int n, double u,
                    double sum);
extern const char* const sampleLengthMessage;

// Multivariate normal draw from a mean and a covariance.
ColumnVector rmvnorm(Matrix mean, Matrix cov);
ColumnVector rmvnormLiteral(const Matrix& mean, const Matrix& cov);

// Loops compiled twice, for two and for four vector lanes (AVX2), each
// choosing at run time: no term is fused or reordered, so both give the
// same bits. wideLanes() is whether the four-lane code runs: the processor
// has them and the tests have not asked for two (useNarrowLanes).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVELIN_WIDE_LANES 1
#define KORVELIN_WIDE __attribute__((target("avx2")))
#endif
bool wideLanes();
void useNarrowLanes(bool on);

// Precision-based normal draw on raw row-major storage. `prec` (p x p) is
// overwritten by its lower Cholesky factor; `rhs` is the canonical mean
// (prec * mean). On return `mean` holds prec^-1 rhs and `x` the draw, which
// equals rmvnorm(mean, prec^-1) from the same stream up to rounding.
// Returns false, drawing nothing, when `prec` is not positive definite.
bool choleskyLower(double* a, int p);
bool drawFromPrecision(double* prec, const double* rhs, double* mean,
                       double* x, int p);
// The two halves of drawFromPrecision, so that the factorisations and solves
// of many small systems can run in parallel around normals drawn in order:
// factorAndSolve draws nothing and touches no R state; drawGivenFactor then
// consumes the deviates from the factor it left in `prec`.
bool factorAndSolve(double* prec, const double* rhs, double* mean, int p);
// factorAndSolve for the units' systems of size Q <= 3, W of them side by
// side: lane w of a[(l * Q + m) * W + w] holds element (l, m) of system w,
// of r[l * W + w] its canonical mean, then its mean, ok[w] whether it was
// positive definite (if not, its lanes hold no meaning). Each diagonal's
// reciprocal once, products in place of its divisions, which are the long
// wait in so small a factorisation; the lanes' waits overlap. Each system's
// terms in the order of the general path; the results differ from its by
// rounding, and not with W.
template <int Q, int W>
inline __attribute__((always_inline)) void factorSolveLanes(double* a, double* r,
                                                            bool* ok) {
  double inv[Q * W];
  for (int w = 0; w < W; w++) ok[w] = true;
  for (int j = 0; j < Q; j++) {
#pragma GCC unroll 4
    for (int w = 0; w < W; w++) {
      double d = a[(j * Q + j) * W + w];
      for (int k = 0; k < j; k++) d -= a[(j * Q + k) * W + w] * a[(j * Q + k) * W + w];
      ok[w] = ok[w] & (d > 0.0) & (d <= DBL_MAX);
      // sqrt(d) / d: the root and the division side by side instead of one
      // after the other. A failed lane's root is of 1, which sets no errno
      // and so needs no call to the library's sqrt.
      const double ljj = std::sqrt(d > 0.0 ? d : 1.0);
      a[(j * Q + j) * W + w] = ljj;
      inv[j * W + w] = ljj * (1.0 / d);
    }
    for (int i = j + 1; i < Q; i++)
#pragma GCC unroll 4
      for (int w = 0; w < W; w++) {
        double s = a[(i * Q + j) * W + w];
        for (int k = 0; k < j; k++) s -= a[(i * Q + k) * W + w] * a[(j * Q + k) * W + w];
        a[(i * Q + j) * W + w] = s * inv[j * W + w];
      }
  }
  for (int i = 0; i < Q; i++)
#pragma GCC unroll 4
    for (int w = 0; w < W; w++) {
      double s = r[i * W + w];
      for (int k = 0; k < i; k++) s -= a[(i * Q + k) * W + w] * r[k * W + w];
      r[i * W + w] = s * inv[i * W + w];
    }
  for (int i = Q - 1; i >= 0; i--)
#pragma GCC unroll 4
    for (int w = 0; w < W; w++) {
      double s = r[i * W + w];
      for (int k = i + 1; k < Q; k++) s -= a[(k * Q + i) * W + w] * r[k * W + w];
      r[i * W + w] = s * inv[i * W + w];
    }
}
void drawGivenFactor(const double* L, const double* mean, double* x, int p);
// drawGivenFactor for `count` systems in turn, each's factor, mean and draw
// next to the last's (p x p, p and p apart), up to the first u whose ok[u] is
// false; returns the number drawn.
int drawGivenFactors(const double* L, const double* mean, double* x, int p, int count,
                     const char* ok);

// R's normal generator of kind "Inversion" split in two: the argument of
// the quantile from two uniforms (R state: in stream order), and the
// quantile itself, pure arithmetic that may run on any thread. Together
// they are norm_rand() of that kind, bit for bit.
double inversionArgument();
double inversionNormal(double u);
// The deviates of arguments in (normalArgumentMin, 1) are below this in size.
const double normalArgumentMin = 1e-20;
const double normalBound = 10.0;
inline bool regularArgument(double u) { return u > normalArgumentMin && u < 1.0; }
// drawGivenFactor with the deviates of the last `stored` coordinates given
// by their inversion arguments, in place in x (coordinate i's in x[i]); the
// others, if any, from norm_rand(). With stored == p it touches no R state.
void drawGivenArguments(const double* L, const double* mean, double* x, int p,
                        int stored);
// Whether drawGivenFactor takes a deviate at every coordinate, whatever the
// deviates, as long as each is below normalBound in size (then its stream
// use is known before it draws). `bound` is scratch of p.
bool drawsEveryCoordinate(const double* L, const double* mean, double* bound,
                          int p);

// Threads for a loop of `work` elementary steps: below a parallel region's
// own cost, one. The results never depend on it, which the tests check by
// setting alwaysParallelLoops: then every such loop runs on `threads`.
extern bool alwaysParallelLoops;
inline int threadsFor(int threads, double work) {
  return threads > 1 && (work >= 65536.0 || alwaysParallelLoops) ? threads : 1;
}

// body(i0, i1, thread) over pieces [i0, i1) of [0, n) of `chunk` each, handed
// out to `threads` threads as they come free (a thread slowed by other jobs
// on the machine then takes fewer); thread is 0 .. threads - 1. With one
// thread, one plain call: even a serial OpenMP region costs libgomp a heap
// allocation. `body` must not call R or throw.
template <class Body>
inline void parallelRanges(int threads, long long n, long long chunk,
                           Body body) {
  if (threads <= 1 || n <= chunk) {
    if (n > 0) body(0LL, n, 0);
    return;
  }
  const long long pieces = (n + chunk - 1) / chunk;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (long long c = 0; c < pieces; c++) {
    int me = 0;
#ifdef _OPENMP
    me = omp_get_thread_num();
#endif
    body(c * chunk, std::min(n, (c + 1) * chunk), me);
  }
}

// body(thread) once on each thread of one team, thread 0 being R's calling
// thread, so that it alone may draw from R's generators while the others
// compute. OpenMP may give fewer threads than asked, down to thread 0 alone:
// `body` must then still finish, and must not call R otherwise or throw.
template <class Body>
inline void parallelTeam(int threads, Body body) {
  if (threads <= 1) {
    body(0);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    int me = 0;
#ifdef _OPENMP
    me = omp_get_thread_num();
#endif
    body(me);
  }
}

// Counters a team hands its progress on with: what a thread wrote before a
// release store is seen by the thread that loads the stored value.
inline int loadAcquire(const int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeRelease(int* p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// The next of the pieces counted by `*p`, to one thread only.
inline int claimNext(int* p) { return __atomic_fetch_add(p, 1, __ATOMIC_RELAXED); }
// Takes piece `expected` of `*p` if no other thread has taken it yet.
inline bool claimIf(int* p, int expected) {
  return __atomic_compare_exchange_n(p, &expected, expected + 1, false,
                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
// One turn of a wait for another thread: a pause, and after many of them
// the processor is given up, for a machine with more jobs than cores.
void waitTurn(int& turns);

// Polya-Gamma draws from R's generators, on R's thread with the caller
// holding their state: PG(b, z) for b >= 0 (0 at b = 0 or infinite z, NaN
// for a NaN argument); PG(1, z) and whole b up to a cost threshold exactly,
// otherwise by a truncated series whose error polyagamma.cpp states.
double polyaGamma(double b, double z);
// The partial sum of the first `terms` terms after the first of the density
// of J*(1, 0) at x over that first term, as the draws' acceptance forms it
// (for the tests).
double polyaGammaSeries(double x, int terms);
// The chance of the exponential piece of PG(1, 2h)'s proposal in full, as
// its table interpolates it (NaN beyond the table), the table's error bound,
// and the uniform up to which the first partial sum accepts any proposal
// (for the tests).
void polyaGammaShare(double h, double* full, double* table, double* bound, double* sure);

// One slice-sampling update from x0 of the density exp(logDensity(x)), with
// initial interval `width`.
double sliceStep(double x0, double (*logDensity)(double, void*), void* context,
                 double width);

// The marginal log-likelihood of a unit's responses under one draw of the
// mixture, the effects integrated out. spdInverse: the inverse of the
// symmetric positive definite q x q `a` (row-major) into `inv`, `a` left
// holding its Cholesky factor; returns log det a, NaN when `a` is not
// positive definite. marginalDrawTerms: what every unit needs from draw s of
// column-major S-row arrays (weights S x K, the q location matrices S x K, the
// covariance S x q x q) into `rec` of marginalRecordSize(q, K); false for a
// draw whose covariance or variance is unusable. `work` holds 2 q^2.
// marginalUnitDensity: log sum_k w_k N(e; Z delta_k, Z D Z' + sigma2 I) of a
// unit's residuals e, given ee = e'e, a = Z'e, G = Z'Z (q x q) and the unit's
// number of observations; `work` holds q^2 + K + 3 q.
// For q of 1 and 2 the record also holds each component's products of its
// location's coordinates (delta0^2; or delta0^2, 2 delta0 delta1, delta1^2),
// K each, so that a unit's quadratic form in delta is a few products per
// component.
inline int marginalRecordSize(int q, int K) {
  return 3 + q * q + K + K * q + (q <= 2 ? K * q * (q + 1) / 2 : 0);
}
double spdInverse(double* a, int q, double* inv);
bool marginalDrawTerms(double sigma2, const double* w, const double* const* loc, const double* D,
                       long long s, long long S, int q, int K, double* rec, double* work);
double marginalUnitDensity(double ee, const double* a, const double* G, int nObs,
                           const double* rec, int q, int K, double* work);
// The same for q of 1 or 2, for draws s0 .. s0 + sb - 1 of a unit at once
// (ee[s], a[r * sb + s]; rec of each draw recSize apart), the draws'
// coefficients formed in vector lanes; perDraw (6 S + 6 K S) from
// marginalPerDraw, coef of 8 sb and terms of 16 K for scratch. The values
// agree with marginalUnitDensity's to rounding.
void marginalPerDraw(const double* rec, int recSize, int S, int q, int K, double* perDraw);
void marginalUnitDensities(int q, const double* ee, const double* a, const double* G, int nObs,
                           const double* rec, int recSize, const double* perDraw, int S, int s0,
                           int sb, int K, double* coef, double* terms, double* out);
// Mean and variance (divisor S - 1, NaN for one value) of x[0..S), each in
// two passes as R's mean() and var() form them.
void meanAndVariance(const double* x, int S, double& mean, double& var);

// The marginal likelihood of a unit of the binary and count families under
// one draw of the mixture, by adaptive Gauss-Hermite quadrature.
// gaussHermite: the n nodes and log weights of the rule for exp(-x^2).
// glmUnitDensity: log sum_k w_k int prod_j p(y_j | eta_j + z_j'b) N(b;
// delta_k, D) db of nObs rows (trials tr, effects' design z row by row,
// nObs x q), per component centred at the integrand's mode and scaled by its
// curvature there, then `nodes`^q nodes; rec as marginalDrawTerms leaves it
// for sigma2 = 1, order the components by decreasing weight, r the negative
// binomial's size, work of glmWorkSize(q, K). NaN when the curvature is not
// negative definite.
enum { glmLogit = 1, glmProbit = 2, glmPoisson = 3, glmNegbin = 4 };
void gaussHermite(int n, double* x, double* logw);
// glmRowConstant: a row's log-probability terms free of eta and of the
// size, formed on R's thread (lchoose checks R's stack); glmUnitDensity
// takes them as rc.
double glmRowConstant(int family, double y, double t);
int glmWorkSize(int q, int K);
double glmUnitDensity(int family, int nObs, int q, const double* y, const double* tr, const double* rc,
                      const double* z, const double* eta, double r, const double* rec, const int* order,
                      int K, int nodes, const double* ghx, const double* ghlw, double* work);

// PSIS-LOO and WAIC of one column of pointwise log-likelihoods ll[0..S),
// the draws in `chains` chains of S / chains each, one after another.
// looColumn: into out[0..looColumns) elpd_loo, mcse_elpd_loo, p_loo, looic,
// the Pareto k, the PSIS n_eff and the relative efficiency, as loo::loo on
// the column with r_eff = loo::relative_eff(exp(ll)); zn (mcseSize) the
// mcseDraws normal quantiles of mcseQuantiles and the coefficients of a
// series of the MCSE in them. waicColumn: elpd_waic, p_waic and waic. Both
// return flags: pwNonFinite (nothing formed, the values NaN), pwShortTail
// (too few draws in the tail to smooth, k infinite), pwFlatTail (a tail of
// equal values, not smoothed). work of pointwiseWorkSize(S, chains).
enum { pwNonFinite = 1, pwShortTail = 2, pwFlatTail = 4 };
enum { looColumns = 7, waicColumns = 3, mcseDraws = 1000, mcseOrder = 32, mcseSize = mcseDraws + mcseOrder + 1 };
int pointwiseWorkSize(int S, int chains);
void mcseQuantiles(double* zn, double (*qnorm)(double));
int looColumn(const double* ll, int S, int chains, const double* zn, double* work, double* out);
int waicColumn(const double* ll, int S, double* work, double* out);
// log(x[i]) and log1p(y[i]) of whole arrays in vector lanes, within an ulp
// or so of the library's (u: n of scratch; out apart from x and y).
void logArray(const double* x, double* out, int n);
void log1pArray(const double* y, double* u, double* out, int n);
// The sum of log1p(a x[i]) over i < n (u and out: n of scratch): the log
// of the factors' product where some |a x[i]| reaches 1/16 and every factor
// lies in [2^-200, 2^200], four partial sums of the logs otherwise.
double log1pScaledSum(const double* x, double a, double* u, double* out, int n);
// The sums of y[i] y[i + lag] and of y[i] y[i + lag + 1] over i < len,
// four partial sums each.
void lagProducts(const double* y, int len, int lag, double& a, double& b);

#endif
