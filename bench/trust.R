# Time until every quantity can be trusted: the default sampler against the blocked one, runs doubled until R-hat and bulk ESS meet their targets.
#
# Rscript bench/trust.R [--cases small,S1,G5000,U200k] [--iter 500] [--max-iter 16000]
#                       [--samplers split-merge,blocked] [--threads 1] [--moves-every M]
#                       [--seeds 1,2,...] [--init fit|clusters] [--satellites 0|1] [--out FILE]
# Quantities: the error variance, every fixed coefficient, every effect
# variance, alpha and the number of occupied clusters. Target: R-hat
# (posterior::rhat) below 1.05 and bulk ESS (posterior::ess_bulk) at least
# 400 over 4 chains. Each case and sampler runs 4 chains of --iter
# iterations (half of them burn-in, as korvelin()'s default), then of twice
# as many, and so on up to --max-iter; the time to trust is the wall time of
# the first run that meets the target (no earlier run counted), else "not
# met" with the quantity farthest from it. The chains run one after the
# other, each on --threads threads.
#   small  60 units x 10 observations, p 4, q 2 correlated, K 10 (bench/small.R)
#   S1     1,000 units x 10, q 2, 5 fixed, a spline of 20, K 20 (bench/mixing.R):
#          through the interface's entry point from its own start (every unit
#          in component 1), as bench/mixing.R runs it; seeds 41 to 44
#   G5000  5,000 groups x 10, y ~ x, random = ~ x | g, K 20 (bench/mixing.R)
#   U20k   U200k's model on 20,000 units of the same kind (not in the default
#          cases; about 0.013 s per iteration)
#   U200k  200,000 units x 5, y ~ x + (x || g), K 20 (bench/scale.R); about
#          0.18 s per iteration, so cap it (--max-iter 2000: runs of 4 x 500,
#          1,000, 2,000, about 40 minutes per sampler)
# small, G5000 and U200k run korvelin()'s chains (its run options and start,
# seed 1) and keep only the monitored draws; a run beyond 8,000 iterations
# (U200k: 500) is thinned to 4,000 (250) kept draws per chain. `--cap-U200k
# N` caps that case alone (default 2,000). `--init clusters` starts small,
# G5000 and U200k as korvelin(init = "clusters") does (S1 keeps its start).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
cases <- strsplit(value("--cases", "small,S1,G5000,U200k"), ",")[[1]]
samplers <- strsplit(value("--samplers", "split-merge,blocked"), ",")[[1]]
iter0 <- as.integer(value("--iter", 500))
maxIter <- as.integer(value("--max-iter", 16000))
capBig <- as.integer(value("--cap-U200k", 2000))
threads <- as.integer(value("--threads", 1))
# Seeds of korvelin()'s chains (S1: chain c of seed s from set.seed(40 + c + 100 (s - 1))).
seeds <- as.integer(strsplit(value("--seeds", "1"), ",")[[1]])
outFile <- value("--out", "")
init <- value("--init", "fit")
# korvelin()'s schedule of the moves beyond the blocked sweep, or every
# --moves-every iterations.
movesEvery <- value("--moves-every", "")
if (nzchar(movesEvery)) options(korvelin.moves_every = as.integer(movesEvery))
# --satellites 1: the split-merge sampler with the located splits and merges
# (options(korvelin.satellite_moves = TRUE)).
satellites <- identical(value("--satellites", "0"), "1")
if (satellites) options(korvelin.satellite_moves = TRUE)
options(korvelin.check_convergence = FALSE)
chains <- 4L

