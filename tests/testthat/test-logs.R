# The vector-lane logs of the criteria: against R's log and log1p over extreme arguments, and the same bits in two and four lanes.

narrowToo <- function(expr) {
  wide <- force(expr)
  toolkit("narrowLanes", 1L)
  on.exit(toolkit("narrowLanes", 0L))
  list(wide = wide, narrow = eval.parent(substitute(expr)))
}

test_that("the lane log is R's to an ulp or two, with R's values off the positive normals", {
  set.seed(3)
  x <- c(1, 1 + 2^-52, 1 - 2^-53, sqrt(2), sqrt(2) * (1 + 2^-52), 2^(-1022:1023)[c(TRUE, FALSE, FALSE)],
         exp(runif(500, -700, 700)), runif(300, 0.5, 2), .Machine$double.xmin, .Machine$double.xmax,
         5e-324, 2^-1030, 0, -0, -1, -Inf, Inf, NaN, NA)
  r <- narrowToo(as.vector(toolkit("logArray", x)))
  want <- suppressWarnings(log(x))
  expect_identical(r$narrow, r$wide)
  got <- r$wide
  expect_identical(is.na(got), is.na(want))
  ok <- is.finite(want)
  expect_identical(got[!ok & !is.na(want)], want[!ok & !is.na(want)])
  expect_identical(got[which(x == 1)], 0)
  nz <- ok & want != 0
  expect_lt(max(abs(got[nz] / want[nz] - 1)), 2.5 * .Machine$double.eps)
})

test_that("sums of log1p(a x) are R's, by products where the terms are large enough and by logs elsewhere", {
  set.seed(5)
  eps <- .Machine$double.eps
  # gpdfit's exceedances: sorted, from 0 up to a heavy tail's largest.
  ex <- function(n, tail) sort(c(0, (stats::runif(n - 1)^-tail - 1)))
  cases <- list(
    # Lengths about the blocks of four and of sixteen, and the grid's range of a.
    grid = lapply(c(1, 3, 4, 5, 15, 16, 17, 33, 67, 130), function(n) {
      x <- ex(n, 0.8)
      list(x = x, a = c(1000, 20, -0.99) / max(x[n], 1e-3))
    }),
    # Factors past 2^200 or below 2^-200, one of exactly 0 and below 0,
    # a NaN: the logs' handling, -Inf and NaN as log1p gives them.
    extreme = list(list(x = c(1, 2, 1e70, 3, 4), a = c(1, -1e-69)),
                   list(x = c(0.5, 1, 2, 3), a = c(-1 / 3, -1, -0.999 / 3)),
                   list(x = c(1, NaN, 2, 3, 4, 5), a = 0.5),
                   list(x = 2^(0:40), a = c(2^-20, -2^-41))),
    # Every |a x| below 1/16: a sum near 0, to the terms' own precision.
    small = list(list(x = seq(0, 10, length.out = 67), a = c(1e-12, -1e-9, 1e-4, 6e-3)),
                 list(x = seq(0, 1, length.out = 40), a = 0.06))
  )
  for (grp in names(cases)) for (cs in cases[[grp]]) for (a in cs$a) {
    lab <- sprintf("%s, n %d, a %g", grp, length(cs$x), a)
    r <- narrowToo(as.vector(toolkit("log1pScaledSum", cs$x, a)))
    expect_identical(r$narrow, r$wide, label = lab)
    want <- suppressWarnings(sum(log1p(a * cs$x)))
    got <- r$wide
    if (!is.finite(want)) {
      expect_identical(got, want, label = lab)
    } else if (grp == "small") {
      expect_lt(abs(got / want - 1), 8 * eps, label = lab)
    } else {
      expect_lt(abs(got - want), 4 * eps * (length(cs$x) + abs(want)), label = lab)
    }
  }
  expect_identical(as.vector(toolkit("log1pScaledSum", numeric(), 2)), 0)
})
