// Products of the transposed coefficient designs with N-vectors.
#include "blocks/blocks.h"
#include <cstdio>

void projectTransposed(const double* XT, int p, int N, const double* r,
                       double* h) {
  for (int k = 0; k < p; k++) {
    const double* x = XT + (size_t)k * N;
    double s = 0.0;
    for (int j = 0; j < N; j++) s += x[j] * r[j];
    h[k] = s;
  }
}

void fitTransposed(const double* XT, int p, int N, const double* beta,
                   double* fit) {
  for (int j = 0; j < N; j++) fit[j] = 0.0;
  for (int k = 0; k < p; k++) {
    const double* x = XT + (size_t)k * N;
    const double b = beta[k];
    for (int j = 0; j < N; j++) fit[j] += x[j] * b;
  }
}

void notPositiveDefinite(const char* what, int iteration) {
  char msg[300];
  snprintf(msg, sizeof msg,
           "the posterior precision of %s is not positive definite at "
           "iteration %d",
           what, iteration);
  throw ModelError(msg);
}
