# Allocation, stick-breaking weights and the concentration update.

literalLabels <- function(effects, locations, effectVar, weights) {
  apply(effects, 2, function(x) {
    p <- weights
    for (d in seq_along(x))
      for (k in seq_along(p))
        p[k] <- dnorm(x[d], locations[d, k], sqrt(effectVar[d])) * p[k]
    refSample(seq_along(p), p)
  })
}

test_that("allocation in the log domain gives the product form's labels", {
  set.seed(21)
  for (q in c(1, 3)) {
    K <- 6; n <- 40
    locations <- matrix(rnorm(q * K, sd = 2), q, K)
    effects <- matrix(rnorm(q * n, sd = 2), q, n)
    effectVar <- runif(q, 0.5, 2)
    weights <- c(0, prop.table(runif(K - 1)))  # a weight of exactly zero too
    set.seed(q); got <- toolkit("allocate", effects, locations, c(effectVar, weights))
    after <- .Random.seed
    set.seed(q); ref <- literalLabels(effects, locations, effectVar, weights)
    expect_identical(as.vector(got), as.numeric(ref))
    expect_identical(.Random.seed, after)       # one uniform per unit
    expect_false(any(got == 1))
    # The two-lane code where the processor runs wider lanes: the same
    # labels, K of 6 leaving a tail after the lanes.
    set.seed(q); narrow <- toolkit("allocateNarrow", effects, locations, c(effectVar, weights))
    expect_identical(narrow, got)
  }
})

test_that("the allocation's exponentials are R's up to two ulps, 0 below the floor", {
  # The allocation computes exp(lp - max) in vector lanes; weights below
  # 2^-54 / K of the largest count as 0.
  K <- 50
  floor <- log(2^-54) - log(K)
  set.seed(9)
  z <- c(0, -1e-300, -log(2) / 2, log(2) / 2 - 1, -seq(0.001, 41, length.out = 400),
         runif(2000, floor, 0), floor + 1e-9, floor - 1e-9, -Inf, NaN, -1000)
  top <- 3.5
  got <- as.vector(toolkit("shiftedExp", z + top, c(top, floor)))
  want <- ifelse(is.nan(z), NaN, ifelse(z + top - top < floor, 0, exp(z + top - top)))
  expect_identical(is.nan(got), is.nan(want))
  ok <- !is.nan(want)
  expect_identical(got[ok] == 0, want[ok] == 0)
  pos <- ok & want > 0
  expect_lt(max(abs(got[pos] / want[pos] - 1)), 2.5 * .Machine$double.eps)
  expect_identical(got[1], 1)
  # Two lanes and (where the processor runs them) four: the same bits, over
  # a length with a tail after the lanes and past a block of 64.
  expect_identical(as.vector(toolkit("shiftedExpNarrow", z + top, c(top, floor))), got)
  expect_error(toolkit("shiftedExp", 0, c(0, -701)), "a maximum and a floor")
  # The ranged scan's floor of -80, and one near the bound, where 2^k is
  # still normal: the same accuracy down to each.
  for (low in c(-80, -700)) {
    z <- c(0, runif(500, low, 0), -seq(1, -low, length.out = 300), low + 1e-9, low - 1e-9)
    got <- as.vector(toolkit("shiftedExp", z + top, c(top, low)))
    want <- ifelse(z < low, 0, exp(z))
    expect_identical(got == 0, want == 0, label = paste("zeros, floor", low))
    pos <- want > 0
    expect_lt(max(abs(got[pos] / want[pos] - 1)), 2.5 * .Machine$double.eps,
              label = paste("relative error, floor", low))
  }
})

test_that("a unit far from every component goes to the nearest one", {
  locations <- matrix(c(0, 10, 20), 1)
  effects <- matrix(c(1e4, -1e4, 14), 1)       # products underflow for the first two
  set.seed(1)
  got <- toolkit("allocate", effects, locations, c(0.01, 1/3, 1/3, 1/3))
  expect_identical(as.vector(got), c(3, 1, 2))
  set.seed(1)
  literal <- literalLabels(effects, locations, 0.01, rep(1/3, 3))
  expect_identical(literal[1], 1L)              # the product form's fault
})

test_that("the beta generator gives exact complements with its shapes swapped", {
  shapes <- rbind(c(1, 0.3), c(1 + 25, 1e-4), c(4, 9), c(0.5, 0.7), c(30, 2))
  for (i in seq_len(nrow(shapes))) {
    set.seed(i); f <- rbeta(1, shapes[i, 1], shapes[i, 2]); a1 <- .Random.seed
    set.seed(i); g <- rbeta(1, shapes[i, 2], shapes[i, 1]); a2 <- .Random.seed
    expect_identical(a1, a2)
    expect_equal(f + g, 1, tolerance = 1e-15)
  }
})

