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

test_that("base = \"units\" gives the draws of R_DPMmodel for the same seed", {
  fit <- fitChains(chains = 1, seed = 7, base = "units", standardize = FALSE)
  comp <- fitChains(chains = 1, seed = 7, standardize = FALSE)
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  set.seed(7, kind = "L'Ecuyer-CMRG")
  raw <- do.call(.Call, c(list("R_DPMmodel"), unname(fit$args), list(PACKAGE = "korvelin")))
  set.seed(7, kind = "L'Ecuyer-CMRG")
  rawc <- do.call(.Call, c(list("R_DPMmodelComponents"), unname(fit$args),
                           list(PACKAGE = "korvelin")))
  d <- fit$draws[[1]]
  n <- length(fit$model$units)
  W <- ncol(raw)
  # Unscaled quantities come through untouched; the rest through the mapping.
  expect_identical(unname(d[, "sigma2"]), raw[, 1])
  expect_identical(unname(d[, grep("^label", colnames(d))]), raw[, W - n + seq_len(n)])
  expect_identical(unname(d[, "n_clusters"]), raw[, W - n - 1])
  expect_identical(unname(d[, "alpha"]), raw[, W - n])
  expect_identical(unname(d), unname(korvelin:::.dpm_draws(raw, fit$model)))
  expect_identical(unname(comp$draws[[1]]), unname(korvelin:::.dpm_draws(rawc, fit$model)))
  expect_false(identical(raw, rawc))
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
