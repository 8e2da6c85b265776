// Polya-Gamma draws PG(b, z) from R's generators, for the augmentation of the logit and negative-binomial likelihoods.
//
// PG(1, z) is J*(1, z / 2) / 4, and J*(1, h) is drawn exactly by Devroye's
// alternating-series method as Polson, Scott and Windle (JASA 2013) give it:
// a proposal that is an exponential right of t = 0.64 and an inverse
// Gaussian truncated to (0, t) left of it, each carrying the tilt
// exp(-h^2 x / 2), accepted by the partial sums of the density's series,
// which bracket it from n = 1 on. At least 0.9992 of the envelope's mass
// lies under the density whatever h (the least near h = 1.38), so a draw
// takes about one proposal and one or two terms of the series. Two short
// cuts change no draw, variate for variate: the proposal's piece is chosen
// by a table of its chance (below), and a uniform that every first partial
// sum accepts is accepted before that sum is formed. What is left is mostly
// R's generators: 110-130 ns a PG(1, z) draw, 215-250 with the chance and
// the first sum formed in full (bench/polyagamma.R).
//
// PG(b, z) with whole b is the sum of b such draws. Otherwise (a fractional
// part, or b so large that b draws cost more) it comes from the series
// PG(b, z) = sum_k g_k / (2 pi^2 ((k - 1/2)^2 + z^2 / (4 pi^2))), g_k ~ Ga(b):
// the first M terms drawn, the rest replaced by one gamma of the rest's
// mean and variance, both known in closed form (the whole sum's, less the
// first M terms'). Mean and variance are then exact; what is left is the
// rest's higher cumulants. With M = 32 + ceil(|z|) (the terms are flat up to
// k near |z| / (2 pi), so M must grow past that), the third cumulant over
// sd^3 is off by at most 2.2e-6 / sqrt(b) for |z| up to 4064 (1e-10 near
// z = 0, the worst near |z| = 300), the fourth over sd^4 by 3e-8 / b, b
// being the series' shape (all of b, or its fractional part, whose share of
// the whole is smaller still). M is capped at 4096: at |z| = 1e4 the third
// is off by 4e-5 / sqrt(b). Such errors move the distribution function by
// about a sixth of theirs, far below what any run could see; the figures
// are in bench/polyagamma.R.
//
// Every variate is from R's unif_rand, exp_rand, norm_rand and rgamma with
// the caller holding R's random-number state; the number of draws depends on
// the arguments and the accepted values only, so a seed fixes the result.
#include "numeric/numeric.h"
#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {
const double pgTrunc = 0.64;
const double piSq = M_PI * M_PI;

// The envelope of J*(1, h): h, the exponential's rate K, and the chance of
// the exponential piece (its mass p over p + q, both with the tilt). That
// chance is wanted only to compare one uniform with: below h = 40 it is read
// off a table first, and formed in full (two normal tails, four exponentials
// more) only when the uniform falls within the table's error of it, about
// 3 in 10^5 proposals, so that every choice is the one the full value makes.
struct PgEnvelope {
  double h, rate, rightShare;
  bool shareKnown;
};

