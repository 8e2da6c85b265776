# Arguments that break the call's contract stop it with a message naming them.

test_that("a matrix where a vector is due stops with the vec2col message", {
  a <- makeCase(effectDim = 1L)
  for (nm in c("unitSizes", "response", "fixedFit", "centringFit",
               "penalizedFit", "effectFit", "alphaGrid", "alphaGridProb")) {
    b <- a
    b[[nm]] <- matrix(b[[nm]], nrow = 1)
    set.seed(1)
    before <- .Random.seed
    msg <- tryCatch(callDPM(b), error = conditionMessage)
    expect_identical(msg, "Argument of vec2col is a matrix\n", label = nm)
    expect_identical(.Random.seed, before)
  }
})

test_that("malformed arguments are rejected before any draw, naming the argument", {
  a <- makeCase(nUnits = 4L, effectDim = 1L, nFixed = 2L, nPenalized = 3L,
                alphaMode = 3L)
  bad <- list(
    list("nUnits", 4, "argument 1 \\(nUnits\\) must be an integer vector"),
    list("nComponents", integer(0), "argument 3 \\(nComponents\\) must be an integer"),
    list("nComponents", 0L, "argument 3 \\(nComponents\\) must be at least 1"),
    list("nComponents", 1500000000L, "argument 3 \\(nComponents\\) needs [0-9]+ MB for the mixture's state"),
    list("nKeep", 2000000000L, "argument 18 \\(nKeep\\) gives a result of [0-9]+ MB"),
    list("nFixed", -1L, "argument 4 \\(nFixed\\) must not be negative"),
    list("effectDim", NA_integer_, "argument 5 \\(effectDim\\) must not be negative"),
    list("unitSizes", c(4, 4, 4, 3), "argument 6 \\(unitSizes\\) adds up to 15"),
    list("unitSizes", c(4, 4, 4), "argument 6 \\(unitSizes\\) has length 3"),
    list("unitSizes", c(4, 4, 4, NA), "argument 6 \\(unitSizes\\) has element 4"),
    list("response", 1:16, "argument 7 \\(response\\) must be a double vector"),
    list("effectFit", rep(0, 15), "argument 11 \\(effectFit\\) has length 15"),
    list("fixedDesign", rep(1, 32), "argument 12 \\(fixedDesign\\) must be a double matrix"),
    list("fixedDesign", matrix(1, 16, 3), "argument 12 \\(fixedDesign\\) has 3 columns"),
    list("penalizedDesign", matrix(1, 15, 3), "argument 13 \\(penalizedDesign\\) has 15 rows"),
    list("effectDesign", matrix(1, 16, 2), "argument 14 \\(effectDesign\\) has 2 columns"),
    list("penaltyMatrix", diag(2), "argument 16 \\(penaltyMatrix\\) is 2 x 2"),
    list("burnin", -3L, "argument 17 \\(burnin\\) must not be negative"),
    list("thin", 0L, "argument 19 \\(thin\\) must be at least 1"),
    list("printEvery", 0L, "argument 20 \\(printEvery\\) must be at least 1"),
    list("errorShape", 1L, "argument 21 \\(errorShape\\) must be a double"),
    list("errorRate", double(0), "argument 22 \\(errorRate\\) must be a double"),
    list("alphaGrid", double(0), "argument 40 \\(alphaGrid\\) is empty"),
    list("alphaGrid", c(1, -2, 3), "argument 40 \\(alphaGrid\\) has element 2"),
    list("alphaGridProb", c(1, 1), "argument 41 \\(alphaGridProb\\) has length 2"),
    list("alphaGridProb", c(1, Inf, 1), "argument 41 \\(alphaGridProb\\) has element 2"),
    list("errorVar", "1", "argument 42 \\(errorVar\\) must be a double")
  )
  for (b in bad) {
    x <- a
    x[[b[[1]]]] <- b[[2]]
    set.seed(1)
    before <- .Random.seed
    expect_error(callDPM(x), b[[3]], label = b[[1]])
    expect_identical(.Random.seed, before)
  }
  x <- a
  x$nKeep <- 1000000L; x$thin <- 5000L
  expect_error(callDPM(x), "argument 18 \\(nKeep\\) gives thin \\* nKeep \\+ burnin")
  dim(x$penaltyMatrix) <- NULL
  expect_error(callDPM(x), "argument 16 \\(penaltyMatrix\\) must be a double matrix")
})

