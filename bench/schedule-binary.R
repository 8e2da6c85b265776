# The moves' schedule under the logit: mlmRev's Contraception (60 districts) with the moves every 16th iteration against every iteration.
#
# R_LIBS=$PWD/lib Rscript bench/schedule-binary.R
# Bulk ESS of urbanY, I(age^2), the district sd and n_clusters, and the fit
# call's seconds, seeds 1 to 3, 10 components, 4 chains x 2,000.
suppressMessages(library(korvelin))
data(Contraception, package = "mlmRev")
res <- list()
for (every in list(c(16L, 2L), 1L)) for (seed in 1:3) {
  options(korvelin.moves_every = every)
  t0 <- proc.time()[3]
  fit <- korvelin(use ~ age + I(age^2) + urban + livch + (1 | district), data = Contraception,
                  family = binomial, components = 10, chains = 4, iter = 2000, seed = seed, progress = FALSE)
  tt <- proc.time()[3] - t0
  s <- posterior::summarise_draws(posterior::as_draws_df(fit), "ess_bulk")
  e <- setNames(s$ess_bulk, s$variable)
  res[[length(res)+1]] <- data.frame(sched = paste(every, collapse = "/"), seed = seed, time = tt,
     urbanY = e["beta[urbanY]"], sd = e["sd[(Intercept)]"], age2 = e["beta[I(age^2)]"], ncl = e["n_clusters"])
}
print(do.call(rbind, res), row.names = FALSE)
