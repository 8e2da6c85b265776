// Small bookkeeping functions over ColumnVector and Matrix.
#include "numeric/numeric.h"
#include <climits>
#include <cmath>

// Small helpers that hand back a new vector or matrix, or a single number, and index their
// arguments from 1. None of the vector functions keeps anything between calls. The one shared
// piece is the lane switch: useNarrowLanes() sets it, and wideLanes(), in a build with
// KORVELIN_WIDE_LANES, reads it at each query.
ColumnVector seq(int a, int b) {
  // Widened first, since b - a + 1 can overflow an int; b = a - 1 gives n = 0 and an empty vector.
  const long long n = (long long)b - a + 1;
  if (n < 0) throw ModelError("seq: the end lies before the start");
  if (n > INT_MAX) throw ModelError("seq: too many elements");
  ColumnVector out((int)n);
  for (int i = 1; i <= (int)n; i++) out(i) = (double)((long long)a - 1 + i);
  return out;
}

double prod(ColumnVector x) {
  double p = 1.0;
  for (int i = 1; i <= x.Nrows(); i++) p *= x(i);
  return p;
}

ColumnVector expVector(ColumnVector x) {
  ColumnVector r(x.Nrows());
  for (int i = 1; i <= x.Nrows(); i++) r(i) = std::exp(x(i));
  return r;
}

ColumnVector logVector(ColumnVector x) {
  ColumnVector r(x.Nrows());
  for (int i = 1; i <= x.Nrows(); i++) r(i) = std::log(x(i));
  return r;
}

// Counts distinct values by exact comparison; a NaN equals nothing, itself
// included, so every NaN counts once.
int Rf_nlevels(ColumnVector x) {
  int n = x.Nrows();
  // An empty vector counts as one level too.
  if (n <= 1) return 1;
  int count = 1;
  for (int i = 2; i <= n; i++) {
    bool seen = false;
    for (int j = 1; j < i; j++) {
      if (x(i) == x(j)) { seen = true; break; }
    }
    if (!seen) count++;
  }
  return count;
}

Matrix clusterspecific(Matrix M, ColumnVector labels, int k) {
  int nr = M.Nrows(), nc = M.Ncols();
  if (labels.Nrows() < nc)
    throw ModelError("clusterspecific: fewer labels than columns");
  const double key = (double)k;
  int m = 0;
  // Counted first because the result needs its width before the copy; no match gives 0 columns.
  for (int j = 1; j <= nc; j++) if (labels(j) == key) m++;
  Matrix out(nr, m);
  int c = 0;
  for (int j = 1; j <= nc; j++) {
    if (labels(j) != key) continue;
    c++;
    for (int i = 1; i <= nr; i++) out(i, c) = M(i, j);
  }
  return out;
}

static bool narrowLanes = false;
void useNarrowLanes(bool on) { narrowLanes = on; }

bool wideLanes() {
#ifdef KORVELIN_WIDE_LANES
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide && !narrowLanes;
#else
  return false;
#endif
}
