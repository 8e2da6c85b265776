# Polya-Gamma draws: moments, distribution function, fine structure and R's stream.

pg <- function(n, b, z) {
  .Call("R_korvelinTestPolyaGamma", n, b, z, PACKAGE = "korvelin")
}

# PG(b, z) = sum_k g_k w_k with g_k ~ Ga(b, 1): its r-th cumulant is
# b (r - 1)! sum_k w_k^r; the sum runs to 1e5 terms and adds the integral of
# the rest (w_k is about 1 / (2 pi^2 k^2) there).
pgCumulant <- function(r, b, z) {
  k <- seq_len(1e5)
  w <- 1 / (2 * pi^2 * ((k - 0.5)^2 + z^2 / (4 * pi^2)))
  b * factorial(r - 1) * (sum(w^r) + (2 * pi^2)^-r / ((2 * r - 1) * 1e5^(2 * r - 1)))
}
pgMean <- function(b, z) if (z == 0) b / 4 else b / (2 * z) * tanh(z / 2)
pgVar <- function(b, z) {
  if (z == 0) b / 24 else b / (4 * z^3) * (sinh(z) - z) / cosh(z / 2)^2
}

# P(PG(b, z) <= x). Term n of the density's alternating series,
# (2n + b) / sqrt(2 pi x^3) exp(-(2n + b)^2 / (8x)) under the tilt
# exp(-z^2 x / 2), is 2 exp(-a|z|) times the inverse-Gaussian density of mean
# a / |z| and shape a^2 (a = n + b / 2), whose distribution function is known.
pgCdf <- function(x, b, z, terms = 200) {
  z <- abs(z)
  n <- 0:(terms - 1)
  a <- n + b / 2
  logCoef <- lgamma(n + b) - lgamma(n + 1) - lgamma(b) + b * log(2) +
    b * (z / 2 + log1p(exp(-z)) - log(2))
  vapply(x, function(xx) {
    l1 <- -a * z + pnorm((xx * z - a) / sqrt(xx), log.p = TRUE)
    l2 <- a * z + pnorm(-(xx * z + a) / sqrt(xx), log.p = TRUE)
    m <- pmax(l1, l2)
    sum((-1)^n * exp(logCoef + m + log(exp(l1 - m) + exp(l2 - m))))
  }, 0)
}
pgDensity <- function(x, b, z, terms = 200) {
  n <- 0:(terms - 1)
  vapply(x, function(xx) {
    cosh(z / 2)^b * exp(-z^2 * xx / 2) * 2^(b - 1) / gamma(b) *
      sum((-1)^n * exp(lgamma(n + b) - lgamma(n + 1)) * (2 * n + b) /
            sqrt(2 * pi * xx^3) * exp(-(2 * n + b)^2 / (8 * xx)))
  }, 0)
}

test_that("the distribution function agrees with the integrated density", {
  cases <- expand.grid(b = c(1, 0.5, 2.5), z = c(0, 2, -10), x = c(0.05, 0.2, 0.6))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    num <- integrate(pgDensity, 0, cs$x, b = cs$b, z = cs$z, rel.tol = 1e-10)$value
    expect_equal(pgCdf(cs$x, cs$b, cs$z), num, tolerance = 1e-8,
                 info = paste("b", cs$b, "z", cs$z, "x", cs$x))
  }
  expect_equal(pgCumulant(1, 2.5, 3), pgMean(2.5, 3), tolerance = 1e-9)
  expect_equal(pgCumulant(2, 2.5, 3), pgVar(2.5, 3), tolerance = 1e-9)
})