smallData <- function() {
  # bench/small.R's data set, drawn in the same order.
  set.seed(1)
  n <- 60; m <- 10; N <- n * m
  g <- factor(rep(seq_len(n), each = m))
  x1 <- rnorm(n)[g]; x2 <- rnorm(N); t <- rnorm(N)
  cl <- sample(1:3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
  b0 <- c(-2, 0, 2)[cl] + rnorm(n, 0, 0.3)
  b1 <- c(0.5, -0.5, 0)[cl] + rnorm(n, 0, 0.2)
  data.frame(x1 = x1, x2 = x2, t = t, g = g,
             y = 1 + 0.5 * x1 - 0.3 * x2 + 0.4 * t + b0[g] + b1[g] * t + rnorm(N))
}

# korvelin()'s own run without its storage of every draw: its model,
# arguments, run options and start (a fit of two iterations gives them), the
# chains from seed 1's streams, each chain's draws mapped to the data's scale
# and only the monitored columns kept. Timed: the start and the 4 chains.
# Kept draws beyond `maxKeep` per chain are thinned (both samplers alike),
# which on 200,000 units keeps a chain's raw result near 1 GB.
fitCase <- function(formula, data, K, maxKeep = 4000L, ...) {
  ns <- asNamespace("korvelin")
  extra <- list(...)
  setups <- list()
  function(sampler, iter, seed) {
    if (is.null(setups[[sampler]])) {
      setups[[sampler]] <<- do.call(korvelin, c(list(formula, data = data, components = K, iter = 2,
                                                     burnin = 1, chains = 1, seed = 1, keep = FALSE,
                                                     sampler = sampler, progress = FALSE,
                                                     threads = threads, init = init), extra))
    }
    f0 <- setups[[sampler]]
    burnin <- iter %/% 2L
    thin <- max(1L, as.integer(ceiling((iter - burnin) / maxKeep)))
    nKeep <- (iter - burnin) %/% thin
    a <- ns$.model_args(f0$model, f0$priors, f0$alpha, as.integer(K), burnin, nKeep, thin,
                        .Machine$integer.max)
    attr(a, "options") <- NULL
    covariance <- isTRUE(f0$options$effectCovariance)
    keepCols <- NULL
    store <- function(raw) {
      d <- ns$.dpm_draws(raw, f0$model, as.integer(K), integer(0), covariance)$draws
      if (is.null(keepCols))
        keepCols <<- grep("^(sigma2|beta\\[|effect_var\\[|alpha$|n_clusters$)", colnames(d), value = TRUE)
      d[, keepCols, drop = FALSE]
    }
    secs <- elapsed({
      point <- ns$.start_point(a, f0$options)
      groups <- ns$.start_groups(init, a)
      out <- ns$.run_chains(a, "components", chains, as.integer(seed), FALSE, f0$options, store = store,
                            nIter = as.integer(burnin + thin * nKeep),
                            start = function(a, o) ns$.start_chain(point, a, o, groups))
    })
    list(secs = secs, thin = thin, schedule = f0$options[c("movesEvery", "scaleEvery")],
         q = sapply(keepCols, function(v) sapply(out, function(d) d[, v]), simplify = FALSE))
  }
}

# S1 through the entry point: its draws' columns by the result's layout.
s1Case <- function() {
  a <- simulate_scenario(1000, 10, 2, 5, 20, 20, seed = 101)$args
  W <- result_width(a)
  n <- a$nUnits; q <- a$effectDim
  effectVarCol <- 1 + 3 * a$nFixed + a$nPenalized + 1 + 2 * q * n + seq_len(q)
  cols <- c(list(sigma2 = 1), setNames(as.list(1 + seq_len(a$nFixed)),
                                       sprintf("beta[%d]", seq_len(a$nFixed))),
            setNames(as.list(effectVarCol), sprintf("effect_var[%d]", seq_len(q))),
            list(alpha = W - n, n_clusters = W - n - 1))
  function(sampler, iter, seed) {
    moves <- c(list(base = "components", threads = threads),
               if (sampler != "blocked") c(korvelin:::.sampler_moves(sampler),
                                           korvelin:::.block_moves(a)),
               korvelin:::.moves_every(a, sampler))
    a$burnin <- as.integer(iter %/% 2)
    a$nKeep <- as.integer(iter - iter %/% 2)
    secs <- 0
    d <- vector("list", chains)
    for (ch in seq_len(chains)) {
      set.seed(40 + ch + 100 * (seed - 1))
      secs <- secs + elapsed(d[[ch]] <- do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                                                          list(moves), list(PACKAGE = "korvelin"))))
    }
    list(secs = secs, schedule = moves[c("movesEvery", "scaleEvery")],
         q = lapply(cols, function(j) sapply(d, function(x) x[, j])))
  }
}