double logSum(double a, double b) {
  const double m = a > b ? a : b;
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// p = pi / (2K) exp(-K t) right of t; q = 2 exp(-h) P(IG(1/h, 1) < t) left
// of it. Up to h = 40 neither overflows nor falls below DBL_MIN (p there is
// about 1e-222); beyond, in logs.
double rightShareOf(double h) {
  const double rate = piSq / 8.0 + 0.5 * h * h;
  const double rt = std::sqrt(pgTrunc);
  const double lo = (pgTrunc * h - 1.0) / rt, hi = -(pgTrunc * h + 1.0) / rt;
  if (h < 40.0) {
    const double p = M_PI / (2.0 * rate) * std::exp(-rate * pgTrunc);
    const double eh = std::exp(h);
    const double q = 2.0 * (Rf_pnorm5(lo, 0.0, 1.0, 1, 0) / eh + eh * Rf_pnorm5(hi, 0.0, 1.0, 1, 0));
    return p / (p + q);
  }
  const double logP = std::log(M_PI / (2.0 * rate)) - rate * pgTrunc;
  const double logQ = M_LN2 + logSum(-h + Rf_pnorm5(lo, 0.0, 1.0, 1, 1),
                                     h + Rf_pnorm5(hi, 0.0, 1.0, 1, 1));
  return 1.0 / (1.0 + std::exp(logQ - logP));
}

// The share at h = i / 64 for h below 40, and a bound on the error of its
// linear interpolation: twice the largest error at the cells' midpoints
// (the second derivative hardly changes across a cell of 1/64), plus room
// for the rounding of the full value.
const int shareSteps = 64, shareCells = 40 * shareSteps;
struct ShareTable {
  double value[shareCells + 1];
  double bound;
};

ShareTable makeShareTable() {
  ShareTable t;
  for (int i = 0; i <= shareCells; i++) t.value[i] = rightShareOf((double)i / shareSteps);
  double worst = 0.0;
  for (int i = 0; i < shareCells; i++) {
    const double mid = rightShareOf((i + 0.5) / shareSteps);
    worst = std::max(worst, std::fabs(mid - 0.5 * (t.value[i] + t.value[i + 1])));
  }
  t.bound = 2.0 * worst + 1e-12;
  return t;
}

const ShareTable& shareTable() {
  static const ShareTable t = makeShareTable();
  return t;
}

// At x = 64 h, 0 <= x < shareCells.
double tableShare(const ShareTable& t, double x) {
  const int i = (int)x;
  return t.value[i] + (x - i) * (t.value[i + 1] - t.value[i]);
}

PgEnvelope envelopeOf(double h) {
  PgEnvelope e;
  e.h = h;
  e.rate = piSq / 8.0 + 0.5 * h * h;
  e.rightShare = 0.0;
  e.shareKnown = false;
  return e;
}

// Whether the uniform u picks the exponential piece: u < the full share.
bool picksRight(PgEnvelope& e, double u) {
  if (!e.shareKnown) {
    const double x = e.h * shareSteps;
    if (x < shareCells) {
      const ShareTable& t = shareTable();
      const double a = tableShare(t, x);
      if (u < a - t.bound) return true;
      if (u >= a + t.bound) return false;
    }
    e.rightShare = rightShareOf(e.h);
    e.shareKnown = true;
  }
  return u < e.rightShare;
}

// IG(1/h, 1) restricted to (0, t). For a mean beyond t: the 1/chi^2 on
// (0, t), as the square reciprocal of a normal tail beyond 1/sqrt(t)
// (Devroye's exponential rejection), thinned by the tilt; otherwise the
// inverse Gaussian (Michael, Schucany and Haas) until it falls below t.
double truncatedInverseGaussian(double h) {
  if (h * pgTrunc < 1.0) {
    for (;;) {
      double e1, e2;
      do {
        e1 = exp_rand();
        e2 = exp_rand();
      } while (e1 * e1 > 2.0 * e2 / pgTrunc);
      const double s = 1.0 + e1 * pgTrunc;
      const double x = pgTrunc / (s * s);
      if (unif_rand() <= std::exp(-0.5 * h * h * x)) return x;
    }
  }
  const double mu = 1.0 / h;
  for (;;) {
    const double y = norm_rand();
    const double a = 0.5 * mu * y * y;
    // mu (1 + a - sqrt(2a + a^2)) without its cancellation for large a.
    double x = mu / (1.0 + a + std::sqrt(a * (2.0 + a)));
    if (unif_rand() > mu / (mu + x)) x = mu * mu / x;
    if (x < pgTrunc) return x;
  }
}

// The series' n-th coefficient over its first at x: on either side of t the
// representation whose terms fall from n = 1 on.
double coefficientRatio(int n, double x) {
  const double m = (double)n * (n + 1);
  return (2.0 * n + 1.0) *
         (x > pgTrunc ? std::exp(-0.5 * piSq * m * x) : std::exp(-2.0 * m / x));
}

// The series' second term over its first, 3 exp(-pi^2 x) right of t and
// 3 exp(-4 / x) left of it, is at most 3 exp(-6.25) = 0.005795: a uniform
// up to 1 - 0.0058 is accepted by the first partial sum whatever x.
const double surelyBelowFirst = 1.0 - 0.0058;

double jStarOne(PgEnvelope& e) {
  for (;;) {
    const double x = picksRight(e, unif_rand()) ? pgTrunc + exp_rand() / e.rate
                                                : truncatedInverseGaussian(e.h);
    // The partial sums over the first term: below the density's ratio after
    // each odd term, above it after each even one.
    const double u = unif_rand();
    if (u <= surelyBelowFirst) return x;
    double s = 1.0;
    for (int n = 1;; n++) {
      if (n & 1) {
        s -= coefficientRatio(n, x);
        if (u <= s) return x;
      } else {
        s += coefficientRatio(n, x);
        if (u > s) break;
      }
    }
  }
}

// E[PG(1, z)] and Var[PG(1, z)] for z >= 0, in forms free of overflow and
// of the cancellation near 0.
double meanOne(double z) { return z > 0.0 ? 0.5 * std::tanh(0.5 * z) / z : 0.25; }
double varianceOne(double z) {
  if (z < 1.0) {
    // (sinh z - z) / z^3 by its series; 12 terms leave z^24 / 27! behind.
    double term = 1.0 / 6.0, sum = 0.0;
    const double z2 = z * z;
    for (int j = 0; j < 12; j++) {
      sum += term;
      term *= z2 / ((2.0 * j + 4.0) * (2.0 * j + 5.0));
    }
    return sum / (2.0 * (1.0 + std::cosh(z)));
  }
  const double e = std::exp(-z);
  return (2.0 * (1.0 - e * e) - 4.0 * z * e) / ((1.0 + e) * (1.0 + e) * 4.0 * z * z * z);
}

int gammaTerms(double z) { return z < 4064.0 ? 32 + (int)std::ceil(z) : 4096; }

// The series with M terms drawn and a moment-matched gamma for the rest.
double gammaSum(double b, double z, int terms) {
  const double c2 = z * z / (4.0 * piSq);
  double x = 0.0, s1 = 0.0, s2 = 0.0;
  for (int k = 1; k <= terms; k++) {
    const double r = 1.0 / ((k - 0.5) * (k - 0.5) + c2);
    x += Rf_rgamma(b, 1.0) * r;
    s1 += r;
    s2 += r * r;
  }
  x /= 2.0 * piSq;
  const double mean = b * (meanOne(z) - s1 / (2.0 * piSq));
  const double var = b * (varianceOne(z) - s2 / (4.0 * piSq * piSq));
  if (mean > 0.0 && var > 0.0) return x + Rf_rgamma(mean * mean / var, var / mean);
  return x + (mean > 0.0 ? mean : 0.0);
}

// A PG(1) draw of a sum costs about as much as this many of the series'
// gamma draws (about 90 ns against 55, bench/polyagamma.R): whole b takes the
// series once b draws would cost more than its M, so from b = 19 near z = 0,
// b = 47 at |z| = 50.
const double exactCost = 1.75;
}  // namespace