test_that("the acceptance's partial sums bracket the density over its first term", {
  # J*(1, 0) on either side of t = 0.64, each first term as the proposal has
  # it: the partial sums fall below the ratio after each odd term and rise
  # above it after each even one, and close in on it.
  x <- c(0.02, 0.1, 0.3, 0.5, 0.63, 0.64, 0.65, 0.8, 1.5, 3, 6)
  first <- ifelse(x > 0.64, pi / 2 * exp(-pi^2 * x / 8),
                  sqrt(2 / pi) * x^-1.5 * exp(-1 / (2 * x)))
  ratio <- pgDensity(x / 4, 1, 0, terms = 400) / 4 / first
  expect_true(all(ratio > 0.99 & ratio <= 1 + 1e-12))
  sums <- sapply(0:4, function(k) as.vector(toolkit("pgSeries", x, k)))
  for (k in 0:4) {
    bracket <- if (k %% 2 == 1) sums[, k + 1] <= ratio + 1e-12 else sums[, k + 1] >= ratio - 1e-12
    expect_true(all(bracket), label = paste(k, "terms"))
  }
  expect_equal(as.vector(toolkit("pgSeries", x, 30L)), ratio, tolerance = 1e-10)
  expect_error(toolkit("pgSeries", c(1, 0), 2L), "positive and finite")
})

test_that("mean, variance and third cumulant follow the closed forms", {
  # Whole b up to 18 near z = 0 are sums of exact PG(1) draws, from 19 on the
  # gamma series; fractional b adds a series draw to the sum.
  cases <- rbind(
    expand.grid(b = c(1, 2, 3, 10), z = c(0, 0.05, 1.5, -3, 50)),
    expand.grid(b = c(18, 19, 200, 1000, 0.5, 2.5, 40.5), z = c(0, 0.8, 1.5, -3, 50)),
    data.frame(b = c(1, 0.3, 60), z = c(300, 300, 300)))
  cases$n <- 20000
  # The series' variance for 0 < |z| < 1, where a 1% error needs more draws.
  cases <- rbind(cases, data.frame(b = 200, z = c(0.3, 0.9), n = 2e5))
  set.seed(20240611)
  for (i in seq_len(nrow(cases))) {
    b <- cases$b[i]
    z <- cases$z[i]
    n <- cases$n[i]
    x <- pg(n, b, z)
    info <- paste("b", b, "z", z)
    expect_true(all(x > 0), info = info)
    m <- pgMean(b, z)
    v <- pgVar(b, z)
    expect_equal(pgCumulant(2, b, z), v, tolerance = 1e-7, info = info)
    # z-scores with the draws' own standard errors.
    d <- x - m
    expect_lt(abs(mean(d)) / sqrt(v / n), 4.5, label = paste("mean", info))
    expect_lt(abs(mean(d^2) - v) / sd(d^2) * sqrt(n), 4.5, label = paste("variance", info))
    k3 <- pgCumulant(3, b, z)
    expect_lt(abs(mean(d^3) - k3) / sd(d^3) * sqrt(n), 4.5, label = paste("third", info))
  }
})

test_that("PG(b, z) follows its distribution function (Kolmogorov-Smirnov)", {
  cases <- rbind(data.frame(b = 1, z = c(0, 0.7, 2.5, -6, 20)),
                 data.frame(b = c(0.5, 0.5, 2.5, 3), z = c(0, 4, -1, 10)))
  set.seed(77)
  for (i in seq_len(nrow(cases))) {
    x <- pg(5000, cases$b[i], cases$z[i])
    p <- suppressWarnings(ks.test(x, pgCdf, b = cases$b[i], z = cases$z[i])$p.value)
    expect_gt(p, 1e-3, label = paste("KS p-value, b", cases$b[i], "z", cases$z[i]))
  }
})

test_that("PG(1, z) has no excess near the truncation point", {
  # The proposal exceeds the density by up to 0.6% around PG = 0.16 (J* at
  # t = 0.64): a fault in the series' acceptance leaves about 5e-4 extra mass
  # in this bin, which 2e7 draws see at 5 standard errors.
  skip_if(identical(Sys.getenv("KORVELIN_SANITIZE"), "1"), "too long under the sanitizers")
  n <- 2e7
  set.seed(4)
  x <- pg(n, 1, 0)
  P <- pgCdf(0.2, 1, 0) - pgCdf(0.12, 1, 0)
  hits <- sum(x > 0.12 & x <= 0.2)
  expect_lt(abs(hits - n * P) / sqrt(n * P * (1 - P)), 4)
})

