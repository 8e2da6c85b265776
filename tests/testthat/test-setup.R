# The set-up's compiled pieces against the R code they stand in for: sums and fits by unit, small inverses, column checks, least squares, and the frame and factor kept whole.

k <- asNamespace("korvelin")

# The R code the compiled pieces replace, as it was written.
ref <- list(
  cross = function(Z, g, n) {
    q <- ncol(Z)
    cross <- array(0, c(n, q, q))
    for (l in seq_len(q)) for (m in l:q) {
      v <- k$.unit_sums(Z[, l] * Z[, m], g, n)[, 1]
      cross[, l, m] <- v
      cross[, m, l] <- v
    }
    cross
  },
  apply = function(A, zr) {
    n <- nrow(zr); q <- ncol(zr)
    b <- matrix(0, n, q)
    for (l in seq_len(q)) b[, l] <- rowSums(matrix(A[, l, ], n, q) * zr)
    b
  },
  within = function(M, Z, A, g, n) {
    q <- ncol(Z)
    M <- as.matrix(M)
    zr <- lapply(seq_len(q), function(m) k$.unit_sums(Z[, m] * M, g, n))
    for (l in seq_len(q)) {
      b <- Reduce(`+`, lapply(seq_len(q), function(m) A[, l, m] * zr[[m]]))
      M <- M - Z[, l] * b[g, , drop = FALSE]
    }
    M
  },
  small = k$.small_inverses_r,
  units = k$.unit_inverses_r,
  constant = function(M) apply(M, 2, function(v) all(v == v[1]) && v[1] != 0),
  match = function(A, B) {
    vapply(seq_len(ncol(A)), function(j) {
      for (r in seq_len(ncol(B))) {
        if (isTRUE(all(abs(A[, j] - B[, r]) <= 1e-10 * pmax(1, abs(A[, j]))))) return(r)
      }
      NA_integer_
    }, 1L)
  },
  within1 = function(v, g, sizes) {
    m <- k$.unit_sums(v, g, length(sizes))[, 1L] / sizes
    all(abs(v - m[g]) <= 1e-10 * max(1, abs(v)))
  })

# Units of 1 to 9 rows in scattered order, one unit of a single row, a unit
# whose slope column is constant, and columns of very different sizes, so
# that the sums' rounding shows; q is 1, 2 or 3.
unitCase <- function(q, n = 60, single = FALSE, seed = 1) {
  set.seed(seed)
  sizes <- if (single) 7L else c(1L, sample(1:9, n - 1, replace = TRUE))
  n <- length(sizes)
  g <- sample(rep(seq_len(n), sizes))
  N <- length(g)
  Z <- cbind(1, matrix(rnorm(N * (q - 1), sd = 10^runif(N * (q - 1), -3, 3)), N))[, seq_len(q), drop = FALSE]
  if (q > 1 && !single) Z[g == 2L, 2] <- 0.5
  list(Z = Z, g = g, n = n, sizes = sizes, N = N,
       x = rnorm(N) * 10^runif(N, -4, 4), b = matrix(rnorm(n * q), n, q))
}
unitCases <- list(q1 = unitCase(1), q2 = unitCase(2), q3 = unitCase(3, n = 300),
                  single = unitCase(2, single = TRUE))

