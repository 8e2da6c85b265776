# Checks of the plain-R reference sampler itself, so that a disagreement with
# the compiled code can be blamed on the right side.

# Upper-triangular U with U U' = S: the factor that sequential conditioning from
# the last coordinate applies to deviates drawn last coordinate first.
upperFactor <- function(S) {
  n <- nrow(S)
  rev <- n:1
  L <- t(chol(S[rev, rev]))
  L[rev, rev]
}

test_that("refRmvnorm draws by conditioning on the trailing coordinates", {
  m2 <- c(1, -2)
  S2 <- matrix(c(2, 0.6, 0.6, 1.5), 2)
  S3 <- matrix(c(2, 0.5, 0.3, 0.5, 1.5, -0.4, 0.3, -0.4, 1), 3)
  closedTwo <- function(m, S) {
    x2 <- rnorm(1, m[2], sqrt(S[2, 2]))
    x1 <- rnorm(1, m[1] + S[1, 2] / S[2, 2] * (x2 - m[2]),
                sqrt(S[1, 1] - S[1, 2]^2 / S[2, 2]))
    c(x1, x2)
  }
  cases <- list(
    list(name = "n = 1", mean = matrix(0.7), cov = matrix(0.3),
         expect = function() rnorm(1, 0.7, sqrt(0.3))),
    list(name = "n = 2", mean = matrix(m2), cov = S2,
         expect = function() closedTwo(m2, S2)),
    list(name = "extra mean columns and a larger cov are ignored",
         mean = cbind(m2, c(50, 50)),
         cov = rbind(cbind(S2, c(9, 9)), c(9, 9, 9)),
         expect = function() closedTwo(m2, S2)),
    list(name = "row part stands in for the column part",
         mean = matrix(m2), cov = matrix(c(2, -5, 0.6, 1.5), 2),
         expect = function() closedTwo(m2, S2)),
    list(name = "diagonal cov, deviates taken last coordinate first",
         mean = matrix(c(1, 2, 3)), cov = diag(c(4, 0.25, 9)),
         expect = function() {
           z <- rnorm(3)
           c(1, 2, 3) + sqrt(c(4, 0.25, 9)) * rev(z)
         }),
    list(name = "n = 3 equals mean + U z", mean = matrix(c(0.5, -1, 2)),
         cov = S3,
         expect = function() {
           z <- rev(rnorm(3))
           drop(c(0.5, -1, 2) + upperFactor(S3) %*% z)
         })
  )
  for (cs in cases) {
    set.seed(11)
    got <- refRmvnorm(cs$mean, cs$cov)
    afterGot <- runif(1)
    set.seed(11)
    want <- cs$expect()
    afterWant <- runif(1)
    expect_equal(got, want, tolerance = 1e-12, info = cs$name)
    # Exactly one normal deviate per coordinate: the streams stay in step.
    expect_identical(afterGot, afterWant, info = cs$name)
  }
})

test_that("refSample picks the first position whose running sum reaches u", {
  cases <- list(
    list(grid = c(5, 6, 7), prob = c(2, 1, 1)),
    list(grid = c(0.5, 1, 2), prob = c(0, 3, 1)),
    list(grid = 9, prob = 0),
    list(grid = c(4, 3), prob = c(0, 0))
  )
  for (cs in cases) {
    for (seed in 1:20) {
      set.seed(seed)
      got <- refSample(cs$grid, cs$prob)
      after <- runif(1)
      set.seed(seed)
      u <- runif(1)
      cum <- cumsum(cs$prob / sum(cs$prob))
      # All-zero weights give NaN running sums and the first grid value.
      j <- if (all(cs$prob == 0)) 1 else which(cum >= u)[1]
      expect_identical(got, cs$grid[j])
      expect_identical(after, runif(1))
    }
  }
  expect_error(refSample(1:3, c(1, 1)), "nicht dieselbe")
})

