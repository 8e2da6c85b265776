/* The cost floor of one iteration, measured in C: R's own generators, exp,
   and streaming reads at this machine's speed. Compiled by bench/floor.R
   with R CMD SHLIB; nothing here belongs to the package. */
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* Keeps the compiler from dropping results nobody reads. */
static volatile double sink;

/* Seconds per repetition of the iteration's variates: nNorm normals, nUnif
   uniforms, one gamma per shape, nBeta betas Beta(1, 2). */
SEXP floor_variates(SEXP nNorm, SEXP nUnif, SEXP shapes, SEXP nBeta, SEXP reps) {
  const int nn = asInteger(nNorm), nu = asInteger(nUnif), nb = asInteger(nBeta),
            r = asInteger(reps), ng = LENGTH(shapes);
  const double* sh = REAL(shapes);
  double acc = 0.0;
  GetRNGstate();
  const double t0 = now();
  for (int k = 0; k < r; k++) {
    for (int i = 0; i < nn; i++) acc += rnorm(0.0, 1.0);
    for (int i = 0; i < nu; i++) acc += runif(0.0, 1.0);
    for (int i = 0; i < ng; i++) acc += rgamma(sh[i], 1.0);
    for (int i = 0; i < nb; i++) acc += rbeta(1.0, 2.0);
  }
  const double t1 = now();
  PutRNGstate();
  sink = acc;
  return ScalarReal((t1 - t0) / r);
}

/* Seconds per repetition of n exponentials of arguments in [-30, 0], as the
   allocation's shifted log probabilities are. */
SEXP floor_exp(SEXP count, SEXP reps) {
  const int n = asInteger(count), r = asInteger(reps);
  double acc = 0.0;
  const double step = 30.0 / (n > 1 ? n : 1);
  const double t0 = now();
  for (int k = 0; k < r; k++) {
    double x = -30.0 + 1e-3 * k;
    for (int i = 0; i < n; i++) {
      acc += exp(x);
      x += step;
      if (x > 0.0) x -= 30.0;
    }
  }
  const double t1 = now();
  sink = acc;
  return ScalarReal((t1 - t0) / r);
}

/* Seconds per pass over a buffer of `bytes` bytes, read warm as the sampler
   reads its designs every iteration. The buffer is read as `streams`
   sequential streams side by side (the sampler reads four coefficient rows
   at once), with independent sums, so that the loads, not the additions,
   set the pace. */
typedef double v2 __attribute__((vector_size(16)));
SEXP floor_read(SEXP bytes, SEXP reps, SEXP streams) {
  const int m = asInteger(streams) < 1 ? 1 : asInteger(streams);
  const size_t len = (size_t)(asReal(bytes) / sizeof(v2) / m) / 2 * 2;
  const size_t n = len * m;
  const int r = asInteger(reps);
  v2* buf = (v2*)malloc((n > 0 ? n : 2) * sizeof(v2));
  v2* acc = (v2*)calloc(2 * m, sizeof(v2));
  if (!buf || !acc) { free(buf); free(acc); error("floor_read: no memory"); }
  for (size_t i = 0; i < n; i++) buf[i] = (v2){1e-9 * i, 1.0};
  const double t0 = now();
  for (int k = 0; k < r; k++) {
    if (m == 4) {
      const v2 *a = buf, *b = buf + len, *c = buf + 2 * len, *d = buf + 3 * len;
      v2 s0 = acc[0], s1 = acc[1], s2 = acc[2], s3 = acc[3], s4 = acc[4],
         s5 = acc[5], s6 = acc[6], s7 = acc[7];
      for (size_t i = 0; i < len; i += 2) {
        s0 += a[i]; s1 += a[i + 1]; s2 += b[i]; s3 += b[i + 1];
        s4 += c[i]; s5 += c[i + 1]; s6 += d[i]; s7 += d[i + 1];
      }
      acc[0] = s0; acc[1] = s1; acc[2] = s2; acc[3] = s3;
      acc[4] = s4; acc[5] = s5; acc[6] = s6; acc[7] = s7;
    } else {
      for (int q = 0; q < m; q++) {
        const v2* a = buf + q * len;
        v2 s0 = acc[2 * q], s1 = acc[2 * q + 1];
        for (size_t i = 0; i < len; i += 2) { s0 += a[i]; s1 += a[i + 1]; }
        acc[2 * q] = s0; acc[2 * q + 1] = s1;
      }
    }
  }
  const double t1 = now();
  double s = 0.0;
  for (int q = 0; q < 2 * m; q++) s += acc[q][0] + acc[q][1];
  sink = s;
  free(buf);
  free(acc);
  return ScalarReal((t1 - t0) / r);
}
