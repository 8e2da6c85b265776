# What a fit keeps per chain: the units' effect sums formed from the raw draws, without every unit's draws.

# The sum as the former R code formed it from every unit's mapped draws:
# row after row added to `start`.
formerRunningSum <- function(M, start = NULL) {
  acc <- if (is.null(start)) numeric(ncol(M)) else as.vector(start)
  for (s in seq_len(nrow(M))) acc <- acc + M[s, ]
  acc
}

test_that("the units' effect sums are the sums of their mapped draws, whatever the fit keeps", {
  set.seed(8)
  n <- 40
  d <- data.frame(g = rep(sprintf("u%02d", 1:n), each = 4), x = rnorm(4 * n), w = rnorm(4 * n),
                  z = runif(4 * n))
  d$y <- rnorm(n, rep(c(-2, 2), n / 2))[match(d$g, unique(d$g))] + 0.5 * d$x + sin(3 * d$z) +
    rnorm(4 * n, sd = 0.4)
  cases <- list(
    # x only in the fixed design: centred, its centring lent to the unit intercepts
    list(name = "correlated effects", random = ~ w | g, smooth = NULL, lend = TRUE),
    list(name = "centred effects, a smooth term", random = ~ x || g, smooth = ~ s(z, k = 5),
         lend = FALSE))
  for (cs in cases) {
    fitKeep <- function(keep, iter = 30) {
      suppressWarnings(korvelin(y ~ x, random = cs$random, smooth = cs$smooth, data = d,
                                components = 4, iter = iter, burnin = 10, chains = 1, seed = 5,
                                progress = FALSE, keep = keep))
    }
    all <- fitKeep(TRUE)
    expect_identical(isTRUE(all$model$lend), cs$lend, label = cs$name)
    b <- all$draws[[1]][, startsWith(colnames(all$draws[[1]]), "b["), drop = FALSE]
    expect_identical(as.vector(all$effect_sum), unname(formerRunningSum(b)), label = cs$name)
    # The same sums when only some units' draws, or none, are kept.
    some <- fitKeep(c(3, 17, 40))
    expect_identical(some$effect_sum, all$effect_sum, label = cs$name)
    expect_identical(some$draws[[1]], all$draws[[1]][, c(colnames(some$draws[[1]])), drop = FALSE],
                     label = cs$name)
    expect_identical(fitKeep(FALSE)$effect_sum, all$effect_sum, label = cs$name)
    expect_identical(some$labels, all$labels, label = cs$name)
    expect_type(some$labels[[1]], "integer")
    # A chain that goes on adds to its sum so far, draw by draw.
    more <- korvelin_continue(all, iter = 10)
    bMore <- more$draws[[1]][-seq_len(nrow(b)), startsWith(colnames(all$draws[[1]]), "b["), drop = FALSE]
    expect_identical(as.vector(more$effect_sum), unname(formerRunningSum(bMore, all$effect_sum)),
                     label = cs$name)
  }
})

test_that("the fit rebuilds the sampler's arguments instead of keeping them", {
  real <- korvelin:::.dpm_run
  seen <- NULL
  utils::assignInNamespace(".dpm_run", function(args, ...) {
    seen <<- args
    real(args, ...)
  }, "korvelin")
  on.exit(utils::assignInNamespace(".dpm_run", real, "korvelin"), add = TRUE)
  for (thin in 1:2) {
    fit <- korvelin(distance ~ age + (age | Subject), data = nlme::Orthodont, components = 3,
                    iter = 40, burnin = 20, thin = thin, chains = 1, seed = 2, progress = FALSE)
    expect_false("args" %in% names(fit))
    # As the sampler had them, but for the start each chain drew.
    rebuilt <- fit$args
    start <- c("fixedFit", "centringFit", "penalizedFit", "effectFit", "errorVar")
    expect_identical(rebuilt[setdiff(names(rebuilt), start)], seen[setdiff(names(seen), start)])
    expect_identical(rebuilt$fixedFit, numeric(nrow(nlme::Orthodont)))
  }
})
