// A draw that moves each occupied component's location together with the
// effects of its units.
//
// Adding t to a component's location and to every member's effects keeps
// each effect's deviation from its location, so of the priors only the base
// distribution's sees t; the likelihood sees the members' fits move by
// Z_i t. Both are normal in t, and a draw of t from their product is a Gibbs
// step along a translation, which leaves the posterior invariant. It moves
// the location and the units as one, which the blocked updates, each
// holding the other fixed, do slowly when the data pin the units' effects
// much tighter than the spread between units does.
#include "sampler/state.h"
#include "blocks/blocks.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>

void translateComponents(SamplerState& s) {
  const ModelArgs& a = s.a;
  const int n = s.n, q = s.q, K = s.K;
  const double* lab = s.labels.Store();
  const double* bm = s.baseMean.Store();
  const double* bv = s.baseVar.Store();
  double* loc = s.componentLocations.Store();  // q x K
  double* b = s.unitEffects.Store();           // q x n
  double* um = s.unitMeans.Store();
  double* cross = s.translateCross.data();     // K x q x q
  double* lin = s.translateLinear.data();      // K x q
  std::vector<int>& members = s.translateMembers;
  const double err = s.errorVar;

  // Each sum by component in unit order: on one thread in one pass, on
  // several one stream (an element of the cross products or of the
  // residuals) per thread at a time, into rows of its own. The same sums
  // for every thread count.
  settleUnitProjections(s);
  const int qq = q * q, streams = qq + q;
  const size_t stride = probStride(K);
  double* rows = s.translateStreams.data();
  const double* uc = s.unitCross.data();
  const double* g = s.unitProj.data();
  int* nk = members.data();
  const int threads = threadsFor(s.options.threads, (double)n * (streams + 1));
  if (threads <= 1) {
    // One pass over the units for every sum.
    std::fill(cross, cross + (size_t)K * qq, 0.0);
    std::fill(lin, lin + (size_t)K * q, 0.0);
    std::fill(nk, nk + K, 0);
    for (int i = 0; i < n; i++) {
      const int k = (int)lab[i] - 1;
      nk[k]++;
      const double* c = uc + (size_t)i * qq;
      double* ck = cross + (size_t)k * qq;
      for (int e = 0; e < qq; e++) ck[e] += c[e];
      const double* r = g + (size_t)i * q;
      double* lk = lin + (size_t)k * q;
      for (int l = 0; l < q; l++) lk[l] += r[l];
    }
  } else {
    parallelRanges(threads, streams + 1, 1, [&](long long e0, long long e1, int) {
      for (long long e = e0; e < e1; e++) {
        if (e == streams) {
          std::fill(nk, nk + K, 0);
          for (int i = 0; i < n; i++) nk[(int)lab[i] - 1]++;
          continue;
        }
        double* acc = rows + (size_t)e * stride;
        std::fill(acc, acc + K, 0.0);
        const double* x = e < qq ? uc + e : g + (e - qq);
        const int step = e < qq ? qq : q;
        for (int i = 0; i < n; i++) acc[(int)lab[i] - 1] += x[(size_t)i * step];
      }
    });
    for (int k = 0; k < K; k++) {
      for (int e = 0; e < qq; e++) cross[(size_t)k * qq + e] = rows[(size_t)e * stride + k];
      for (int l = 0; l < q; l++) lin[(size_t)k * q + l] = rows[(size_t)(qq + l) * stride + k];
    }
  }

  double* P = s.prec.data();
  double* h = s.rhs.data();
  double* t = s.draw.data();
  for (int k = 0; k < K; k++) {
    // An empty component has no units to carry; its location is drawn from
    // the base distribution in its own update.
    if (members[k] == 0) continue;
    const double* ck = cross + (size_t)k * q * q;
    const double* lk = lin + (size_t)k * q;
    for (int l = 0; l < q; l++) {
      for (int m = 0; m < q; m++) P[l * q + m] = ck[l * q + m] / err;
      P[l * q + l] += 1.0 / bv[l];
      h[l] = lk[l] / err + (bm[l] - loc[l * K + k]) / bv[l];
    }
    if (!drawFromPrecision(P, h, s.mean.data(), t, q))
      notPositiveDefinite("a component's translation", s.iteration);
    for (int l = 0; l < q; l++) loc[l * K + k] += t[l];
    // Kept per component until the units are moved below.
    double* lkw = lin + (size_t)k * q;
    for (int l = 0; l < q; l++) lkw[l] = t[l];
  }
  addUnitChanges(s, [&](int i, double* d) {
    const double* tk = lin + (size_t)((int)lab[i] - 1) * q;
    for (int l = 0; l < q; l++) {
      b[(size_t)l * n + i] += tk[l];
      um[(size_t)l * n + i] += tk[l];
      d[l] = tk[l];
    }
  });
  settleChanges(s);
}