test_that("sums, fits and residuals by unit are the R code's to the bit", {
  for (nm in names(unitCases)) {
    u <- unitCases[[nm]]
    cross <- k$.unit_cross(u$Z, u$g, u$n)
    expect_identical(cross, ref$cross(u$Z, u$g, u$n), label = nm)
    expect_identical(k$.unit_products(u$Z, u$x, u$g, u$n), k$.unit_sums(u$Z * u$x, u$g, u$n), label = nm)
    expect_identical(k$.unit_fit(u$Z, u$b, u$g), rowSums(u$Z * u$b[u$g, , drop = FALSE]), label = nm)
    A <- array(rnorm(u$n * ncol(u$Z)^2), c(u$n, ncol(u$Z), ncol(u$Z)))
    zr <- k$.unit_products(u$Z, u$x, u$g, u$n)
    expect_identical(k$.unit_apply(A, zr), ref$apply(A, zr), label = nm)
    # The calibration's within-unit residuals of two columns at once.
    inv <- k$.unit_inverses(u$Z, u$g, u$n)
    M <- cbind(u$x, rnorm(u$N))
    zc <- lapply(1:2, function(c) k$.unit_products(u$Z, M[, c], u$g, u$n))
    b <- lapply(seq_len(ncol(u$Z)), function(l) {
      Reduce(`+`, lapply(seq_len(ncol(u$Z)), function(m) {
        inv$A[, l, m] * matrix(vapply(zc, function(s) s[, m], numeric(u$n)), u$n, 2)
      }))
    })
    res <- .Call("R_korvelinUnitResidual", M, u$Z, b, u$g, PACKAGE = "korvelin")
    expect_identical(res, ref$within(M, u$Z, inv$A, u$g, u$n), label = nm)
    # The sampler's design: rows reordered, columns centred and scaled.
    o <- order(u$g)
    a <- rnorm(ncol(u$Z)); s <- runif(ncol(u$Z), 0.5, 2)
    cs <- .Call("R_korvelinCentreScale", u$Z, o, seq_len(ncol(u$Z)), a, s, PACKAGE = "korvelin")
    expect_identical(cs, sweep(sweep(u$Z[o, , drop = FALSE], 2, a), 2, s, "/"), label = nm)
  }
  # A unit number outside 1..n is refused, not read past the end.
  u <- unitCases$q2
  expect_error(k$.unit_cross(u$Z, replace(u$g, 3, u$n + 1L), u$n), "out of 1 to n")
  expect_error(k$.unit_fit(u$Z, u$b, replace(u$g, 1, 0L)), "out of 1 to n")
})

test_that("the inverses of one and two effects are the vectorised R code's", {
  set.seed(2)
  full <- function(n) { a <- rexp(n) * 10; d <- rexp(n); b <- sqrt(a * d) * runif(n, -0.9, 0.9); list(a, b, d) }
  asCross <- function(a, b, d) array(c(a, b, b, d), c(length(a), 2, 2))
  f <- full(200)
  cases <- list(
    full = asCross(f[[1]], f[[2]], f[[3]]),
    # a unit of one row: rank one; a unit of zeros: rank none; a tiny one
    deficient = asCross(c(4, 0, 1e-12, 2), c(2, 0, 0, 1e-300), c(1, 0, 1e-12, 5)),
    one = array(c(rexp(20), 0, -1e-9), c(22, 1, 1)))
  for (nm in names(cases)) {
    got <- k$.small_inverses(cases[[nm]])
    want <- ref$small(cases[[nm]])
    # identical() itself: a diff of two 3-way arrays does not print.
    for (part in c("A", "ok", "rank")) expect_true(identical(got[[part]], want[[part]]), label = paste(nm, part))
  }
  expect_identical(k$.small_inverses(cases$deficient)$rank, c(1L, 0L, 2L, 2L))
  # Non-finite cross-products take the R code itself.
  inf <- asCross(c(Inf, 1), c(0, 0), c(1, NaN))
  expect_identical(k$.small_inverses(inf), ref$small(inf))
})

