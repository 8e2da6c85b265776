// Products of the transposed coefficient designs with N-vectors.
#include "blocks/blocks.h"
#include <cmath>
#include <cstdio>

static void projectTransposed(const double* XT, int p, int N, const double* r,
                              double* h) {
  for (int k = 0; k < p; k++) {
    const double* x = XT + (size_t)k * N;
    double s = 0.0;
    for (int j = 0; j < N; j++) s += x[j] * r[j];
    h[k] = s;
  }
}

static void fitTransposed(const double* XT, int p, int N, const double* beta,
                          double* fit) {
  for (int j = 0; j < N; j++) fit[j] = 0.0;
  for (int k = 0; k < p; k++) {
    const double* x = XT + (size_t)k * N;
    const double b = beta[k];
    for (int j = 0; j < N; j++) fit[j] += x[j] * b;
  }
}

// Same order of additions as the dense loops, the zero terms left out.
void projectDesign(const DesignView& XT, const SparseDesign& sp,
                   const double* r, double* h) {
  const int p = XT.rows, N = XT.cols;
  if (!sp.used) return projectTransposed(XT.data, p, N, r, h);
  for (int k = 0; k < p; k++) h[k] = 0.0;
  for (int j = 0; j < N; j++)
    for (int e = sp.start[j]; e < sp.start[j + 1]; e++)
      h[sp.index[e]] += sp.value[e] * r[j];
}

void fitDesign(const DesignView& XT, const SparseDesign& sp,
               const double* beta, double* fit) {
  const int p = XT.rows, N = XT.cols;
  if (!sp.used) return fitTransposed(XT.data, p, N, beta, fit);
  for (int j = 0; j < N; j++) {
    double v = 0.0;
    for (int e = sp.start[j]; e < sp.start[j + 1]; e++)
      v += sp.value[e] * beta[sp.index[e]];
    fit[j] = v;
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