test_that("draws follow R's stream and recycle b and z", {
  b <- c(1, 2.5, 40)
  z <- c(0, -2, 7, 0.3)
  set.seed(42)
  a <- pg(12, b, z)
  after <- runif(1)
  set.seed(42)
  expect_identical(pg(12, b, z), a)
  expect_identical(runif(1), after)
  # One draw per call hands the state back each time: the same sequence.
  set.seed(42)
  single <- vapply(1:12, function(i) pg(1, b[(i - 1) %% 3 + 1], z[(i - 1) %% 4 + 1]), 0)
  expect_identical(single, a)
  set.seed(42)
  expect_false(identical(runif(1), after))
  # The sign of z does not matter to the draws.
  set.seed(42)
  expect_identical(pg(12, b, -z), a)
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(42)
  expect_false(any(pg(12, b, z) == a))
  # Normals enter only the inverse-Gaussian proposal (|z| >= 3.125 for PG(1)):
  # another normal kind changes those draws and no others.
  draws <- function(kind, z) {
    RNGkind("Mersenne-Twister", kind)
    set.seed(9)
    pg(200, 1, z)
  }
  expect_identical(draws("Box-Muller", c(0, 0.5, 3)), draws("Inversion", c(0, 0.5, 3)))
  expect_false(any(draws("Box-Muller", c(10, 40)) == draws("Inversion", c(10, 40))))
})

