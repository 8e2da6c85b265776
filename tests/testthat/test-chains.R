# Chains, seeds and random-number streams of korvelin().

ortho <- as.data.frame(nlme::Orthodont)
fitChains <- function(...) {
  args <- list(formula = distance ~ age, random = ~ age || Subject, data = ortho,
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
  # From the plain sampler's start: init = "fit" starts elsewhere.
  fit <- fitChains(chains = 1, seed = 7, base = "units", standardize = FALSE, init = "zero")
  comp <- fitChains(chains = 1, seed = 7, standardize = FALSE, init = "zero")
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
  # The interface leaves out the units' means (q x n columns) and nothing else:
  # the other columns are the plain sampler's, then the mixture.
  expect_identical(ncol(rawFit), W - q * n + K * (1L + q))
  withMeans <- run("R_korvelinRun", list(c(fit$options[names(fit$options) != "omitUnitMeans"], base = "units")))
  expect_identical(rawFit, withMeans[, -(W - 3L * q - n - 2L - q * n + seq_len(q * n))])
  d <- fit$draws[[1]]
  expect_identical(unname(d[, "sigma2"]), rawFit[, 1])
  expect_identical(unname(fit$labels[[1]]), matrix(as.raw(rawFit[, W - q * n - n + seq_len(n)]), ncol = n))
  expect_identical(unname(d[, "alpha"]), rawFit[, W - q * n - n])
  expect_identical(unname(d), unname(korvelin:::.dpm_draws(rawFit, fit$model, K)$draws))
  # The plain sampler's record, units' means included, gives the same draws.
  expect_identical(korvelin:::.dpm_draws(withMeans, fit$model, K), korvelin:::.dpm_draws(rawFit, fit$model, K))
  rawFitc <- run("R_korvelinRun", list(c(comp$options, base = "components")))
  expect_identical(unname(comp$draws[[1]]), unname(korvelin:::.dpm_draws(rawFitc, fit$model, K)$draws))
  expect_false(identical(raw, rawc))
  # The blocked sampler is the plain one; the default's moves change the
  # draws, not the columns.
  blocked <- fitChains(chains = 1, seed = 7, base = "units", standardize = FALSE,
                       sampler = "blocked", init = "zero")
  moves <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "collapsedLabels",
             "translateComponents", "scaleEffects")
  expect_identical(names(fit$options)[names(fit$options) %in% moves], moves)
  # The default's schedule of those moves comes with them.
  schedule <- c("movesEvery", "scaleEvery")
  expect_true(all(schedule %in% names(fit$options)))
  expect_identical(blocked$options, fit$options[setdiff(names(fit$options), c(moves, schedule))])
  rawBlocked <- run("R_korvelinRun", list(c(blocked$options, base = "units")))
  off <- stats::setNames(as.list(rep(FALSE, length(moves))), moves)
  expect_identical(run("R_korvelinRun", list(c(blocked$options, base = "units", off))), rawBlocked)
  expect_identical(unname(blocked$draws[[1]]),
                   unname(korvelin:::.dpm_draws(rawBlocked, fit$model, K)$draws))
  expect_identical(dim(blocked$draws[[1]]), dim(d))
  expect_false(identical(blocked$draws[[1]][, "alpha"], d[, "alpha"]))
})

test_that("the residual's pass in every iteration gives the draws of one every 64", {
  # Between two passes the blocks and the moves (shifts, translations,
  # scales, split-merge) carry their changes through cross products; the
  # default sampler of the interface has all of them on; Sex is constant
  # within each child, so its coefficient is shifted against the effects.
  fit <- fitChains(formula = distance ~ age + Sex, chains = 1, seed = 7)
  run <- function(extra) {
    set.seed(3)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args),
                     list(c(fit$options, base = "units", extra)), list(PACKAGE = "korvelin")))
  }
  expect_true(all(c("shiftColumns", "translateComponents", "scaleEffects") %in% names(fit$options)))
  every <- run(list(residualEvery = 1L))
  for (k in c(16L, 64L, 1000L)) {
    other <- run(list(residualEvery = k))
    expect_identical(dim(other), dim(every))
    expect_lt(max(abs(other - every) / pmax(abs(every), 1)), 1e-9,
              label = paste("largest scaled difference, a pass every", k))
  }
})

