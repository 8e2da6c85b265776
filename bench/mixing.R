# Mixing of the mixture: ESS per second of the default sampler's moves against the blocked sampler, and R-hat of a new user's fit.
#
# Rscript bench/mixing.R [--smoke] [--out FILE] [--seconds S] [--only A,B] [--no-rhat]
#   --smoke     one tiny scenario and short runs (for CI)
#   --only      the named scenarios only; --no-rhat skips the R-hat table
#   --samplers  the named samplers only (ratios are against the first)
#   --seconds S rough length of each timed run of the blocked sampler
#   --chains C  the kept iterations split over C chains of other seeds
#               (default 4), each after the burn-in: ESS over chains sees a
#               chain held in one mode, which one chain's ESS does not
#   --burnin B  the burn-in of every scenario and sampler (default: the
#               scenario's own); S2 needs thousands of iterations from its
#               start in one component before its ratios mean anything
#   --start S   every sampler starts from the labels that the default
#               sampler reaches after S iterations from the entry point's
#               start (then its own burn-in); S2 does so by default (3,000):
#               the blocked sampler needs tens of thousands of iterations to
#               get there
#   --out FILE  also write the tables (markdown) to FILE
# Both samplers run the same schedule on the same data in the same process,
# one after the other, so a change in the machine's load shows in both.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
if (!exists("simulate_scenario")) source(file.path(here, "scenarios.R"))

mixingMain <- function(argv = commandArgs(TRUE)) {
  smoke <- "--smoke" %in% argv
  value <- function(x, default) bench_value(argv, x, default)
  outFile <- value("--out", "")
  seconds <- as.numeric(value("--seconds", if (smoke) 0.2 else 20))
  chains <- as.integer(value("--chains", if (smoke) 1 else 4))
  report <- bench_report()
  say <- report$say

  # size: units, observations per unit, effectDim, nFixed, nPenalized, K.
  scenarios <- if (smoke) {
    list(S0 = list(size = c(60, 5, 2, 3, 0, 5), seed = 100, burnin = 100),
         G100 = list(groups = 100, seed = 105, burnin = 100))
  } else {
    list(S1 = list(size = c(1000, 10, 2, 5, 20, 20), seed = 101, burnin = 1000),
         # S2 from where the default sampler is after 3,000 iterations: from
         # the one-component start the blocked sampler still holds about 13
         # components after 6,000 (bench/transient.R).
         S2 = list(size = c(20000, 10, 3, 10, 40, 50), seed = 102, burnin = 200, start = 3000),
         G5000 = list(groups = 5000, seed = 105, burnin = 1000))
  }
  # Only on request: S1 without its spline, where the effects are not
  # centred and so the integrated labels may run.
  extra <- list(S1plain = list(size = c(1000, 10, 2, 5, 0, 20), seed = 101, burnin = 1000))
  only <- value("--only", "")
  if (nzchar(only)) scenarios <- c(scenarios, extra)[strsplit(only, ",")[[1]]]
  burnin <- value("--burnin", "")
  if (nzchar(burnin))
    scenarios <- lapply(scenarios, function(cfg) { cfg$burnin <- as.integer(burnin); cfg })
  samplers <- list(
    blocked = list(),
    moves = korvelin:::.sampler_moves("moves"),
    "split-merge" = korvelin:::.sampler_moves("split-merge"),
    # The default sampler with the labels drawn with the unit effects
    # integrated out before the effects step.
    integrated = c(korvelin:::.sampler_moves("split-merge"), integratedLabels = TRUE),
    # The default sampler with the fixed coefficients drawn with the unit
    # effects integrated out before the effects step.
    "integrated-fixed" = c(korvelin:::.sampler_moves("split-merge"), integratedFixed = TRUE))

  pick <- value("--samplers", "")
  if (nzchar(pick)) samplers <- samplers[strsplit(pick, ",")[[1]]]
  say("# Mixing of the mixture moves", if (smoke) " (smoke run)" else "")
  say("")
  say(sprintf("Command: `Rscript bench/mixing.R%s`; %s UTC; korvelin %s.",
              if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "",
              format(Sys.time(), tz = "UTC"), packageVersion("korvelin")))
  say("")
  say("ESS/s: bulk ESS (posterior::ess_bulk) over ", chains, " chain", if (chains > 1) "s",
      " of the kept draws over the time of ",
      "the kept iterations (the calls' time times kept / all iterations). Every ",
      "sampler runs the blocked sampler's schedule: per chain its burn-in, then ",
      "kept iterations, as many in all as it runs in about ", seconds, " s. betaFixed: the coefficient ",
      "with the smallest ESS (G5000, whose random columns carry the fixed ones: the ",
      "mean of the random-effects distribution). Ratio: against the blocked sampler, targets >= 5 for ",
      "alpha and nOccupied, >= 0.9 for errorVar and betaFixed.")
  say("")
  say("| scenario | sampler | kept | ms/iter | errorVar | betaFixed (min) | alpha | nOccupied | ratio errorVar | ratio betaFixed | ratio alpha | ratio nOccupied |")
  say("|---|---|---|---|---|---|---|---|---|---|---|---|")
  for (nm in names(scenarios)) {
    cfg <- scenarios[[nm]]
    extra <- list()
    blockMoves <- list()
    if (is.null(cfg$groups)) {
      z <- cfg$size
      a <- simulate_scenario(z[1], z[2], z[3], z[4], z[5], z[6], seed = cfg$seed)$args
    } else {
      # The new user's fit: korvelin()'s own arguments and prior vectors.
      fit <- korvelin(y ~ x, random = ~ x | g, data = newUserData(cfg$groups),
                      components = 20, iter = 2, burnin = 1, chains = 1, seed = 1,
                      sampler = "blocked", progress = FALSE)
      a <- coerce_args(fit$args)
      # The plain record (units' means included), which draw_ess reads; the
      # new samplers add the coefficient and variance moves of korvelin().
      extra <- fit$options[setdiff(names(fit$options), "omitUnitMeans")]
      blockMoves <- korvelin:::.block_moves(fit$args)
    }
    start <- as.integer(value("--start", if (is.null(cfg$start)) "0" else cfg$start))
    if (start > 0) {
      set.seed(cfg$seed + 3)
      d0 <- run_moves(a, start - 1L, 1L, c(extra, samplers[["split-merge"]], blockMoves))
      n <- a$nUnits
      extra <- c(extra, list(startLabels = as.integer(d0[1, result_width(a) - n + seq_len(n)])))
    }
    pilot <- elapsed(run_moves(a, 0L, 20L, extra))
    keep <- max(if (smoke) 100L else 1000L, as.integer(min(1e6, seconds / max(pilot / 20, 1e-5))))
    base <- NULL
    for (sn in names(samplers)) {
      if (sn %in% c("integrated", "integrated-fixed") && a$nPenalized > 0) {
        # Centred effects (under a smooth) do not allow the integrated draws.
        say(sprintf("| %s | %s | centred effects: not run |||||||||||", nm, sn))
        next
      }
      moves <- c(extra, samplers[[sn]], if (sn != "blocked") blockMoves)
      perChain <- max(if (smoke) 50L else 250L, keep %/% chains)
      secs <- 0
      d <- vector("list", chains)
      for (ch in seq_len(chains)) {
        set.seed(cfg$seed + 7 + 1000 * (ch - 1))
        secs <- secs + elapsed(d[[ch]] <- run_moves(a, cfg$burnin, perChain, moves))
      }
      keptSecs <- secs * perChain / (perChain + cfg$burnin)
      e <- draw_ess(d, a)[c("errorVar", "betaFixedMin", "alpha", "nOccupied")]
      if (a$nFixed == 0) e[["betaFixedMin"]] <- min(mean_ess(d, a))
      eps <- e / keptSecs
      if (is.null(base)) base <- eps
      r <- eps / base
      say(sprintf("| %s | %s | %d | %.2f | %s | %s | %s | %s | %s | %s | %s | %s |",
                  nm, sn, chains * perChain, 1000 * secs / (chains * (perChain + cfg$burnin)),
                  fmtg(eps[1]), fmtg(eps[2]), fmtg(eps[3]), fmtg(eps[4]),
                  fmt(r[1]), fmt(r[2]), fmt(r[3]), fmt(r[4])))
    }
  }
  say("")
  if (!"--no-rhat" %in% argv) rhatTable(smoke, say)
  if (nzchar(outFile)) writeLines(report$lines(), outFile)
  invisible(report$lines())
}

