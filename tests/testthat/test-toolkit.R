# Conversions, vector utilities, the discrete draw and the normal draws.

test_that("conversions keep R's element order in both directions", {
  m <- matrix(as.double(1:6), 3, 2)
  expect_identical(toolkit("getMatrix", m), m)
  # A newmat matrix with rows (1, 2, 3) and (4, 5, 6) comes back column-major.
  out <- toolkit("rowMajor", as.double(1:6), c(2L, 3L))
  expect_identical(as.vector(out), c(1, 4, 2, 5, 3, 6))
  expect_identical(dim(toolkit("rowMajor", double(0), c(0L, 4L))), c(0L, 4L))
  expect_identical(dim(toolkit("vec2col", double(0))), c(0L, 1L))
  expect_error(toolkit("vec2col", matrix(1, 1, 3)),
               "Argument of vec2col is a matrix\n", fixed = TRUE)
  expect_error(toolkit("getMatrix", 1:6), "not a double matrix")
})

test_that("vector utilities follow their definitions on edge cases", {
  expect_identical(as.vector(toolkit("seq", 1L, 4L)), c(1, 2, 3, 4))
  expect_identical(as.vector(toolkit("seq", 3L, 3L)), 3)
  expect_identical(length(toolkit("seq", 5L, 4L)), 0L)
  expect_error(toolkit("seq", 5L, 2L), "end lies before the start")
  prods <- list(list(double(0), 1), list(c(2, 0.5, 3), 3), list(c(2, 0, Inf), NaN))
  for (p in prods) expect_identical(as.vector(toolkit("prod", p[[1]])), p[[2]])
  expect_equal(as.vector(toolkit("logVector", c(1, exp(1), 0))), c(0, 1, -Inf))
  expect_identical(as.vector(toolkit("expVector", c(0, 1000))), c(1, Inf))
  levels <- list(list(double(0), 1), list(3, 1), list(c(2, 1, 2, 3, 1), 3),
                 list(c(1, NaN, NaN), 3), list(c(0, -0, 2, 2.0000001), 3))
  for (l in levels) expect_identical(as.vector(toolkit("nlevels", l[[1]])), l[[2]])
})

test_that("clusterspecific gathers the matching columns in order", {
  M <- matrix(as.double(1:6), 2, 3)
  expect_identical(toolkit("clusterspecific", M, c(2, 1, 2), 2L), M[, c(1, 3)])
  expect_identical(dim(toolkit("clusterspecific", M, c(2.5, 1, 1), 2L)), c(2L, 0L))
  expect_identical(toolkit("clusterspecific", M, c(1, 1, 3, 9), 3L), M[, 3, drop = FALSE])
  expect_error(toolkit("clusterspecific", M, c(1, 2), 1L), "fewer labels")
})

test_that("sample takes one uniform and returns stored grid values", {
  # Weights whose sum overflows, or is subnormal with an infinite reciprocal,
  # keep their proportions; in front of 1e-320 a zero weight is never drawn.
  cases <- list(
    list(grid = 7.5, prob = 0),
    list(grid = c(0.5, 1, 2), prob = c(0, 1, 3)),
    list(grid = c(0.5, 1, 2), prob = c(0, 0, 0)),
    list(grid = c(3, 4), prob = c(1e-320, 0)),
    list(grid = c(3, 4), prob = c(0, 1e-320)),
    list(grid = c(3, 4, 5), prob = c(1e-320, 0, 3e-320)),
    list(grid = c(3, 4), prob = c(1e308, 1e308)),
    list(grid = c(3, 4, 5), prob = c(1e308, 0, .Machine$double.xmax))
  )
  for (cs in cases) {
    info <- paste(cs$prob, collapse = " ")
    draws <- numeric(0)
    for (seed in 1:40) {
      set.seed(seed)
      got <- toolkit("sample", cs$grid, cs$prob)
      after <- .Random.seed
      set.seed(seed)
      u <- runif(1)
      expect_identical(.Random.seed, after, info = info)
      p <- cs$prob / max(cs$prob)
      p <- p / sum(p)
      j <- if (any(is.nan(p))) 1 else min(which(cumsum(p) >= u), length(p))
      expect_identical(as.vector(got), cs$grid[j], info = info)
      draws <- c(draws, got)
    }
    drawable <- if (any(cs$prob > 0)) cs$grid[cs$prob > 0] else cs$grid[1]
    expect_setequal(draws, drawable)
  }
  # Cancelling weights leave the running sum at 0.24 instead of 1: a larger
  # u takes the last value instead of reading past the end of the grid.
  prob <- c(-1e17, 1e17 + 16, 5)
  for (seed in 1:20) {
    set.seed(seed); got <- toolkit("sample", c(3, 4, 5), prob)
    set.seed(seed); expect_identical(as.vector(got), refSample(c(3, 4, 5), prob))
  }
  # A zero weight in front of positive ones is never chosen.
  set.seed(3)
  draws <- replicate(200, toolkit("sample", c(1, 2, 3), c(0, 1, 1)))
  expect_false(any(draws == 1))
  # Scaling every weight leaves the draw unchanged.
  set.seed(5); a <- toolkit("sample", c(1, 2, 3), c(1, 2, 3))
  set.seed(5); b <- toolkit("sample", c(1, 2, 3), c(1, 2, 3) * 1e-5)
  expect_identical(a, b)
  # The length message is Latin-1 text, compared byte for byte.
  set.seed(1)
  before <- .Random.seed
  msg <- tryCatch(toolkit("sample", c(1, 2), 1), error = conditionMessage)
  expected <- c(charToRaw("Gridvektor und Wahrscheinlichkeitsvektor haben nicht dieselbe L"),
                as.raw(0xe4), charToRaw("nge!\n"))
  expect_identical(charToRaw(msg), expected)
  expect_identical(.Random.seed, before)
})

