// The error precision, drawn every iteration from the full residual.
#include "sampler/state.h"
#include <R.h>
#include <Rmath.h>

void updateErrorVariance(SamplerState& s) {
  const ModelArgs& a = s.a;
  const double* y = a.response.Store();
  const double* ff = s.fixedFit.Store();
  const double* pf = s.penalizedFit.Store();
  const double* cf = s.centringFit.Store();
  const double* ef = s.effectFit.Store();
  // Partial sums of fixed chunks: the same sum on every number of threads.
  const double ss = chunkedSum(
      threadsFor(s.options.threads, s.N), s.N, sumChunk, s.errorChunks.data(),
      [&](long long j0, long long j1) {
        double part = 0.0;
        for (long long j = j0; j < j1; j++) {
          const double e = y[j] - ff[j] - pf[j] - cf[j] - ef[j];
          part += e * e;
        }
        return part;
      });
  const double shape = a.nObs * 0.5 + a.errorShape;
  const double rate = a.errorRate + 0.5 * ss;
  s.errorPrecision = Rf_rgamma(shape, 1.0 / rate);
}