fmt <- function(x, d = 2) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = d))
fmtg <- function(x) ifelse(is.na(x), "NA", formatC(x, format = "g", digits = 3))

# Without fixed coefficients (the random columns carry them) the population
# coefficients are the means of G = sum_k w_k N(loc_k, D): their ESS, from
# the mixture recorded after the result's columns.
mean_ess <- function(draws, a) {
  W <- result_width(a)
  K <- a$nComponents
  popMean <- function(d, r) {
    w <- d[, W + seq_len(K), drop = FALSE]
    rowSums(w * d[, W + K * r + seq_len(K), drop = FALSE])
  }
  vapply(seq_len(a$effectDim), function(r)
    ess(vapply(draws, popMean, numeric(nrow(draws[[1]])), r = r)), 0)
}

# One call of the interface's entry point with the given mixture moves.
run_moves <- function(args, burnin, nKeep, moves, thin = 1L) {
  args$burnin <- as.integer(burnin)
  args$nKeep <- as.integer(nKeep)
  args$thin <- as.integer(thin)
  options <- c(list(base = "components"), moves)
  do.call(.Call, c(list("R_korvelinRun"), unname(args[arg_order()]),
                   list(options), list(PACKAGE = "korvelin")))
}


# The new user's case: 5,000 groups of 10 observations, random intercept and
# slope, three true clusters, components = 20, 4 chains of 2,000 iterations.
rhatTable <- function(smoke, say) {
  groups <- if (smoke) 100 else 5000
  iter <- if (smoke) 200 else 2000
  dat <- newUserData(groups)
  say(sprintf(paste0("R-hat (posterior::rhat) and bulk ESS of korvelin(y ~ x, ~ x | g, ",
                     "components = 20, iter = %d, chains = 4, seed = 1), %d groups x 10 ",
                     "observations, three true clusters; target R-hat < 1.05:"),
              iter, groups))
  say("")
  say("| sampler | seconds | R-hat n_clusters | ESS n_clusters | R-hat alpha | ESS alpha |")
  say("|---|---|---|---|---|---|")
  for (sm in c("blocked", "moves", "split-merge")) {
    secs <- elapsed(fit <- suppressWarnings(
      korvelin(y ~ x, random = ~ x | g, data = dat, components = 20, iter = iter,
               chains = 4, seed = 1, sampler = sm, progress = FALSE)))
    m <- function(v) sapply(fit$draws, function(d) d[, v])
    say(sprintf("| %s | %.0f | %.3f | %.0f | %.3f | %.0f |", sm, secs,
                posterior::rhat(m("n_clusters")), posterior::ess_bulk(m("n_clusters")),
                posterior::rhat(m("alpha")), posterior::ess_bulk(m("alpha"))))
  }
  say("")
}

mixingMain()