double polyaGammaSeries(double x, int terms) {
  double s = 1.0;
  for (int n = 1; n <= terms; n++) s += (n & 1 ? -1.0 : 1.0) * coefficientRatio(n, x);
  return s;
}

void polyaGammaShare(double h, double* full, double* table, double* bound, double* sure) {
  const ShareTable& t = shareTable();
  *sure = surelyBelowFirst;
  *full = rightShareOf(h);
  *bound = t.bound;
  const double x = h * shareSteps;
  *table = x < shareCells ? tableShare(t, x) : NAN;
}

double polyaGamma(double b, double z) {
  if (std::isnan(b) || std::isnan(z)) return NAN;
  z = std::fabs(z);
  // PG(b, z) falls to 0 as z grows.
  if (!(b > 0.0) || z > DBL_MAX) return 0.0;
  const int terms = gammaTerms(z);
  const double whole = std::floor(b);
  if (whole * exactCost > terms) return gammaSum(b, z, terms);
  double x = 0.0;
  if (whole > 0.0) {
    PgEnvelope e = envelopeOf(0.5 * z);
    for (int i = 0; i < (int)whole; i++) x += jStarOne(e);
    x *= 0.25;
  }
  if (b > whole) x += gammaSum(b - whole, z, terms);
  return x;
}
