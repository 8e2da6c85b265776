# The moves beyond the blocked sweep on a schedule by iteration number: what the schedule runs, and that it keeps every run reproducible.

# 40 units of 4 rows, a random intercept and slope and a between-unit
# covariate s (in the units' spans, so that the shift runs too).
schedData <- local({
  set.seed(31)
  n <- 40
  g <- rep(seq_len(n), each = 4)
  x <- rnorm(4 * n)
  s <- rnorm(n)[g]
  b0 <- c(-1.5, 1.5)[1 + (seq_len(n) %% 2)] + rnorm(n, sd = 0.3)
  data.frame(y = 1 + 0.5 * s + b0[g] + (0.3 + rnorm(n, sd = 0.2)[g]) * x + rnorm(4 * n, sd = 0.5),
             x = x, s = s, g = factor(g))
})
schedFit <- function(iter = 2, ...) {
  korvelin(y ~ x + s + (x | g), data = schedData, components = 5, iter = iter,
           burnin = 1, chains = 1, seed = 4, progress = FALSE, ...)
}
schedDefault <- schedFit()
schedBlocked <- schedFit(sampler = "blocked")
schedArgs <- local({
  a <- schedDefault$args
  a$burnin <- 10L
  a$nKeep <- 50L
  a
})
schedRun <- function(options, seed = 11) {
  set.seed(seed)
  do.call(.Call, c(list("R_korvelinRun"), unname(schedArgs), list(options),
                   list(PACKAGE = "korvelin")))
}
withSchedule <- function(moves, scale, options = schedDefault$options) {
  options$movesEvery <- as.integer(moves)
  options$scaleEvery <- as.integer(scale)
  options
}

test_that("korvelin() schedules the moves by the number of units, and the blocked sampler has none", {
  expect_identical(schedDefault$options[c("movesEvery", "scaleEvery")],
                   list(movesEvery = 16L, scaleEvery = 2L))
  expect_null(schedBlocked$options$movesEvery)
  expect_true(length(schedDefault$options$shiftColumns) > 0)
  rule <- get(".moves_every", asNamespace("korvelin"))
  # units, movesEvery, scaleEvery
  cases <- rbind(c(10, 1, 1), c(31, 1, 1), c(32, 16, 2), c(60, 16, 2), c(64, 16, 2),
                 c(100, 10, 1), c(200, 5, 1), c(1000, 1, 1), c(1024, 1, 1), c(200000, 1, 1))
  normal <- list(family = gaussian())
  for (i in seq_len(nrow(cases))) {
    got <- rule(list(nUnits = cases[i, 1], effectDim = 2L), "split-merge", normal)
    expect_identical(got, list(movesEvery = as.integer(cases[i, 2]), scaleEvery = as.integer(cases[i, 3])),
                     label = paste(cases[i, 1], "units"))
  }
  expect_identical(rule(list(nUnits = 60, effectDim = 2L), "blocked", normal), list())
  expect_identical(rule(list(nUnits = 60, effectDim = 0L), "moves", normal), list())
  # The other families' sweeps cost more than the moves: every move, every iteration.
  for (family in list(binomial(), binomial("probit"), poisson(), negbinomial()))
    expect_identical(rule(list(nUnits = 60, effectDim = 2L), "split-merge", list(family = family)),
                     list(movesEvery = 1L, scaleEvery = 1L), label = family$family)
})

test_that("a schedule of every iteration is the unscheduled run, one past the run's end a run without those moves", {
  plain <- schedDefault$options[setdiff(names(schedDefault$options), c("movesEvery", "scaleEvery"))]
  never <- 1e6
  blocked <- schedRun(schedBlocked$options)
  unscheduled <- schedRun(plain)
  # Each case: the schedule and the run it must equal.
  same <- list(
    list(moves = 1, scale = 1, want = unscheduled, what = "every iteration"),
    list(moves = never, scale = never, want = blocked, what = "never: the blocked sampler"),
    list(moves = 1, scale = never, want = schedRun(c(plain[names(plain) != "scaleEffects"])),
         what = "the scales never: the moves without them"),
    list(moves = never, scale = 1, want = schedRun(c(schedBlocked$options, list(scaleEffects = TRUE))),
         what = "only the scales: the blocked sampler with the scales"))
  for (cs in same) {
    expect_identical(schedRun(withSchedule(cs$moves, cs$scale)), cs$want, label = cs$what)
  }
  # A schedule in between draws neither, and it starts with the moves off:
  # the first iterations of every third and of never agree.
  third <- schedRun(withSchedule(3, 2))
  expect_false(identical(third, unscheduled))
  expect_false(identical(third, blocked))
  expect_false(identical(third, schedRun(withSchedule(3, 1))))
  expect_false(identical(third, schedRun(withSchedule(4, 2))))
  twoFirst <- schedArgs
  twoFirst$burnin <- 0L
  twoFirst$nKeep <- 2L
  run2 <- function(options) {
    set.seed(11)
    do.call(.Call, c(list("R_korvelinRun"), unname(twoFirst), list(options), list(PACKAGE = "korvelin")))
  }
  expect_identical(run2(withSchedule(3, 3)), run2(withSchedule(never, never)))
  expect_false(identical(run2(withSchedule(2, 2)), run2(withSchedule(never, never))))
})

test_that("a scheduled run draws alike for every thread count and differs with the seed", {
  opts <- withSchedule(3, 2)
  one <- schedRun(c(opts[names(opts) != "threads"], list(threads = 1L)))
  for (t in c(2L, 4L)) {
    expect_identical(schedRun(c(opts[names(opts) != "threads"], list(threads = t))), one,
                     label = paste(t, "threads"))
  }
  expect_identical(schedRun(opts), schedRun(opts))
  expect_false(identical(schedRun(opts, seed = 12), schedRun(opts)))
})

test_that("a scheduled fit continued from iterations off the schedule is the longer run", {
  op <- options(korvelin.moves_every = c(3L, 2L))
  on.exit(options(op))
  fit <- function(iter) {
    korvelin(y ~ x + s + (x | g), data = schedData, components = 5, iter = iter, burnin = 10,
             chains = 2, seed = 9, progress = FALSE)
  }
  want <- fit(70)
  expect_identical(want$options[c("movesEvery", "scaleEvery")], list(movesEvery = 3L, scaleEvery = 2L))
  # Splits at iterations of every phase of the moves' and the scales' schedules.
  for (steps in list(c(31, 39), c(20, 25, 25), c(43, 1, 26))) {
    got <- fit(steps[1])
    # The continuation keeps the fit's own schedule, whatever the option says now.
    options(korvelin.moves_every = 5L)
    for (b in steps[-1]) got <- korvelin_continue(got, iter = b)
    options(korvelin.moves_every = c(3L, 2L))
    label <- paste(steps, collapse = "+")
    expect_equal(got$draws, want$draws, tolerance = 1e-10, label = label)
    expect_identical(got$labels, want$labels, label = label)
    expect_identical(got$options, want$options, label = label)
  }
})

test_that("the schedule's run options are checked", {
  bad <- list(0L, -2L, NA_integer_, 2.5, c(2L, 3L), "3", TRUE)
  for (name in c("movesEvery", "scaleEvery")) {
    for (v in bad) {
      opts <- schedDefault$options
      opts[[name]] <- v
      expect_error(schedRun(opts), sprintf("run option '%s' must be one positive integer", name),
                   fixed = TRUE, label = paste(name, deparse(v)))
    }
  }
})