caseOf <- function(nm) {
  switch(nm,
    small = fitCase(y ~ x1 + x2 + t + (t | g), smallData(), 10),
    S1 = s1Case(),
    G5000 = fitCase(y ~ x, newUserData(5000), 20, random = ~ x | g),
    U20k = { set.seed(5L); fitCase(y ~ x + (x || g), three_cluster_data(20000, 5, 7L), 20) },
    U200k = { set.seed(5L); fitCase(y ~ x + (x || g), three_cluster_data(200000, 5, 7L), 20, maxKeep = 250L) },
    stop("unknown case ", nm))
}

# R-hat and bulk ESS of every quantity; a constant quantity has neither and
# fails the target.
diagnose <- function(qs) {
  t(vapply(qs, function(m) {
    if (!all(is.finite(m)) || var(as.vector(m)) == 0) return(c(rhat = NA, ess = NA))
    c(rhat = posterior::rhat(m), ess = posterior::ess_bulk(m))
  }, numeric(2)))
}
meets <- function(dg) all(!is.na(dg)) && all(dg[, "rhat"] < 1.05) && all(dg[, "ess"] >= 400)
# The quantity farthest from the target: R-hat's excess over 1.05 and ESS's
# shortfall from 400 in units of the target's margin.
worst <- function(dg, short = FALSE) {
  score <- ifelse(is.na(dg[, "ess"]), Inf,
                  pmax((dg[, "rhat"] - 1) / 0.05, 400 / dg[, "ess"]))
  i <- which.max(score)
  sprintf(if (short) "%s %.2f/%.0f" else "%s (R-hat %.3f, ESS %.0f)", rownames(dg)[i], dg[i, "rhat"], dg[i, "ess"])
}

report <- bench_report()
say <- report$say
say(sprintf("Command: `Rscript bench/trust.R%s`; %s UTC; %d chains one after the other, %d thread(s) each.",
            if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "",
            format(Sys.time(), tz = "UTC"), chains, threads))
say("")
say("| case | sampler | time to trust (s) | runs: 4 x iter (s; worst quantity R-hat/ESS) | at the last run: worst quantity | at the last run: effect variances R-hat/ESS |")
say("|---|---|---|---|---|---|")
for (nm in cases) {
  run <- caseOf(nm)
  cap <- if (nm == "U200k") min(maxIter, capBig) else maxIter
  for (sm in samplers) for (seed in seeds) {
    iter <- iter0
    runs <- character()
    result <- NULL
    repeat {
      r <- run(sm, iter, seed)
      dg <- diagnose(r$q)
      runs <- c(runs, sprintf("%d (%.1f s%s; %s)", iter, r$secs,
                              if (!is.null(r$thin) && r$thin > 1L) sprintf(", thin %d", r$thin) else "",
                              worst(dg, short = TRUE)))
      if (meets(dg)) { result <- sprintf("%.1f", r$secs); break }
      if (2L * iter > cap) { result <- sprintf("not met at 4 x %d", iter); break }
      iter <- 2L * iter
    }
    sched <- unlist(r$schedule)
    label <- if (length(sched) && any(sched > 1))
      sprintf("%s (moves every %d, scales every %d)", sm, sched[["movesEvery"]], sched[["scaleEvery"]]) else sm
    if (init != "fit" && nm != "S1") label <- sprintf("%s, init %s", label, init)
    if (satellites && sm == "split-merge" && nm != "S1") label <- sprintf("%s, located splits and merges", label)
    ev <- grep("^effect_var", rownames(dg))
    say(sprintf("| %s | %s | %s%s | %s | %s | %s |", nm, label, if (length(seeds) > 1) sprintf("seed %d: ", seed) else "",
                result, paste(runs, collapse = ", "), worst(dg),
                paste(sprintf("%s %.2f/%.0f", rownames(dg)[ev], dg[ev, "rhat"], dg[ev, "ess"]), collapse = ", ")))
  }
}
if (nzchar(outFile)) writeLines(report$lines(), outFile)
