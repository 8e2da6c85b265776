# The run schedule, the progress line, the result layout and reproducibility.

test_that("the result has the layout's width for every combination of blocks", {
  combos <- expand.grid(nFixed = c(0L, 2L), nPenalized = c(0L, 4L),
                        effectDim = c(0L, 2L))
  for (i in seq_len(nrow(combos))) {
    cb <- combos[i, ]
    a <- makeCase(nUnits = 3L, nFixed = cb$nFixed, nPenalized = cb$nPenalized,
                  effectDim = cb$effectDim, nKeep = 2L)
    n <- if (cb$effectDim > 0) 3 else 0
    W <- 1 + 3 * cb$nFixed + (if (cb$nPenalized > 0) cb$nPenalized + 1 else 0) +
      (if (cb$effectDim > 0) 2 * cb$effectDim * n + 3 * cb$effectDim + 2 + n else 0)
    set.seed(1)
    out <- callDPM(a)
    expect_identical(dim(out), c(2L, as.integer(W)), label = paste(unlist(cb), collapse = "/"))
    expect_null(attributes(out)$dimnames)
  }
  a <- makeCase(nKeep = 0L, burnin = 0L, nFixed = 2L, effectDim = 1L)
  expect_identical(dim(callDPM(a)), c(0L, as.integer(1 + 6 + 2 * 6 + 3 + 2 + 6)))
})

test_that("recorded iterations follow burn-in and thinning", {
  # A fixed-effects-only model: column 1 of row r is 1 / precision of the
  # recorded iteration; running to that iteration alone gives its value.
  schedules <- list(c(burnin = 0, thin = 1, nKeep = 3),
                    c(burnin = 5, thin = 2, nKeep = 3),
                    c(burnin = 10, thin = 3, nKeep = 2))
  for (sc in schedules) {
    a <- makeCase(effectDim = 0L, nFixed = 2L, burnin = as.integer(sc[["burnin"]]),
                  thin = as.integer(sc[["thin"]]), nKeep = as.integer(sc[["nKeep"]]))
    set.seed(2); out <- callDPM(a)
    for (r in seq_len(sc[["nKeep"]])) {
      it <- sc[["burnin"]] + r * sc[["thin"]]
      b <- a; b$burnin <- as.integer(it - 1); b$nKeep <- 1L; b$thin <- 1L
      set.seed(2); one <- callDPM(b)
      expect_identical(out[r, ], one[1, ])
    }
  }
  # Ten iterations of burn-in with nothing kept still use the stream.
  a <- makeCase(effectDim = 0L, burnin = 10L, nKeep = 0L)
  set.seed(3); out <- callDPM(a); after <- .Random.seed
  set.seed(3); expect_false(identical(.Random.seed, after))
  expect_identical(nrow(out), 0L)
  a$burnin <- 0L
  set.seed(3); callDPM(a)
  expect_identical(.Random.seed, {set.seed(3); .Random.seed})
})

test_that("the progress line is printed every printEvery iterations", {
  a <- makeCase(effectDim = 0L, burnin = 5L, thin = 2L, nKeep = 3L)
  lines <- function(every) {
    a$printEvery <- as.integer(every)
    set.seed(1)
    capture.output(invisible(callDPM(a)))
  }
  expect_identical(lines(4), c("Iteration:  4", "Iteration:  8"))
  expect_identical(lines(1), sprintf("Iteration:  %d", 1:11))
  expect_identical(lines(12), character(0))
})

test_that("the same seed gives the same matrix, for both entry points", {
  a <- makeCase(nUnits = 8L, effectDim = 2L, nFixed = 2L, nPenalized = 4L,
                nComponents = 4L, alphaMode = 2L, burnin = 3L, nKeep = 6L)
  for (entry in c("R_DPMmodel", "R_DPMmodelComponents")) {
    set.seed(99); one <- callDPM(a, entry)
    set.seed(99); two <- callDPM(a, entry)
    expect_identical(one, two)
    set.seed(100); three <- callDPM(a, entry)
    expect_false(identical(one, three))
  }
})

test_that("the error-variance-only model keeps every fit as an offset", {
  a <- makeCase(effectDim = 0L, nFixed = 0L, nPenalized = 0L, nKeep = 4L,
                fits = "random")
  set.seed(5)
  out <- callDPM(a)
  resid <- a$response - a$fixedFit - a$penalizedFit - a$centringFit - a$effectFit
  set.seed(5)
  expected <- replicate(4, 1 / rgamma(1, a$nObs * 0.5 + a$errorShape,
                                      scale = 1 / (a$errorRate + 0.5 * sum(resid^2))))
  expect_equal(as.vector(out), expected, tolerance = 1e-12)
})

test_that("the routines are registered with their argument counts and found by name only", {
  dll <- getLoadedDLLs()[["korvelin"]]
  expect_false(dll[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(dll)$.Call
  counts <- c(R_DPMmodel = 42L, R_DPMmodelComponents = 42L, R_DPMmodelJoint = 43L,
              R_korvelinRun = 43L, R_korvelinCrossSums = 6L, R_korvelinColumnQuantiles = 7L,
              R_korvelinEffectSums = 8L, R_korvelinLabelColumns = 3L, R_korvelinDrawMeans = 9L,
              R_korvelinToolkit = 4L)
  expect_identical(vapply(routines[names(counts)], `[[`, 1L, "numParameters"), counts)
  # R refuses a call of the wrong length before it reaches the routine,
  # which would read past its arguments.
  for (name in names(routines)) {
    n <- routines[[name]]$numParameters
    for (m in unique(c(0L, n - 1L, n + 1L))) {
      expect_error(do.call(.Call, c(list(name), rep(list(NULL), m), list(PACKAGE = "korvelin"))),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d for '%s'", m, n, name),
                   label = sprintf("%s with %d arguments", name, m))
    }
  }
  # By name, as the sampler's callers write it, and by the registered symbol
  # alike: the same routine and the same draws.
  a <- makeCase(nUnits = 4L, nKeep = 3L)
  for (entry in c("R_DPMmodel", "R_DPMmodelComponents")) {
    set.seed(3); byName <- do.call(.Call, c(list(entry), unname(a), list(PACKAGE = "korvelin")))
    set.seed(3); bySymbol <- do.call(.Call, c(list(getNativeSymbolInfo(entry, dll)), unname(a)))
    expect_identical(byName, bySymbol, label = entry)
  }
  # Only the table is reachable: a symbol the library exports but does not
  # register is not.
  expect_true(is.loaded("R_DPMmodel", PACKAGE = "korvelin"))
  expect_false(is.loaded("R_init_korvelin", PACKAGE = "korvelin"))
})