test_that("run options are checked and named in the message", {
  fit <- fitChains(chains = 1, seed = 7)
  q <- fit$args$effectDim
  bad <- list(
    list(list(recordMixture = NA), "run option 'recordMixture' must be TRUE or FALSE"),
    list(list(alphaGivenLabels = 1), "run option 'alphaGivenLabels' must be TRUE or FALSE"),
    list(list(labelSwaps = c(TRUE, TRUE)), "run option 'labelSwaps' must be TRUE or FALSE"),
    list(list(splitMerge = "yes"), "run option 'splitMerge' must be TRUE or FALSE"),
    list(list(satelliteMoves = 1), "run option 'satelliteMoves' must be TRUE or FALSE"),
    list(list(integratedLabels = NA), "run option 'integratedLabels' must be TRUE or FALSE"),
    list(list(integratedFixed = 1L), "run option 'integratedFixed' must be TRUE or FALSE"),
    list(list(base = "unit"), "run option 'base' must be"),
    list(list(thread = 2L), "run option 'thread' is not a run option"),
    list(list(threads = 0L), "run option 'threads' must be one integer from 1 to 1024"),
    list(list(threads = 2), "run option 'threads' must be one integer from 1 to 1024"),
    list(list(threads = c(1L, 2L)), "run option 'threads' must be one integer"),
    list(list(threads = NA_integer_), "run option 'threads' must be one integer"),
    list(list(normalInversion = 1L), "run option 'normalInversion' must be TRUE or FALSE"),
    list(list(residualEvery = 0L), "run option 'residualEvery' must be one positive integer"),
    list(list(residualEvery = 2), "run option 'residualEvery' must be one positive integer"),
    list(list(effectVarRates = rep(1, q + 1)), "run option 'effectVarRates' has length"),
    list(list(baseVarRates = rep(-1, q)), "run option 'baseVarRates' has element 1"),
    list(list(baseMeanPriorMeans = rep(NaN, q)), "run option 'baseMeanPriorMeans' has element 1"),
    list(list(omitUnitMeans = "yes"), "run option 'omitUnitMeans' must be TRUE or FALSE"),
    list(list(progress = 1, progressEvery = 1L), "run option 'progress' must be a function"),
    list(list(progress = identity), "run option 'progress' needs 'progressEvery'"),
    list(list(progressEvery = 0L), "run option 'progressEvery' must be one positive integer"),
    list(list(progressEvery = 2), "run option 'progressEvery' must be one positive integer"),
    list(list(1), "named list"),
    list(1, "named list"))
  for (b in bad) {
    expect_error(do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(b[[1]]),
                                  list(PACKAGE = "korvelin"))), b[[2]], fixed = TRUE)
  }
  # Under a smooth the unit effects are centred, where the labels drawn with
  # them integrated out would change what the chain converges to.
  smooth <- fitChains(chains = 1, seed = 7, smooth = ~ s(age, k = 4))
  expect_gt(smooth$args$nPenalized, 0)
  expect_error(do.call(.Call, c(list("R_korvelinRun"), unname(smooth$args),
                                list(list(integratedLabels = TRUE)), list(PACKAGE = "korvelin"))),
               "run option 'integratedLabels' needs uncentred unit effects (nPenalized 0)", fixed = TRUE)
  expect_error(do.call(.Call, c(list("R_korvelinRun"), unname(smooth$args),
                                list(list(integratedFixed = TRUE)), list(PACKAGE = "korvelin"))),
               "run option 'integratedFixed' needs uncentred unit effects (nPenalized 0)", fixed = TRUE)
})

test_that("the progress function is called between sweeps and changes no draw", {
  fit <- fitChains(chains = 1, seed = 7)
  run <- function(opts) {
    set.seed(7)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(opts), list(PACKAGE = "korvelin")))
  }
  seen <- integer(0)
  tracked <- run(c(fit$options, list(progressEvery = 15L, progress = function(i) seen <<- c(seen, i))))
  # Every 15 iterations and at the last of the 80.
  expect_identical(seen, c(seq(15L, 75L, by = 15L), 80L))
  expect_identical(tracked, run(fit$options))
  # An error in the function stops the run as an R error, and the next run
  # is unharmed.
  expect_error(run(c(fit$options, list(progressEvery = 10L,
                                       progress = function(i) if (i == 30L) stop("stopped at 30")))),
               "stopped at 30")
  expect_identical(run(fit$options), tracked)
})

test_that("chains are the same sequentially and on two multisession or cluster workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  seqfit <- fitChains(chains = 3, seed = 3)
  plans <- list(multisession = future::multisession, cluster = future::cluster)
  for (nm in names(plans)) {
    strategy <- plans[[nm]]
    future::plan(strategy, workers = 2)
    parfit <- fitChains(chains = 3, seed = 3)
    expect_identical(parfit$draws, seqfit$draws, label = nm)
  }
})

test_that("an interrupted fit signals the chains noted on its own machine only", {
  skip_on_os("windows")
  job <- parallel::mcparallel({ Sys.sleep(20); "slept" })
  ended <- FALSE
  on.exit(if (!ended) tools::pskill(job$pid, tools::SIGKILL), add = TRUE)
  watch <- korvelin:::.chain_watch()
  on.exit(unlink(watch$dir, recursive = TRUE), add = TRUE)
  note <- function(host) {
    unlink(file.path(watch$dir, "stop"))
    writeLines(c(as.character(job$pid), host), file.path(watch$dir, "1.run"))
  }
  # The same process number on another machine sharing the folder.
  note("another-machine")
  korvelin:::.stop_chains(watch)
  expect_true(file.exists(file.path(watch$dir, "stop")))
  expect_null(parallel::mccollect(job, wait = FALSE, timeout = 1))
  note(korvelin:::.chain_host())
  t0 <- Sys.time()
  korvelin:::.stop_chains(watch)
  parallel::mccollect(job, wait = FALSE, timeout = 10)
  ended <- TRUE
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 5)
})