test_that("the hook checks its arguments and handles empty and zero b", {
  expect_identical(pg(0L, double(0), double(0)), double(0))
  expect_identical(pg(3L, 0, c(1, -5, 0)), c(0, 0, 0))
  bad <- list(
    list(-1L, 1, 0, "'n'"), list(NA_integer_, 1, 0, "'n'"), list(2.5, 1, 0, "'n'"),
    list(c(1L, 2L), 1, 0, "'n'"), list("3", 1, 0, "'n'"),
    list(2L, -1, 0, "'b'"), list(2L, NaN, 0, "'b'"), list(2L, Inf, 0, "'b'"),
    list(2L, 1L, 0, "'b' and 'z'"), list(2L, 1, NA_real_, "'z'"),
    list(2L, 1, Inf, "'z'"), list(2L, double(0), 1, "must not be empty"))
  for (cs in bad) {
    expect_error(pg(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE,
                 info = paste(deparse(cs[1:3]), collapse = " "))
  }
})

# PG(1, z) written out step by step from R's own generators, as the
# alternating-series method states it (runif, rexp and rnorm with their
# defaults are unif_rand, exp_rand and norm_rand): the proposal's share in
# full, every partial sum formed.
pgOneLiteral <- function(z) {
  t <- 0.64
  h <- abs(z) / 2
  rate <- pi^2 / 8 + h^2 / 2
  rt <- sqrt(t)
  p <- pi / (2 * rate) * exp(-rate * t)
  q <- 2 * (pnorm((t * h - 1) / rt) / exp(h) + exp(h) * pnorm(-(t * h + 1) / rt))
  share <- p / (p + q)
  ratio <- function(n, x) {
    m <- n * (n + 1)
    (2 * n + 1) * (if (x > t) exp(-0.5 * pi^2 * m * x) else exp(-2 * m / x))
  }
  repeat {
    if (runif(1) < share) {
      x <- t + rexp(1) / rate
    } else if (h * t < 1) {
      repeat {
        repeat {
          e1 <- rexp(1)
          e2 <- rexp(1)
          if (!(e1 * e1 > 2 * e2 / t)) break
        }
        s <- 1 + e1 * t
        x <- t / (s * s)
        if (runif(1) <= exp(-0.5 * h * h * x)) break
      }
    } else {
      mu <- 1 / h
      repeat {
        y <- rnorm(1)
        a <- 0.5 * mu * y * y
        x <- mu / (1 + a + sqrt(a * (2 + a)))
        if (runif(1) > mu / (mu + x)) x <- mu * mu / x
        if (x < t) break
      }
    }
    u <- runif(1)
    s <- 1
    n <- 1
    repeat {
      if (n %% 2 == 1) {
        s <- s - ratio(n, x)
        if (u <= s) return(x / 4)
      } else {
        s <- s + ratio(n, x)
        if (u > s) break
      }
      n <- n + 1
    }
  }
}

test_that("PG(1, z) draws are those of the method written out, variate for variate", {
  # z on both sides of the switch between the inverse-Gaussian proposals
  # (|z| = 3.125) and of the share table's end (|z| = 80), and where the
  # proposal's pieces weigh about the same.
  z <- c(0, 1e-9, 0.3, 1.2, 2.76, 3.1, 3.2, 6, -11, 25, 79.9, 80, 81, 150,
         rnorm(3000, 0, 3))
  set.seed(31)
  fast <- pg(length(z), 1, z)
  after <- runif(1)
  set.seed(31)
  literal <- vapply(z, pgOneLiteral, 0)
  expect_identical(fast, literal)
  expect_identical(runif(1), after)
})

test_that("the table of the proposal's share stays within its bound", {
  # The bound decides when the share is formed in full: it must cover the
  # interpolation everywhere and be small enough for that to be rare.
  h <- sort(c(seq(0, 40, by = 1 / 1000), 39.99999, 41, 300))
  s <- toolkit("pgShare", h)
  inside <- h < 40
  expect_true(all(is.na(s[!inside, 2])))
  expect_true(all(abs(s[inside, 2] - s[inside, 1]) <= s[inside, 3]))
  expect_lt(s[1, 3], 1e-4)
  # The full share: the chance of the exponential piece, 0.578 at h = 0,
  # falling to nothing as the mass of J*(1, h) moves left of t (below
  # DBL_MIN by h = 300).
  expect_equal(s[1, 1], 0.5776972, tolerance = 1e-6)
  expect_true(all(diff(s[, 1]) <= 0))
  expect_gt(s[h == 41, 1], 0)
  expect_error(toolkit("pgShare", c(1, -1)), "finite and not negative")
  # Uniforms up to the fourth column are accepted without the series: the
  # first partial sum must lie above it at every proposal, the largest
  # first term being at J* = 0.64 from the left.
  x <- c(seq(0.01, 3, by = 0.001), 0.64, 0.64 + 1e-12, 0.64 - 1e-12)
  first <- as.vector(toolkit("pgSeries", x, 1L))
  expect_true(all(first > s[1, 4]))
  expect_lt(min(first) - s[1, 4], 1e-5)
})

test_that("a uniform next to the proposal's share makes the full share's choice", {
  # z set so that the full share lies 1e-9 above or below the first uniform
  # of the seed: the table cannot tell, the full value decides, and the
  # exponential piece (PG >= 0.16) is taken exactly when the share is above.
  share <- function(h) toolkit("pgShare", h)
  seeds <- c(1, 2, 3, 5, 8)
  for (seed in seeds) {
    set.seed(seed)
    u <- runif(1)
    expect_lt(u, 0.57)
    for (side in c(-1, 1)) {
      h <- uniroot(function(h) share(h)[, 1] - (u + side * 1e-9), c(0, 30),
                   tol = 1e-15)$root
      s <- share(h)
      info <- paste("seed", seed, "side", side)
      expect_lt(abs(s[, 2] - u), s[, 3], label = info)
      set.seed(seed)
      fast <- pg(3L, 1, 2 * h)
      set.seed(seed)
      literal <- vapply(rep(2 * h, 3), pgOneLiteral, 0)
      expect_identical(fast, literal, info = info)
      expect_identical(fast[1] >= 0.16, side > 0, info = info)
    }
  }
})