test_that("arguments of a switched-off block keep their freedom", {
  a <- makeCase(nUnits = 4L, effectDim = 0L, nFixed = 0L, nPenalized = 0L,
                alphaMode = 1L)
  a$fixedDesign <- matrix(0, 1, 7)
  a$penalizedDesign <- matrix(0, 2, 2)
  a$penaltyMatrix <- matrix(0, 0, 0)
  a$effectDesign <- matrix(0, 3, 1)
  a$unitSizes <- c(1, 2)
  a$alphaGrid <- c(1, 2, 3)
  a$alphaGridProb <- 1
  a$nObs <- 1000L  # used as passed, in the error precision's shape only
  set.seed(1)
  out <- callDPM(a)
  expect_identical(dim(out), c(a$nKeep, 1L))
  set.seed(1)
  ss <- sum((a$response - a$fixedFit - a$penalizedFit - a$centringFit - a$effectFit)^2)
  expect_equal(out[1, 1], 1 / rgamma(1, 500 + a$errorShape, scale = 1 / (a$errorRate + ss / 2)))
})

test_that("a precision that is not positive definite ends in an R error", {
  a <- makeCase(nUnits = 4L, effectDim = 0L, nFixed = 0L, nPenalized = 3L,
                nKeep = 3L)
  a$penaltyMatrix <- -diag(3) * 1e6
  set.seed(1)
  expect_error(callDPM(a), "posterior precision of the penalized coefficients is not positive definite at iteration 1")
  # The session goes on and the next call works.
  b <- makeCase(effectDim = 1L)
  set.seed(1); x <- callDPM(b)
  set.seed(1); y <- callDPM(b)
  expect_identical(x, y)
})

test_that("the effect design's rows and negative unit sizes are checked whichever blocks are on", {
  # Each set of sizes adds up to N after truncation, so that only the sign
  # can stop it.
  addsUp <- function(s) { stopifnot(sum(trunc(s)) == 16); s }
  combos <- expand.grid(nFixed = c(0L, 2L), nPenalized = c(0L, 3L),
                        entry = c("R_DPMmodel", "R_DPMmodelComponents"),
                        stringsAsFactors = FALSE)
  calls <- list()
  for (r in seq_len(nrow(combos))) {
    cb <- combos[r, ]
    a <- makeCase(nUnits = 4L, effectDim = 2L, nFixed = cb$nFixed,
                  nPenalized = cb$nPenalized)
    bad <- list(
      list("effectDesign", a$effectDesign[-16, , drop = FALSE],
           "argument 14 \\(effectDesign\\) has 15 rows but response has length 16"),
      list("effectDesign", rbind(a$effectDesign, 1),
           "argument 14 \\(effectDesign\\) has 17 rows but response has length 16"),
      list("unitSizes", addsUp(c(-1, 9, 4, 4)),
           "argument 6 \\(unitSizes\\) has element 1 equal to -1;"),
      list("unitSizes", addsUp(c(5, 4, -1, 8)),
           "argument 6 \\(unitSizes\\) has element 3 equal to -1;"),
      list("unitSizes", addsUp(c(4, 4, 10, -2)),
           "argument 6 \\(unitSizes\\) has element 4 equal to -2;"),
      list("unitSizes", addsUp(c(9.5, -1.5, 4, 4)),
           "argument 6 \\(unitSizes\\) has element 2 equal to -1.5;"),
      list("unitSizes", addsUp(c(-1e9, 1e9 + 8, 4, 4)),
           "argument 6 \\(unitSizes\\) has element 1 equal to -1e\\+09;")
    )
    for (b in bad) {
      x <- a
      x[[b[[1]]]] <- b[[2]]
      calls[[length(calls) + 1]] <- list(
        args = x, entry = cb$entry, pattern = b[[3]],
        info = paste(cb$entry, "nFixed", cb$nFixed, "nPenalized", cb$nPenalized))
    }
    # Sizes are truncated toward zero: above -1 a size counts as 0.
    for (s in list(c(-0.5, 8, 4, 4), c(4, -0.999, 8, 4))) {
      x <- a; x$unitSizes <- addsUp(s)
      z <- a; z$unitSizes <- trunc(s) + 0
      set.seed(2); got <- callDPM(x, cb$entry)
      set.seed(2); want <- callDPM(z, cb$entry)
      expect_identical(got, want, info = paste(cb$entry, paste(s, collapse = " ")))
    }
  }
  # Let through, a size of -1 writes before the effect design and corrupts
  # the heap; in a session of their own the calls fail this test instead of
  # ending the run.
  seen <- inFreshSession(c(
    "out <- lapply(data, function(cs) {",
    "  set.seed(1); before <- .Random.seed",
    "  msg <- tryCatch({ callDPM(cs$args, cs$entry); 'no error' }, error = conditionMessage)",
    "  list(msg = msg, seedKept = identical(.Random.seed, before))",
    "})"), calls)
  for (i in seq_along(calls)) {
    info <- paste(calls[[i]]$info, calls[[i]]$pattern)
    expect_match(seen[[i]]$msg, calls[[i]]$pattern, info = info)
    expect_true(seen[[i]]$seedKept, info = info)
  }
})
