// Products of the transposed coefficient designs with N-vectors.
//
// Both products run at the speed of reading the design: a projection forms
// several sums per pass over the N-vector, and a fit adds several
// coefficients per pass over a slice of rows that stays in cache. Every sum
// keeps its order of terms (rows in order for X' r, coefficients in order for
// X b), so the results are those of the plain loops, bit for bit, whatever
// the blocking and the number of threads.
#include "blocks/blocks.h"
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// Rows of a fit slice: 16 KB of fit, which stays in the first-level cache
// while the coefficients stream past it.
const size_t sliceRows = 2048;

// Eight sums at once, over rows in order: eight independent chains of
// additions hide the latency of each, and r is read once for all of them.
// Plain scalars, so that the sums stay in registers.
void projectSums8(const double* XT, size_t N, const double* r, double* h) {
  const double* x0 = XT;
  const double* x1 = x0 + N;
  const double* x2 = x1 + N;
  const double* x3 = x2 + N;
  const double* x4 = x3 + N;
  const double* x5 = x4 + N;
  const double* x6 = x5 + N;
  const double* x7 = x6 + N;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0,
         s7 = 0.0;
  for (size_t j = 0; j < N; j++) {
    const double rj = r[j];
    s0 += x0[j] * rj;
    s1 += x1[j] * rj;
    s2 += x2[j] * rj;
    s3 += x3[j] * rj;
    s4 += x4[j] * rj;
    s5 += x5[j] * rj;
    s6 += x6[j] * rj;
    s7 += x7[j] * rj;
  }
  h[0] = s0;
  h[1] = s1;
  h[2] = s2;
  h[3] = s3;
  h[4] = s4;
  h[5] = s5;
  h[6] = s6;
  h[7] = s7;
}

// Four sums at once, over rows in order: four independent chains of
// additions hide their latency, and r is read once for all of them. Plain
// scalars, so that the sums stay in registers.
void projectSums4(const double* XT, size_t N, const double* r, double* h) {
  const double* x0 = XT;
  const double* x1 = x0 + N;
  const double* x2 = x1 + N;
  const double* x3 = x2 + N;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (size_t j = 0; j < N; j++) {
    const double rj = r[j];
    s0 += x0[j] * rj;
    s1 += x1[j] * rj;
    s2 += x2[j] * rj;
    s3 += x3[j] * rj;
  }
  h[0] = s0;
  h[1] = s1;
  h[2] = s2;
  h[3] = s3;
}

void projectSums2(const double* XT, size_t N, const double* r, double* h) {
  const double* x0 = XT;
  const double* x1 = x0 + N;
  double s0 = 0.0, s1 = 0.0;
  for (size_t j = 0; j < N; j++) {
    const double rj = r[j];
    s0 += x0[j] * rj;
    s1 += x1[j] * rj;
  }
  h[0] = s0;
  h[1] = s1;
}

void projectSum(const double* x, size_t N, const double* r, double* h) {
  double s = 0.0;
  for (size_t j = 0; j < N; j++) s += x[j] * r[j];
  *h = s;
}

// The sums of coefficients [k0, k1).
void projectRange(const double* XT, size_t N, const double* r, double* h,
                  int k0, int k1) {
  int k = k0;
  for (; k + 8 <= k1; k += 8) projectSums8(XT + (size_t)k * N, N, r, h + k);
  for (; k + 4 <= k1; k += 4) projectSums4(XT + (size_t)k * N, N, r, h + k);
  for (; k + 2 <= k1; k += 2) projectSums2(XT + (size_t)k * N, N, r, h + k);
  for (; k < k1; k++) projectSum(XT + (size_t)k * N, N, r, h + k);
}

// out[0, j1 - j0) = rows [j0, j1) of X b, coefficients added in order,
// eight per pass over the slice (then four, then one).
void fitRange(const double* XT, int p, size_t N, const double* beta,
              double* out, size_t j0, size_t j1) {
  const size_t len = j1 - j0;
  for (size_t j = 0; j < len; j++) out[j] = 0.0;
  int k = 0;
  for (; k + 8 <= p; k += 8) {
    const double* x0 = XT + (size_t)k * N + j0;
    const double *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N, *x4 = x3 + N,
                 *x5 = x4 + N, *x6 = x5 + N, *x7 = x6 + N;
    const double* b = beta + k;
    // Rows are independent: vector lanes keep each row's order of terms.
#pragma omp simd
    for (size_t j = 0; j < len; j++)
      out[j] = (((((((out[j] + x0[j] * b[0]) + x1[j] * b[1]) + x2[j] * b[2]) +
                   x3[j] * b[3]) + x4[j] * b[4]) + x5[j] * b[5]) +
                x6[j] * b[6]) + x7[j] * b[7];
  }
  for (; k + 4 <= p; k += 4) {
    const double* x0 = XT + (size_t)k * N + j0;
    const double *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N;
    const double* b = beta + k;
#pragma omp simd
    for (size_t j = 0; j < len; j++)
      out[j] = (((out[j] + x0[j] * b[0]) + x1[j] * b[1]) + x2[j] * b[2]) +
               x3[j] * b[3];
  }
  for (; k < p; k++) {
    const double* x = XT + (size_t)k * N + j0;
    const double b = beta[k];
#pragma omp simd
    for (size_t j = 0; j < len; j++) out[j] += x[j] * b;
  }
}

void fitSlice(const double* XT, int p, size_t N, const double* beta,
              double* fit, size_t j0, size_t j1) {
  fitRange(XT, p, N, beta, fit + j0, j0, j1);
}

// Below this many multiplications a parallel region costs more than it saves.
bool worthThreads(int threads, double work) {
  return threads > 1 && work >= 65536.0;
}
}  // namespace