test_that("the inverses of three or more effects are eigen()'s and solve()'s unit by unit", {
  u <- unitCases$q3
  set.seed(3)
  # q 4: full units, one of rank 2 (two equal columns), one of zeros.
  Z4 <- matrix(rnorm(400 * 4), 400)
  g4 <- rep(1:50, each = 8)
  Z4[g4 == 3L, 4] <- Z4[g4 == 3L, 3]
  Z4[g4 == 5L, ] <- 0
  for (case in list(list(Z = u$Z, g = u$g, n = u$n), list(Z = Z4, g = g4, n = 50L))) {
    cross <- k$.unit_cross(case$Z, case$g, case$n)
    got <- k$.unit_inverses(case$Z, case$g, case$n)
    want <- ref$units(cross)
    for (part in c("A", "ok", "rank")) expect_true(identical(got[[part]], want[[part]]), label = part)
    expect_true(identical(got$cross, cross))
    # The start's inverses: solve() alone.
    P <- cross + array(rep(diag(ncol(case$Z)), each = case$n), dim(cross))
    loop <- P
    for (i in seq_len(case$n)) loop[i, , ] <- solve(matrix(P[i, , ], dim(P)[2]))
    expect_true(identical(k$.invert_units(P), loop))
  }
  # Unit 1 has one row, unit 2 a constant slope: both short of full rank.
  expect_identical(k$.unit_inverses(u$Z, u$g, u$n)$rank[1:2], c(1L, 2L))
  r4 <- k$.unit_inverses(Z4, g4, 50L)
  expect_identical(r4$rank[c(1, 3, 5)], c(4L, 3L, 0L))
  # Non-finite cross-products take the R code, which says what is wrong.
  bad <- array(diag(3), c(1, 3, 3)); bad[1, 2, 2] <- NaN
  expect_error(k$.unit_inverses_r(bad), "infinite or missing")
  expect_error(.Call("R_korvelinUnitInverses", bad, TRUE, PACKAGE = "korvelin"), "finite")
})

test_that("column checks give what apply() and the comparisons gave, NA included", {
  cols <- cbind(const = 2, zero = 0, varies = c(2, 2, 3, 2), naFirst = c(NA, 1, 1, 1),
                naLater = c(1, NA, 1, 1), naUnequal = c(1, NA, 2, 1), nan = c(NaN, NaN, NaN, NaN),
                inf = Inf)
  expect_identical(k$.constant_columns(cols), ref$constant(cols))
  expect_identical(k$.constant_columns(unname(cols)), ref$constant(unname(cols)))
  expect_identical(unname(k$.constant_columns(cols)), c(TRUE, FALSE, FALSE, NA, NA, FALSE, NA, TRUE))
  expect_identical(k$.constant_columns(cols[1, , drop = FALSE]), ref$constant(cols[1, , drop = FALSE]))
  expect_identical(k$.constant_columns(matrix(1L, 3, 1)), ref$constant(matrix(1L, 3, 1)))

  set.seed(3)
  x <- rnorm(50)
  # Equal within the tolerance relative to large values, off by more, NA.
  A <- cbind(x * (1 + 1e-12), 1e6 * x * (1 + 1e-12), x + 1e-6, replace(x, 4, NA), 1, x)
  B <- cbind(1, x, rep(c(Inf, 1), 25), 1e6 * x)
  expect_identical(k$.match_columns(A, B), ref$match(A, B))
  expect_identical(k$.match_columns(A, B), c(2L, 4L, NA, NA, 1L, 2L))
  expect_identical(k$.match_columns(A, B[, 0, drop = FALSE]), rep(NA_integer_, 6))
  infs <- cbind(c(Inf, 1), c(-Inf, 1))
  expect_identical(k$.match_columns(infs, infs), ref$match(infs, infs))

  # A column constant within each unit (one-row units among them), a
  # varying one, a single unit, a NaN.
  u <- unitCases$q2
  byUnit <- rnorm(u$n)[u$g]
  within <- function(v, g, sizes) .Call("R_korvelinConstantWithin", v, g, sizes, PACKAGE = "korvelin")
  for (v in list(byUnit, byUnit + 1e-12, u$x, replace(byUnit, 5, NaN))) {
    expect_identical(within(v, u$g, u$sizes), ref$within1(v, u$g, u$sizes))
  }
  expect_true(within(byUnit, u$g, u$sizes))
  expect_false(within(u$x, u$g, u$sizes))
  one <- rep(1L, 6)
  expect_identical(within(c(1, 1, 1, 1, 1, 1 + 1e-9), one, 6L), ref$within1(c(1, 1, 1, 1, 1, 1 + 1e-9), one, 6L))
})

