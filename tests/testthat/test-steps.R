# Single steps of the sampler from a given state, checked against the same step worked out in R: the scale move, the penalized count step's ratio, split-merge's launch.

# The arguments as the compiled entry points read them (jointCall's modes).
stepArgs <- function(args) {
  intArgs <- c("nUnits", "nObs", "nComponents", "nFixed", "effectDim", "nPenalized",
               "burnin", "nKeep", "thin", "printEvery", "penaltyRankDeficiency", "alphaMode")
  matrixArgs <- c("fixedDesign", "penalizedDesign", "effectDesign", "penaltyMatrix")
  args <- args[korvelin:::.dpm_arg_names]
  for (nm in names(args)) {
    x <- args[[nm]]
    storage.mode(x) <- if (nm %in% intArgs) "integer" else "double"
    if (!(nm %in% matrixArgs)) dim(x) <- NULL
    args[[nm]] <- x
  }
  unname(args)
}

# A chain's state after a short run of the interface's entry with `options`.
stepStart <- function(args, options) {
  raw <- do.call(.Call, c(list("R_korvelinRun"), stepArgs(args),
                          list(c(options, list(returnState = TRUE))), list(PACKAGE = "korvelin")))
  attr(raw, "state")
}

# `step` once from `state`: the state after it, the log ratio and proposal.
stepFrom <- function(args, options, state, step) {
  opts <- c(options, list(startState = state, lastIteration = state$iteration + 1L))
  args$nKeep <- 1
  do.call(.Call, c(list("R_korvelinTestStep"), stepArgs(args), list(opts, step),
                   list(PACKAGE = "korvelin")))
}

test_that("the scale move multiplies each dimension's deviations by c and its variance by c^2", {
  # The deviations from the units' locations after the move over before it
  # give c per dimension; the move is valid on its own only if the variance
  # (under a full covariance D's row and column) moves with them.
  cases <- list(list(prior = "inverse-gamma", cov = FALSE),
                list(prior = "half-t", cov = FALSE),
                list(prior = "half-t", cov = TRUE))
  for (cs in cases) {
    model <- jointModel(effectDim = 2, nFixed = 2, alphaMode = 2, effectPrior = cs$prior,
                        covariance = cs$cov)
    set.seed(8100)
    args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 0, nKeep = 50, thin = 1)
    options <- c(list(base = "components", scaleEffects = TRUE), jointPriorOptions(model))
    before <- stepStart(args, options)
    n <- model$nUnits
    q <- 2
    K <- model$nComponents
    loc <- matrix(before$locations, q, K, byrow = TRUE)
    means <- t(loc[, before$labels])
    for (rep in 1:5) {
      after <- stepFrom(args, options, before, "scaleEffects")$state
      dev0 <- matrix(before$unitEffects, n, q) - means
      dev1 <- matrix(after$unitEffects, n, q) - means
      ratio <- dev1 / dev0
      c <- ratio[1, ]
      what <- sprintf("%s%s, repeat %d", cs$prior, if (cs$cov) " covariance" else "", rep)
      expect_equal(ratio, matrix(c, n, q, byrow = TRUE), tolerance = 1e-9, label = what)
      expect_gt(max(abs(c - 1)), 1e-6, label = what)
      expect_equal(after$effectVar, before$effectVar * c^2, tolerance = 1e-12, label = what)
      if (cs$cov) {
        D <- matrix(before$effectCov, q) * outer(c, c)
        expect_equal(matrix(after$effectCov, q), D, tolerance = 1e-12, label = what)
        expect_equal(matrix(after$effectCovInv, q), solve(D), tolerance = 1e-9, label = what)
      }
      # Nothing else moves.
      same <- setdiff(names(before), c("unitEffects", "effectVar", "effectCov", "effectCovInv",
                                       "iteration", "thinCounter"))
      expect_identical(after[same], before[same], label = what)
      before$unitEffects <- after$unitEffects + 0
      before$effectVar <- after$effectVar + 0
      before$effectCov <- after$effectCov + 0
      before$effectCovInv <- after$effectCovInv + 0
    }
  }
})