void projectTransposed(const double* XT, int p, int N, const double* r,
                       double* h, int threads) {
  const int t = worthThreads(threads, (double)p * N) ? threads : 1;
  // Tasks of w coefficients (the last one of what remains), w = 8, 4 or 2,
  // whichever ends soonest on t threads, a pass costing its w rows plus r.
  // The team is always all t threads: libgomp ends the surplus threads of a
  // smaller team and starts them afresh for the next region.
  int w = 8;
  for (int c = 4; c >= 2 && t > 1; c /= 2) {
    const int rounds = ((p + c - 1) / c + t - 1) / t;
    const int best = ((p + w - 1) / w + t - 1) / t;
    if (rounds * (c + 1) < best * (w + 1)) w = c;
  }
  const int tasks = (p + w - 1) / w;
  parallelRanges(t, tasks, 1, [&](long long c0, long long c1, int) {
    projectRange(XT, N, r, h, (int)(w * c0), (int)std::min<long long>(p, w * c1));
  });
}

void fitTransposed(const double* XT, int p, int N, const double* beta,
                   double* fit, int threads) {
  const int t = worthThreads(threads, (double)p * N) ? threads : 1;
  // Slices of rows: the fit's slice stays in cache while the coefficients'
  // rows stream past it.
  parallelRanges(t, N, (long long)sliceRows, [&](long long j0, long long j1, int) {
    for (long long s0 = j0; s0 < j1; s0 += sliceRows)
      fitSlice(XT, p, N, beta, fit, (size_t)s0,
               (size_t)std::min<long long>(j1, s0 + sliceRows));
  });
}

// Same order of additions as the dense loops, the zero terms left out.
void projectDesign(const DesignView& XT, const SparseDesign& sp,
                   const double* r, double* h, int threads) {
  const int p = XT.rows, N = XT.cols;
  if (!sp.used) return projectTransposed(XT.data, p, N, r, h, threads);
  for (int k = 0; k < p; k++) h[k] = 0.0;
  for (int j = 0; j < N; j++)
    for (int e = sp.start[j]; e < sp.start[j + 1]; e++)
      h[sp.index[e]] += sp.value[e] * r[j];
}

void fitDesign(const DesignView& XT, const SparseDesign& sp,
               const double* beta, double* fit, int threads) {
  const int p = XT.rows, N = XT.cols;
  if (!sp.used) return fitTransposed(XT.data, p, N, beta, fit, threads);
  const int* start = sp.start.data();
  const int* index = sp.index.data();
  const double* value = sp.value.data();
  const int t = worthThreads(threads, (double)sp.value.size()) ? threads : 1;
  parallelRanges(t, N, 8192, [&](long long j0, long long j1, int) {
    for (long long j = j0; j < j1; j++) {
      double v = 0.0;
      for (int e = start[j]; e < start[j + 1]; e++) v += value[e] * beta[index[e]];
      fit[j] = v;
    }
  });
}

void fitDesignRows(const DesignView& XT, const SparseDesign& sp,
                   const double* beta, double* out, int j0, int j1) {
  if (!sp.used) return fitRange(XT.data, XT.rows, XT.cols, beta, out, j0, j1);
  for (int j = j0; j < j1; j++) {
    double v = 0.0;
    for (int e = sp.start[j]; e < sp.start[j + 1]; e++)
      v += sp.value[e] * beta[sp.index[e]];
    out[j - j0] = v;
  }
}

void projectDesignRows(const DesignView& XT, const SparseDesign& sp,
                       const double* r, double* h, int j0, int j1) {
  const int p = XT.rows;
  const size_t N = XT.cols;
  const int len = j1 - j0;
  if (sp.used) {
    for (int k = 0; k < p; k++) h[k] = 0.0;
    for (int j = j0; j < j1; j++)
      for (int e = sp.start[j]; e < sp.start[j + 1]; e++)
        h[sp.index[e]] += sp.value[e] * r[j - j0];
    return;
  }
  // The slice of the design was just read for the fit and is still in
  // cache; vector lanes take alternate rows, in a fixed order.
  for (int k = 0; k < p; k++) {
    const double* x = XT.data + (size_t)k * N + j0;
    double v = 0.0;
#pragma omp simd reduction(+ : v)
    for (int j = 0; j < len; j++) v += x[j] * r[j];
    h[k] = v;
  }
}

SparseDesign sparseRows(const DesignView& XT) {
  SparseDesign sp;
  const int p = XT.rows, N = XT.cols;
  long long nonzero = 0;
  for (long long i = 0; i < (long long)p * N; i++)
    if (XT.data[i] != 0.0) nonzero++;
  // Worth it below a quarter; non-finite entries keep the dense loops, whose
  // products with them are what the data say.
  if (N == 0 || p == 0 || nonzero * 4 > (long long)p * N) return sp;
  for (long long i = 0; i < (long long)p * N; i++)
    if (!std::isfinite(XT.data[i])) return sp;
  sp.start.assign(N + 1, 0);
  sp.index.reserve(nonzero);
  sp.value.reserve(nonzero);
  for (int j = 0; j < N; j++) {
    for (int k = 0; k < p; k++) {
      const double x = XT.data[(size_t)k * N + j];
      if (x != 0.0) {
        sp.index.push_back(k);
        sp.value.push_back(x);
      }
    }
    sp.start[j + 1] = (int)sp.index.size();
  }
  sp.used = true;
  return sp;
}

void notPositiveDefinite(const char* what, int iteration) {
  char msg[300];
  snprintf(msg, sizeof msg,
           "the posterior precision of %s is not positive definite at "
           "iteration %d",
           what, iteration);
  throw ModelError(msg);
}
