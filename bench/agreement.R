# Long runs of the samplers with mixture moves and the blocked one agree on the posterior of every label-invariant quantity.
#
# Rscript bench/agreement.R [--iter N] [--thin T] [--chains C] [--out FILE]
# Each sampler runs C chains of N iterations (a tenth of them burn-in) on the
# same data: once with a small spline (its unit effects centred), once
# without, where the labels drawn with the effects integrated out apply too. For every quantity whose meaning does not depend on how the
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

moves <- korvelin:::.sampler_moves("moves")
splitMerge <- korvelin:::.sampler_moves("split-merge")
samplers <- list(blocked = list(), moves = moves, "split-merge" = splitMerge,
                 integrated = c(splitMerge, integratedLabels = TRUE))

run <- function(a, moves, chain) {
  a$burnin <- as.integer(iter %/% 10)
  a$nKeep <- as.integer((iter - a$burnin) %/% thin)
  a$thin <- thin
  set.seed(900 + chain)
  do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                   list(c(list(base = "components"), moves)), list(PACKAGE = "korvelin")))
}

# The table of one data set, for the samplers named in `use` (blocked first).
agreement <- function(a, use, title) {
  n <- a$nUnits
  W <- result_width(a)
  invariant <- seq_len(W - n)  # everything but the labels
  names(invariant) <- c("errorVar", paste0("betaFixed", seq_len(a$nFixed)),
                        paste0("fixedMean", seq_len(a$nFixed)),
                        paste0("fixedVar", seq_len(a$nFixed)),
                        if (a$nPenalized > 0) c(paste0("penalized", seq_len(a$nPenalized)),
                                                "penalizedVar"),
                        paste0("unitEffect", seq_len(a$effectDim * n)),
                        paste0("unitMean", seq_len(a$effectDim * n)),
                        paste0("effectVar", seq_len(a$effectDim)),
                        paste0("baseMean", seq_len(a$effectDim)),
                        paste0("baseVar", seq_len(a$effectDim)), "nOccupied", "alpha")
  t0 <- proc.time()[["elapsed"]]
  stats <- lapply(samplers[use], function(moves) {
    draws <- parallel::mclapply(seq_len(chains), function(ch) run(a, moves, ch)[, invariant],
                                mc.cores = min(chains, 4))
    vapply(invariant, function(j) {
      x <- sapply(draws, function(d) d[, j])
      c(mean = mean(x), mcse = posterior::mcse_mean(x))
    }, c(mean = 0, mcse = 0))
  })
  zOf <- function(s) (stats[[s]]["mean", ] - stats$blocked["mean", ]) /
    sqrt(stats$blocked["mcse", ]^2 + stats[[s]]["mcse", ]^2)
  others <- setdiff(use, "blocked")
  zs <- lapply(stats::setNames(others, others), zOf)
  groups <- sub("[0-9]+$", "", names(invariant))
  lines <- c(
    sprintf("%s; %d chains x %s iterations per sampler, every %d-th kept after %s; %.0f s.",
            title, chains, format(iter, big.mark = ","), thin, format(iter %/% 10, big.mark = ","),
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
  c(lines, "", sprintf("All %d quantities within 4 Monte Carlo standard errors: %s",
                       length(invariant), paste(others, ifelse(ok, "yes", "NO"), collapse = ", ")),
    "")
}

# 150 units of 5 observations, random intercept and slope, a fixed effect
# and (in the first data set) a small spline, three true clusters, 8
# components. Under the spline the effects are centred, which the
# integrated labels do not allow.
lines <- c(
  "# Agreement of the samplers with mixture moves with the blocked sampler",
  "",
  sprintf("Command: `Rscript bench/agreement.R%s`.",
          if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else ""),
  "",
  agreement(simulate_scenario(150, 5, 2, 3, 6, 8, seed = 31)$args,
            c("blocked", "moves", "split-merge"), "With a spline (centred effects)"),
  agreement(simulate_scenario(150, 5, 2, 3, 0, 8, seed = 31)$args,
            c("blocked", "split-merge", "integrated"), "Without a spline"))
writeLines(lines)
if (nzchar(outFile)) writeLines(lines, outFile)