test_that("rmvnorm reproduces sequential conditioning from the same stream", {
  set.seed(42)
  covs <- c(lapply(1:8, randomSpd),
            list(diag(c(1, 4, 9)), randomSpd(20)))
  for (S in covs) {
    p <- nrow(S)
    mu <- matrix(rnorm(p), p, 1)
    seed <- sample.int(1e6, 1)
    set.seed(seed); got <- toolkit("rmvnorm", mu, S); after <- .Random.seed
    set.seed(seed); ref <- refRmvnorm(mu, S)
    expect_equal(as.vector(got), as.vector(ref), tolerance = 1e-10)
    expect_identical(.Random.seed, after)
  }
  # Only column 1 of the mean and the leading block of the covariance count.
  S <- randomSpd(5)
  mu <- matrix(rnorm(3 * 2), 3, 2)
  set.seed(9); got <- toolkit("rmvnorm", mu, S)
  set.seed(9); ref <- refRmvnorm(mu[, 1, drop = FALSE], S[1:3, 1:3])
  expect_equal(as.vector(got), as.vector(ref), tolerance = 1e-10)
  expect_length(got, 3)
})

test_that("rmvnorm matches the literal draw on degenerate covariances", {
  notPd <- matrix(c(1, 2, 2, 1), 2, 2)         # a negative conditional variance
  asym <- matrix(c(2, 0.3, 0.1, 0.9, 2, 0.2, 0.4, 0.5, 3), 3, 3)
  zeroVar <- diag(c(0, 1, 2))                  # a zero pivot draws nothing there
  for (S in list(notPd, asym, zeroVar)) {
    mu <- matrix(c(0.5, -1, 2)[seq_len(nrow(S))], nrow(S), 1)
    set.seed(4); got <- suppressWarnings(toolkit("rmvnorm", mu, S)); after <- .Random.seed
    set.seed(4); ref <- suppressWarnings(refRmvnorm(mu, S))
    expect_equal(as.vector(got), as.vector(ref), tolerance = 1e-10)
    expect_identical(.Random.seed, after)
  }
  set.seed(4)
  got <- suppressWarnings(toolkit("rmvnorm", matrix(0, 2, 1), notPd))
  expect_true(is.nan(got[1]) && !is.nan(got[2]))
})

test_that("the precision-based draw equals rmvnorm of the inverse", {
  # 1 to 3: the units' unrolled systems; 4 and up the general loops.
  set.seed(8)
  for (p in c(1, 2, 3, 4, 5, 12)) {
    P <- randomSpd(p)
    b <- rnorm(p)
    set.seed(p); got <- toolkit("precisionDraw", P, b)
    set.seed(p); ref <- refRmvnorm(matrix(solve(P, b)), solve(P))
    expect_equal(as.vector(got), as.vector(ref), tolerance = 1e-9)
  }
  expect_error(toolkit("precisionDraw", matrix(c(1, 2, 2, 1), 2), c(0, 0)),
               "not positive definite")
})