test_that("alpha stays positive and finite when fractions round to 1", {
  # Small alpha and many units in early components: Beta(1 + n_k, alpha + tail)
  # then rounds to 1, which collapsed alpha to 0 when formed by subtraction.
  a <- makeCase(nUnits = 30L, effectDim = 1L, nComponents = 10L, alphaMode = 2L,
                alpha = 0.05, nKeep = 3000L, burnin = 0L, nFixed = 1L,
                clusterCentres = matrix(c(-3, 3), 2, 1), alphaShape = 1, alphaRate = 1)
  set.seed(7)
  out <- callDPM(a, "R_DPMmodelComponents")
  alpha <- out[, ncol(out) - a$nUnits]
  expect_true(all(is.finite(alpha) & alpha > 0))
})

test_that("grid mode survives exponents that overflow", {
  grid <- c(1, 1e3, 1e6)
  prob <- c(1, 1, 1)
  comp <- rep(0.999999, 99)                     # K = 100, fractions near 0
  lss <- sum(log(comp))
  t <- 99 * log(grid) + (grid - 1) * lss
  expect_true(any(exp(t) == Inf))               # the unshifted form breaks here
  p <- exp(t - max(t)) * prob
  for (seed in 1:5) {
    set.seed(seed); got <- toolkit("updateAlpha", comp, grid, prob)
    set.seed(seed); ref <- refSample(grid, p)
    expect_identical(as.vector(got), ref)
  }
  # Nothing overflows: the same values as the unshifted probabilities.
  comp <- c(0.3, 0.8, 0.5)
  grid <- c(0.5, 1, 2, 4); prob <- c(1, 0, 2, 1)
  for (seed in 1:5) {
    set.seed(seed); got <- toolkit("updateAlpha", comp, grid, prob)
    set.seed(seed)
    ref <- refSample(grid, exp(3 * log(grid) + (grid - 1) * sum(log(comp))) * prob)
    expect_identical(as.vector(got), ref)
    expect_false(got == 1)                      # zero prior weight
  }
})

test_that("grid mode draws from the posterior when several grid values overflow", {
  # Both grid values have log weights above 709, beyond exp(); without the
  # shift every weight is infinite and the first value is drawn every time.
  cases <- list(
    list(comp = rep(0.999999, 99), grid = c(1e5, 1e6), prob = c(1, 1)),
    list(comp = rep(0.9999974584, 99), grid = c(1e5, 1e6), prob = c(3, 1)),
    list(comp = rep(0.9999966667, 99), grid = c(2.5e5, 3e5, 3.5e5), prob = c(1, 2, 1))
  )
  n <- 2000
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    K <- length(cs$comp) + 1
    logWeight <- (K - 1) * log(cs$grid) + (cs$grid - 1) * refSum(log(cs$comp)) +
      log(cs$prob)
    expect_true(all(logWeight > log(.Machine$double.xmax)), info = paste("case", i))
    posterior <- exp(logWeight - max(logWeight))
    posterior <- posterior / sum(posterior)
    set.seed(30 + i)
    draws <- replicate(n, toolkit("updateAlpha", cs$comp, cs$grid, cs$prob))
    freq <- vapply(cs$grid, function(g) mean(draws == g), 0)
    expect_true(all(draws %in% cs$grid), info = paste("case", i))
    expect_true(all(abs(freq - posterior) <= 4 * sqrt(posterior * (1 - posterior) / n)),
                label = paste("case", i, "frequencies", paste(freq, collapse = " "),
                              "against", paste(signif(posterior, 3), collapse = " ")))
  }
})

test_that("split-merge's selections of units are R's on any number of threads", {
  # Pieces of 4,096 units counted, then filled, on the threads: ends of
  # pieces, a target in the last piece only, none at all, and sizes below,
  # at and past one piece.
  set.seed(12)
  cases <- list(
    list(name = "three components, 10,000 units", n = 10000L, K = 3L, r = 2500L),
    list(name = "one piece exactly", n = 4096L, K = 4L, r = 0L),
    list(name = "a piece and one", n = 4097L, K = 2L, r = 2048L))
  toolkit("parallelLoops", 1L)
  on.exit(toolkit("parallelLoops", 0L))
  for (cs in cases) {
    lab <- sample.int(cs$K, cs$n, replace = TRUE)
    # A piece's first and last unit in the selection, and i and j inside it.
    lab[c(1, 4096, cs$n)] <- 1L
    i <- min(cs$n, 4096L); j <- 2L
    for (threads in c(1L, 2L, 4L)) {
      got <- as.vector(toolkit("selectUnits", as.numeric(lab), c(2, 1, 2, i, j),
                               as.numeric(c(threads, cs$r))))
      info <- paste(cs$name, threads, "threads")
      expect_identical(got[1], as.numeric(which(lab == 2L)[cs$r + 1]), info = info)
      want <- setdiff(which(lab == 1L | lab == 2L), c(i, j))
      expect_identical(got[-1], as.numeric(want), info = info)
    }
    # None with the label: one past the last unit.
    got <- toolkit("selectUnits", as.numeric(lab), as.numeric(c(cs$K + 1, 1, 2, i, j)), c(4, 0))
    expect_identical(got[1], cs$n + 1, info = cs$name)
  }
})