test_that("every sampler's mixture stays consistent: labels, counts, means and weights", {
  for (sm in c("blocked", "moves", "split-merge")) {
    fit <- fitChains(chains = 1, seed = 11, sampler = sm, components = 6, iter = 120)
    # The plain record, units' means included, read column by column.
    opts <- fit$options[names(fit$options) != "omitUnitMeans"]
    raw <- korvelin:::.dpm_run(fit$args, "components", opts)
    a <- fit$args
    n <- a$nUnits
    q <- a$effectDim
    K <- a$nComponents
    at <- 1L + 3L * a$nFixed
    mu <- raw[, at + q * n + seq_len(q * n), drop = FALSE]
    at <- at + 2L * q * n + 3L * q
    nocc <- raw[, at + 1L]
    labels <- raw[, at + 2L + seq_len(n), drop = FALSE]
    w <- raw[, at + 2L + n + seq_len(K), drop = FALSE]
    loc <- raw[, at + 2L + n + K + seq_len(q * K), drop = FALSE]
    expect_identical(ncol(raw), at + 2L + n + K * (1L + q))
    expect_true(all(labels %in% 1:6), label = sm)
    expect_equal(unname(nocc), apply(labels, 1, function(l) length(unique(l))), label = sm)
    expect_equal(rowSums(w), rep(1, nrow(w)), tolerance = 1e-12, label = sm)
    # A unit's mean is its component's location, whatever the moves did to
    # the components' order.
    for (r in c(1, nrow(raw))) {
      for (i in c(1, n)) {
        expect_equal(mu[r, c(i, n + i)], loc[r, labels[r, i] + c(0, K)],
                     label = sprintf("%s draw %d unit %d", sm, r, i))
      }
    }
    expect_type(fit$labels[[1]], "raw")
    expect_true(all(fit$draws[[1]][, "alpha"] > 0 & is.finite(fit$draws[[1]][, "alpha"])), label = sm)
  }
})

test_that("a run that keeps one draw per chain fits without diagnostics", {
  old <- options(korvelin.check_convergence = TRUE)
  on.exit(options(old))
  for (sm in c("moves", "blocked")) {
    fit <- expect_silent(fitChains(chains = 1, seed = 3, iter = 2, burnin = 1, sampler = sm))
    expect_identical(nrow(fit$draws[[1]]), 1L)
  }
})

test_that("a run can start from given labels", {
  fit <- fitChains(chains = 1, seed = 7)
  n <- fit$args$nUnits
  K <- fit$settings$components
  run <- function(opts) {
    set.seed(7)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(c(fit$options, opts)),
                     list(PACKAGE = "korvelin")))
  }
  plain <- run(list())
  # Every unit in component 1 is the entry point's own start.
  expect_identical(run(list(startLabels = rep(1L, n))), plain)
  expect_false(identical(run(list(startLabels = rep_len(seq_len(K), n))), plain))
  bad <- list(list(rep(1, n), "must be an integer vector of one label per unit"),
              list(rep(1L, n - 1), "must be an integer vector of one label per unit"),
              list(c(K + 1L, rep(1L, n - 1)), "must hold labels from 1 to nComponents"),
              list(c(NA, rep(1L, n - 1)), "must hold labels from 1 to nComponents"),
              list(c(0L, rep(1L, n - 1)), "must hold labels from 1 to nComponents"))
  for (b in bad)
    expect_error(run(list(startLabels = b[[1]])), paste0("run option 'startLabels' ", b[[2]]),
                 fixed = TRUE)
})

test_that("the collapsed labels' priors kept per component are those formed for every unit", {
  # Kept per current component up to K = 512, formed unit by unit above:
  # the same sums, so the same draws.
  fit <- fitChains(chains = 1, seed = 7)
  expect_true(isTRUE(fit$options$collapsedLabels))
  run <- function() {
    set.seed(7)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(fit$options),
                     list(PACKAGE = "korvelin")))
  }
  kept <- run()
  toolkit("perUnitPriors", 1L)
  on.exit(toolkit("perUnitPriors", 0L))
  expect_identical(run(), kept)
})

test_that("options(korvelin.satellite_moves) adds the located splits and merges to the default sampler alone", {
  fit <- function(setting, ...) {
    old <- options(korvelin.satellite_moves = setting)
    on.exit(options(old))
    fitChains(chains = 1, seed = 11, ...)
  }
  off <- fit(FALSE)
  on <- fit(TRUE)
  expect_null(off$options$satelliteMoves)
  expect_true(on$options$satelliteMoves)
  expect_false(identical(on$draws, off$draws))
  # Off, the default's draws are those without the option at all.
  expect_identical(off$draws, fitChains(chains = 1, seed = 11)$draws)
  for (sampler in c("moves", "blocked")) {
    expect_null(fit(TRUE, sampler = sampler)$options$satelliteMoves, label = sampler)
  }
  expect_error(fit("yes"), "'options(korvelin.satellite_moves)' must be TRUE or FALSE", fixed = TRUE)
})
