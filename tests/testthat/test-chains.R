# Chains, seeds and random-number streams of korvelin().

ortho <- as.data.frame(nlme::Orthodont)
fitChains <- function(...) {
  args <- list(formula = distance ~ age, random = ~ age | Subject, data = ortho,
               components = 4, iter = 80, burnin = 30, progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(korvelin, args)
}

test_that("a seed reproduces every chain and the chains differ from each other", {
  a <- fitChains(chains = 3, seed = 42)
  b <- fitChains(chains = 3, seed = 42)
  c <- fitChains(chains = 3, seed = 43)
  expect_identical(a$draws, b$draws)
  expect_false(identical(a$draws[[1]], c$draws[[1]]))
  expect_false(identical(a$draws[[1]], a$draws[[2]]))
  expect_false(identical(a$draws[[2]], a$draws[[3]]))
  # Chain c runs on the c-th L'Ecuyer-CMRG stream of the seed: the first
  # chain of a one-chain run with the same seed is the same chain.
  one <- fitChains(chains = 1, seed = 42)
  expect_identical(one$draws[[1]], a$draws[[1]])
})

test_that("the user's random-number kind and state survive a seeded run", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(5)
  before <- .Random.seed
  fitChains(chains = 2, seed = 1)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  expect_identical(.Random.seed, before)
})

test_that("without a seed, set.seed() before the call reproduces the run", {
  set.seed(8)
  a <- fitChains(chains = 1)
  after_a <- .Random.seed
  set.seed(8)
  b <- fitChains(chains = 1)
  expect_identical(a$draws, b$draws)
  expect_identical(.Random.seed, after_a)
  set.seed(8)
  c2 <- fitChains(chains = 2)
  set.seed(8)
  d2 <- fitChains(chains = 2)
  expect_identical(c2$draws, d2$draws)
  expect_false(identical(c2$draws[[1]], c2$draws[[2]]))
})

test_that("the interface's run is R_DPMmodel's or R_DPMmodelComponents' sampler, draw for draw", {
  fit <- fitChains(chains = 1, seed = 7, base = "units", standardize = FALSE)
  comp <- fitChains(chains = 1, seed = 7, standardize = FALSE)
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  run <- function(entry, extra = list()) {
    set.seed(7, kind = "L'Ecuyer-CMRG")
    do.call(.Call, c(list(entry), unname(fit$args), extra, list(PACKAGE = "korvelin")))
  }
  raw <- run("R_DPMmodel")
  rawc <- run("R_DPMmodelComponents")
  W <- ncol(raw)
  K <- fit$settings$components
  q <- fit$args$effectDim
  # Without prior vectors the options entry is the plain sampler: the same
  # columns, then the mixture.
  rec <- run("R_korvelinRun", list(list(base = "units", recordMixture = TRUE)))
  recc <- run("R_korvelinRun", list(list(base = "components", recordMixture = TRUE)))
  expect_identical(ncol(rec), W + K * (1L + q))
  expect_identical(rec[, seq_len(W)], raw)
  expect_identical(recc[, seq_len(W)], rawc)
  expect_identical(run("R_korvelinRun", list(list(base = "units"))), raw)
  # Prior vectors that repeat the scalar arguments change nothing.
  same <- list(base = "components", fixedVarRates = rep(fit$args$fixedVarRate, fit$args$nFixed),
               effectVarRates = rep(fit$args$effectVarRate, q),
               baseMeanPriorMeans = rep(fit$args$baseMeanPriorMean, q))
  expect_identical(run("R_korvelinRun", list(same)), rawc)
  # The weights of each draw sum to 1; the fit's draws are these raw draws
  # on the data's scale.
  expect_equal(rowSums(rec[, W + seq_len(K)]), rep(1, nrow(rec)), tolerance = 1e-12)
  n <- length(fit$model$units)
  rawFit <- run("R_korvelinRun", list(c(fit$options, base = "units")))
  d <- fit$draws[[1]]
  expect_identical(unname(d[, "sigma2"]), rawFit[, 1])
  expect_identical(unname(d[, grep("^label", colnames(d))]), rawFit[, W - n + seq_len(n)])
  expect_identical(unname(d[, "alpha"]), rawFit[, W - n])
  expect_identical(unname(d), unname(korvelin:::.dpm_draws(rawFit, fit$model, K)))
  rawFitc <- run("R_korvelinRun", list(c(comp$options, base = "components")))
  expect_identical(unname(comp$draws[[1]]), unname(korvelin:::.dpm_draws(rawFitc, fit$model, K)))
  expect_false(identical(raw, rawc))
})

test_that("run options are checked and named in the message", {
  fit <- fitChains(chains = 1, seed = 7)
  q <- fit$args$effectDim
  bad <- list(
    list(list(recordMixture = NA), "run option 'recordMixture' must be TRUE or FALSE"),
    list(list(base = "unit"), "run option 'base' must be"),
    list(list(thread = 2L), "run option 'thread' is not a run option"),
    list(list(threads = 0L), "run option 'threads' must be one integer from 1 to 1024"),
    list(list(threads = 2), "run option 'threads' must be one integer from 1 to 1024"),
    list(list(threads = c(1L, 2L)), "run option 'threads' must be one integer"),
    list(list(threads = NA_integer_), "run option 'threads' must be one integer"),
    list(list(effectVarRates = rep(1, q + 1)), "run option 'effectVarRates' has length"),
    list(list(baseVarRates = rep(-1, q)), "run option 'baseVarRates' has element 1"),
    list(list(baseMeanPriorMeans = rep(NaN, q)), "run option 'baseMeanPriorMeans' has element 1"),
    list(list(1), "named list"),
    list(1, "named list"))
  for (b in bad) {
    expect_error(do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(b[[1]]),
                                  list(PACKAGE = "korvelin"))), b[[2]], fixed = TRUE)
  }
})

test_that("chains are the same sequentially and on two multisession workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  seqfit <- fitChains(chains = 3, seed = 3)
  future::plan(future::multisession, workers = 2)
  parfit <- fitChains(chains = 3, seed = 3)
  expect_identical(parfit$draws, seqfit$draws)
})