test_that("the response's few values and the least squares are unique()'s and qr()'s", {
  few <- function(y) .Call("R_korvelinFewValues", y, 11L, PACKAGE = "korvelin")
  for (y in list(c(0, -0, 1, NA, Inf, 1), c(3L, NA, 3L, 5L), c(NaN, -Inf), numeric(0), as.double(1:30),
                 c(2, 2, 2))) {
    expect_identical(few(y), utils::head(unique(y[is.finite(y)]), 11L))
  }

  set.seed(4)
  N <- 40
  x <- rnorm(N)
  y <- rnorm(N) + x
  designs <- list(full = cbind(1, x, x^2), aliased = cbind(1, x, 2 * x, x^2), zeroColumn = cbind(1, 0, x),
                  wide = cbind(1, x, x^2)[1:2, ], oneRow = cbind(1, x)[1, , drop = FALSE])
  for (nm in names(designs)) {
    X <- designs[[nm]]
    yy <- y[seq_len(nrow(X))]
    qx <- qr(X)
    ls <- k$.least_squares(X, yy)
    expect_identical(k$.qr_rank(X), qx$rank, label = nm)
    expect_identical(ls$rank, qx$rank, label = nm)
    expect_identical(ls$pivot, qx$pivot, label = nm)
    expect_identical(ls$resid, as.vector(qr.resid(qx, yy)), label = nm)
    expect_identical(ls$R, unname(qr.R(qx)), label = nm)
    expect_identical(ls$coef, unname(as.vector(qr.coef(qx, yy))), label = nm)
  }
  # Values qr() refuses go to qr(), which stops as it did.
  bad <- replace(designs$full, 3, NA)
  expect_error(k$.qr_rank(bad), "NA/NaN/Inf")
  expect_error(k$.least_squares(bad, y), "NA/NaN/Inf")
})

test_that("the frame and the grouping factor are kept whole only when nothing would change", {
  f <- factor(c("b", "a", "c", "a"))
  cases <- list(
    allUsed = f,
    unused = factor(c("b", "a", "b"), levels = c("a", "b", "z")),
    ordered = factor(c("lo", "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE),
    named = stats::setNames(f, letters[1:4]),
    withContrasts = `contrasts<-`(f, value = contr.sum(3)),
    naLevel = factor(c("x", NA, "y"), exclude = NULL),
    naCode = factor(c("x", NA, "y")))
  for (nm in names(cases)) {
    expect_identical(k$.drop_levels(cases[[nm]]), droplevels(cases[[nm]]), label = nm)
  }

  d <- data.frame(y = c(1, 2, 3, 4), x = c(0.5, 1, 1.5, 2), g = f, s = letters[1:4])
  labelled <- d
  attr(labelled$x, "label") <- "a label"
  rownames(labelled) <- paste0("r", 1:4)
  form <- y ~ x + g
  for (data in list(d, labelled, d[c(4, 2, 1, 3), ], replace(d, "x", list(c(1, NA, 3, 4))))) {
    for (act in list(stats::na.omit, stats::na.exclude)) {
      expect_identical(k$.model_frame(form, data, act), stats::model.frame(form, data = data, na.action = act))
    }
    # What the kept frame rests on: a plain frame's rows, all taken, are it.
    if (k$.plain_frame(data)) expect_identical(data[seq_len(nrow(data)), , drop = FALSE], data)
  }
  expect_true(k$.plain_frame(d))
  expect_false(k$.plain_frame(labelled))
  expect_false(k$.plain_frame(structure(d, class = c("tbl", "data.frame"))))
})