test_that("inversion normals from their arguments are norm_rand()'s, bit for bit and stream for stream", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind(normal.kind = "Inversion")
  set.seed(9)
  for (p in c(1, 3, 6)) {
    P <- randomSpd(p)
    b <- rnorm(p)
    set.seed(p); plain <- toolkit("precisionDraw", P, b); after <- runif(1)
    # Any number of the last coordinates' deviates from arguments drawn first.
    for (stored in 0:p) {
      set.seed(p)
      got <- toolkit("inversionDraw", P, b, as.integer(stored))
      expect_identical(got, plain, info = sprintf("p %d, %d stored", p, stored))
      expect_identical(runif(1), after, info = sprintf("p %d, %d stored", p, stored))
    }
  }
  # The stream use is known beforehand unless a mean or the factor's bound
  # on the deviates' effect is out of range.
  P <- randomSpd(3)
  cases <- list(list(P = P, b = c(1, -2, 0.5), want = 1),
                list(P = P, b = c(1, NaN, 0.5), want = 0),
                list(P = P, b = c(1, -2, Inf), want = 0),
                list(P = P, b = c(1e305, 0, 0), want = 0),
                list(P = diag(c(1, 1e-290, 1)), b = c(0, 1e-140, 0), want = 1),
                list(P = diag(c(1, 1e-290, 1)), b = c(0, 1e12, 0), want = 0))
  for (i in seq_along(cases))
    expect_equal(drop(toolkit("drawsEvery", cases[[i]]$P, cases[[i]]$b)), cases[[i]]$want,
                 info = paste("case", i))
})

test_that("every step's scratch holds what the step writes into it", {
  # What the steps index: the blocks solve p x p systems for p fixed,
  # penalized or q effect coefficients in prec, rhs, mean and draw; the
  # allocation keeps a unit's q effects in draw and K x q locations in locT;
  # the locations sum K x q members' effects.
  need <- function(N, q, K, pF, pP, G) {
    p <- max(pF, pP, q)
    c(resid = N, prec = p * p, rhs = p, mean = p, draw = p, effectPrec = q, logWeights = K,
      locT = K * q, logProb = K, sums = K * q, invVar2 = q, gridScratch = G)
  }
  cases <- rbind(c(N = 20, q = 4, K = 3, pF = 1, pP = 0, G = 2),
                 c(N = 9, q = 1, K = 7, pF = 5, pP = 2, G = 1),
                 c(N = 30, q = 3, K = 5, pF = 2, pP = 6, G = 4),
                 c(N = 6, q = 0, K = 1, pF = 2, pP = 0, G = 1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    got <- drop(toolkit("scratchSizes", as.double(cs)))
    want <- do.call(need, as.list(cs))
    expect_true(all(got >= want), label = paste(names(want)[got < want], collapse = ", "))
  }
})

test_that("blocked products and factors equal the plain loops exactly, on any number of threads", {
  # The plain loops: X'r adds the rows in order for each coefficient, X b
  # the coefficients in order for each row; Reduce keeps that order.
  plainProject <- function(X, r) vapply(seq_len(ncol(X)), function(k) Reduce(`+`, X[, k] * r, 0), 0)
  plainFit <- function(X, b) Reduce(`+`, lapply(seq_len(ncol(X)), function(k) X[, k] * b[k]), rep(0, nrow(X)))
  # Sizes around the blocks of four coefficients and the 2,048-row slices;
  # the last ones are large enough to run on several threads.
  sizes <- rbind(c(1, 1), c(3, 2), c(5, 4), c(7, 5), c(2047, 3), c(2049, 7),
                 c(8197, 9), c(12000, 6))
  set.seed(31)
  for (i in seq_len(nrow(sizes))) {
    N <- sizes[i, 1]; p <- sizes[i, 2]
    X <- matrix(rnorm(N * p), N, p)
    r <- rnorm(N) * 10^runif(N, -3, 3)
    b <- rnorm(p)
    for (t in c(1L, 2L, 4L)) {
      info <- sprintf("N %d, p %d, %d threads", N, p, t)
      expect_identical(as.vector(toolkit("project", X, r, t)), plainProject(X, r), info = info)
      expect_identical(as.vector(toolkit("fit", X, b, t)), plainFit(X, b), info = info)
    }
  }
  # The factor's entries in the order of the textbook algorithm.
  plainCholesky <- function(A) {
    p <- nrow(A); L <- matrix(0, p, p)
    for (j in seq_len(p)) {
      d <- A[j, j]
      for (k in seq_len(j - 1)) d <- d - L[j, k] * L[j, k]
      L[j, j] <- sqrt(d)
      for (i in seq_len(p - j) + j) {
        s <- A[i, j]
        for (k in seq_len(j - 1)) s <- s - L[i, k] * L[j, k]
        L[i, j] <- s / L[j, j]
      }
    }
    L
  }
  for (p in c(1, 2, 4, 5, 6, 9, 13)) {
    A <- randomSpd(p)
    expect_identical(toolkit("cholesky", A), plainCholesky(A), info = paste("p", p))
  }
  expect_error(toolkit("cholesky", matrix(c(1, 2, 2, 1), 2)), "not positive definite")
})
