# Long runs of the default and split-merge samplers and the blocked one agree on the posterior of every label-invariant quantity.
#
# Rscript bench/agreement.R [--iter N] [--thin T] [--chains C] [--out FILE]
# Each sampler runs C chains of N iterations (a tenth of them burn-in) on the
# same data. For every quantity whose meaning does not depend on how the
# components are numbered (variances, coefficients, unit effects and means,
# base distribution, alpha, the number of occupied components) the posterior
# means are compared: z = difference / sqrt(mcse_1^2 + mcse_2^2), with
# posterior::mcse_mean over the chains. The samplers agree when every |z| < 4.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
iter <- as.integer(value("--iter", 200000))
thin <- as.integer(value("--thin", 20))
chains <- as.integer(value("--chains", 4))
outFile <- value("--out", "")

# 150 units of 5 observations, random intercept and slope, a fixed effect
# and a small spline, three true clusters, 8 components.
a <- simulate_scenario(150, 5, 2, 3, 6, 8, seed = 31)$args
n <- a$nUnits
W <- result_width(a)
invariant <- seq_len(W - n)  # everything but the labels
names(invariant) <- c("errorVar", paste0("betaFixed", seq_len(a$nFixed)),
                      paste0("fixedMean", seq_len(a$nFixed)),
                      paste0("fixedVar", seq_len(a$nFixed)),
                      paste0("penalized", seq_len(a$nPenalized)), "penalizedVar",
                      paste0("unitEffect", seq_len(a$effectDim * n)),
                      paste0("unitMean", seq_len(a$effectDim * n)),
                      paste0("effectVar", seq_len(a$effectDim)),
                      paste0("baseMean", seq_len(a$effectDim)),
                      paste0("baseVar", seq_len(a$effectDim)), "nOccupied", "alpha")

samplers <- list(blocked = list(),
                 moves = list(alphaGivenLabels = TRUE, labelSwaps = TRUE),
                 "split-merge" = list(alphaGivenLabels = TRUE, labelSwaps = TRUE,
                                      splitMerge = TRUE),
                 integrated = list(alphaGivenLabels = TRUE, labelSwaps = TRUE,
                                   splitMerge = TRUE, integratedLabels = TRUE))
run <- function(moves, chain) {
  a$burnin <- as.integer(iter %/% 10)
  a$nKeep <- as.integer((iter - a$burnin) %/% thin)
  a$thin <- thin
  set.seed(900 + chain)
  do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                   list(c(list(base = "components"), moves)), list(PACKAGE = "korvelin")))
}
t0 <- proc.time()[["elapsed"]]
stats <- lapply(samplers, function(moves) {
  draws <- parallel::mclapply(seq_len(chains), function(ch) run(moves, ch)[, invariant],
                              mc.cores = min(chains, 4))
  vapply(invariant, function(j) {
    x <- sapply(draws, function(d) d[, j])
    c(mean = mean(x), mcse = posterior::mcse_mean(x))
  }, c(mean = 0, mcse = 0))
})
zOf <- function(s) (stats[[s]]["mean", ] - stats$blocked["mean", ]) /
  sqrt(stats$blocked["mcse", ]^2 + stats[[s]]["mcse", ]^2)
others <- setdiff(names(samplers), "blocked")
zs <- lapply(stats::setNames(others, others), zOf)
groups <- sub("[0-9]+$", "", names(invariant))
lines <- c(
  "# Agreement of the samplers with mixture moves with the blocked sampler",
  "",
  sprintf("Command: `Rscript bench/agreement.R%s`; %d chains x %s iterations per sampler, every %d-th kept after %s; %.0f s.",
          if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "",
          chains, format(iter, big.mark = ","), thin, format(iter %/% 10, big.mark = ","),
          proc.time()[["elapsed"]] - t0),
  "",
  paste0("| quantities | count | blocked mean (worst) | ",
         paste0(others, ": max abs z | at", collapse = " | "), " |"),
  paste0("|---|---|---|", strrep("---|---|", length(others))))
for (g in unique(groups)) {
  sel <- which(groups == g)
  worst <- lapply(zs, function(z) sel[which.max(abs(z[sel]))])
  cells <- vapply(others, function(s)
    sprintf("%.2f | %s", abs(zs[[s]][worst[[s]]]), names(invariant)[worst[[s]]]), "")
  lines <- c(lines, sprintf("| %s | %d | %.4g | %s |", g, length(sel),
                            stats$blocked["mean", worst[[1]]], paste(cells, collapse = " | ")))
}
ok <- vapply(zs, function(z) all(abs(z) < 4), TRUE)
lines <- c(lines, "", sprintf("All %d quantities within 4 Monte Carlo standard errors: %s",
                              length(invariant),
                              paste(others, ifelse(ok, "yes", "NO"), collapse = ", ")))
writeLines(lines)
if (nzchar(outFile)) writeLines(lines, outFile)