test_that("the result has the documented width and layout for every block combination", {
  combos <- expand.grid(nFixed = c(0L, 2L), nPenalized = c(0L, 4L),
                        effectDim = c(0L, 2L))
  n <- 3L
  for (r in seq_len(nrow(combos))) {
    cb <- combos[r, ]
    a <- makeCase(nUnits = n, unitSizes = c(5, 4, 6), effectDim = cb$effectDim,
                  nFixed = cb$nFixed, nPenalized = cb$nPenalized,
                  nComponents = 4L, nKeep = 6L, seed = r)
    q <- cb$effectDim
    W <- 1 + 3 * cb$nFixed + (if (cb$nPenalized > 0) cb$nPenalized + 1 else 0) +
      (if (q > 0) 2 * q * n + 3 * q + 2 + n else 0)
    info <- paste(names(cb), cb, collapse = " ")
    set.seed(r)
    d <- refDPM(a)
    expect_identical(dim(d), c(6L, as.integer(W)), info = info)
    expect_true(all(is.finite(d)) && all(d[, 1] > 0), info = info)
    empty <- a
    empty$nKeep <- 0L
    expect_identical(dim(refDPM(empty)), c(0L, as.integer(W)), info = info)
    if (q > 0) {
      start <- 1 + 3 * cb$nFixed + (if (cb$nPenalized > 0) cb$nPenalized + 1 else 0)
      effects <- d[, start + seq_len(q * n), drop = FALSE]
      means <- d[, start + q * n + seq_len(q * n), drop = FALSE]
      nOcc <- d[, W - n - 1]
      labels <- d[, W - n + seq_len(n), drop = FALSE]
      expect_true(all(labels %in% 1:4), info = info)
      expect_identical(nOcc, apply(labels, 1, function(l) as.numeric(length(unique(l)))),
                       info = info)
      for (row in seq_len(nrow(d))) {
        m <- matrix(means[row, ], q, n, byrow = TRUE)
        same <- outer(labels[row, ], labels[row, ], "==")
        for (l in seq_len(q)) {
          expect_true(all(outer(m[l, ], m[l, ], "==")[same]), info = info)
        }
        if (cb$nPenalized > 0) {
          centred <- rowSums(matrix(effects[row, ], q, n, byrow = TRUE))
          expect_lt(max(abs(centred)), 1e-12)
        }
      }
    }
  }
})

test_that("draws are recorded after the burn-in on the thinning grid", {
  a <- makeCase(nUnits = 4L, effectDim = 1L, nFixed = 1L, nPenalized = 3L,
                nComponents = 3L, burnin = 5L, thin = 2L, nKeep = 3L,
                alphaMode = 2L)
  set.seed(21)
  s <- refRunChain(a)
  expect_identical(s$recordedIterations, c(7L, 9L, 11L))
  every <- a
  every$burnin <- 0L
  every$thin <- 1L
  every$nKeep <- 11L
  set.seed(21)
  all11 <- refDPM(every)
  expect_identical(s$draws, all11[c(7, 9, 11), ])
  # Row r's error variance is the one iteration r + 1 starts from.
  set.seed(21)
  s10 <- refRunChain(modifyList(every, list(nKeep = 10L)))
  expect_identical(s10$errorVar, all11[10, 1])
})

test_that("mixture bookkeeping stays consistent through the chain", {
  cases <- list(
    list(K = 4L, alphaMode = 2L, q = 2L),
    list(K = 6L, alphaMode = 3L, q = 1L),
    list(K = 1L, alphaMode = 2L, q = 2L),
    list(K = 1L, alphaMode = 1L, q = 1L)
  )
  for (cs in cases) {
    a <- makeCase(nUnits = 8L, effectDim = cs$q, nComponents = cs$K,
                  alphaMode = cs$alphaMode, nKeep = 30L,
                  clusterCentres = rbind(c(-4, 0), c(4, 0)))
    info <- paste("K", cs$K, "mode", cs$alphaMode)
    set.seed(5)
    s <- refInitState(a)
    for (it in 1:30) {
      refIterate(s)
      expect_equal(sum(s$weights), 1, tolerance = 1e-12, info = info)
      expect_true(all(s$weights >= 0), info = info)
      expect_identical(s$stickFractions[cs$K], 1, info = info)
      expect_identical(s$componentCounts,
                       as.numeric(tabulate(s$labels, nbins = cs$K)), info = info)
    }
    set.seed(5)
    d <- refDPM(a)
    labels <- d[, ncol(d) - a$nUnits + seq_len(a$nUnits)]
    if (cs$K == 1L) {
      expect_true(all(labels == 1), info = info)
      expect_true(all(d[, ncol(d) - a$nUnits - 1] == 1), info = info)
    } else {
      expect_true(all(labels %in% seq_len(cs$K)), info = info)
    }
    if (cs$alphaMode == 3L) {
      expect_true(all(d[, ncol(d) - a$nUnits] %in% a$alphaGrid), info = info)
    }
  }
})
