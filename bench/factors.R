# Crossed, nested and InstEval fits with further grouping factors: ms per iteration, time to converged variances, and lmer's fit time.
#
# Rscript bench/factors.R [--size F] [--iter N] [--max-iter M] [--cases crossed,nested,insteval] [--components K]
#                         [--init fit|clusters] [--satellites 0|1]
# --size scales every design (0.1 for a quick run): crossed 2,000 x 1,000
# levels with 100,000 observations, nested 500 schools x 8 classes x 25
# pupils, and InstEval's rows subsampled. The convergence run starts at
# --iter iterations per chain (half of them burn-in, as korvelin's default)
# and doubles them until every variance has bulk ESS 400 and R-hat below
# 1.01 over 4 chains, or --max-iter is reached; then the time to the target
# is extrapolated from the ESS per second and marked so.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages({library(korvelin); library(lme4)})
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
size <- as.numeric(value("--size", 1))
iter0 <- as.integer(value("--iter", 1000))
maxIter <- as.integer(value("--max-iter", 16000))
components <- as.integer(value("--components", 10))
init <- value("--init", "fit")
# --satellites 1: the located splits and merges of the default sampler
# (options(korvelin.satellite_moves = TRUE)).
if (identical(value("--satellites", "0"), "1")) options(korvelin.satellite_moves = TRUE)
cases <- strsplit(value("--cases", "crossed,nested,insteval"), ",")[[1]]
options(korvelin.check_convergence = FALSE)

crossedData <- function(size) {
  set.seed(21)
  na <- max(20L, round(2000 * size)); nb <- max(10L, round(1000 * size)); n <- round(1e5 * size)
  a <- sample.int(na, n, TRUE); b <- sample.int(nb, n, TRUE)
  # The a effects come from two groups, as the mixture is there for.
  ua <- ifelse(seq_len(na) %% 3 == 0, 1.5, -0.75) + rnorm(na, sd = 0.5)
  data.frame(y = 2 + ua[a] + rnorm(nb, sd = 0.7)[b] + rnorm(n),
             a = factor(a, levels = seq_len(na)), b = factor(b, levels = seq_len(nb)))
}

nestedData <- function(size) {
  set.seed(22)
  ns <- max(10L, round(500 * size)); nc <- 8L; np <- 25L
  school <- rep(seq_len(ns), each = nc * np)
  class <- rep(seq_len(nc), each = np, times = ns)
  cls <- (school - 1L) * nc + class
  x <- rnorm(length(school))
  data.frame(y = 1 + 0.5 * x + rnorm(ns, sd = 0.8)[school] + rnorm(ns * nc, sd = 0.4)[cls] +
               rnorm(length(school)),
             x = x, school = factor(school), class = factor(class))
}

instEvalData <- function(size) {
  d <- as.data.frame(lme4::InstEval)
  if (size < 1) {
    set.seed(23)
    d <- d[sort(sample.int(nrow(d), round(nrow(d) * size))), ]
  }
  d$y <- as.numeric(d$y)
  droplevels(d)
}

benchCases <- list(
  crossed = list(data = function() crossedData(size), formula = y ~ 1 + (1 | a) + (1 | b), mixture = ~ a),
  nested = list(data = function() nestedData(size), formula = y ~ x + (1 | school/class), mixture = ~ school),
  insteval = list(data = function() instEvalData(size), formula = y ~ service + (1 | s) + (1 | d) + (1 | dept),
                  mixture = ~ s))

# The variance of the mixture's intercepts, sum_k w_k (D + (mu_k - mean)^2):
# what lmer's variance of that factor estimates. D alone (effect_var) is the
# spread within a component, which trades off with the locations' spread.
mixtureVar <- function(d) {
  w <- d[, grep("^w\\[", colnames(d)), drop = FALSE]
  mu <- d[, grep("^loc\\[[0-9]+,\\(Intercept\\)\\]", colnames(d)), drop = FALSE]
  m <- rowSums(w * mu)
  d[, "effect_var[(Intercept)]"] + rowSums(w * (mu - m)^2)
}

# Bulk ESS and R-hat over the chains of every variance: sigma2, the further
# factors' re_var, the mixture's D and the mixture's whole variance.
varianceDiagnostics <- function(fit) {
  cols <- grep("^(sigma2|effect_var\\[|re_var\\[)", colnames(fit$draws[[1]]), value = TRUE)
  column <- function(d, v) if (v == "mixture_var") mixtureVar(d) else d[, v]
  t(vapply(c(cols, "mixture_var"), function(v) {
    m <- vapply(fit$draws, function(d) column(d, v), numeric(nrow(fit$draws[[1]])))
    c(ess = posterior::ess_bulk(m), rhat = posterior::rhat(m), median = stats::median(m))
  }, numeric(3)))
}

fitOnce <- function(cs, d, iter, chains, seed) {
  korvelin(cs$formula, data = d, mixture = cs$mixture, components = components,
           iter = iter, chains = chains, seed = seed, progress = FALSE, threads = 1, init = init)
}

report <- bench_report()
say <- report$say
say(sprintf("bench/factors.R --size %g --iter %d --max-iter %d, components %d, init %s, 1 thread, chains in sequence",
            size, iter0, maxIter, components, init))
for (nm in cases) {
  cs <- benchCases[[nm]]
  d <- cs$data()
  lmerTime <- system.time(ref <- lme4::lmer(cs$formula, data = d, REML = TRUE))[["elapsed"]]
  # ms per iteration from the difference of two one-chain runs, so that the
  # set-up and the post-processing drop out.
  short <- 100L; long <- 300L
  t1 <- system.time(fitOnce(cs, d, short, 1, 1))[["elapsed"]]
  t2 <- system.time(fitOnce(cs, d, long, 1, 1))[["elapsed"]]
  msIter <- 1000 * (t2 - t1) / (long - short)
  # Every run is kept: a target is timed by the first run that meets it.
  runs <- list()
  iter <- iter0
  repeat {
    elapsed <- system.time(fit <- fitOnce(cs, d, iter, 4, 2))[["elapsed"]]
    dg <- varianceDiagnostics(fit)
    runs[[length(runs) + 1L]] <- list(iter = iter, elapsed = elapsed, dg = dg)
    met <- all(dg[, "ess"] >= 400) && all(dg[, "rhat"] < 1.01)
    if (met || 2L * iter > maxIter) break
    iter <- 2L * iter
  }
  # Not met by any run: the last run's time scaled to ESS 400 at its ESS
  # per second, which assumes R-hat follows.
  target <- function(rows) {
    for (r in runs) {
      if (all(r$dg[rows, "ess"] >= 400) && all(r$dg[rows, "rhat"] < 1.01)) break
    }
    e <- r$dg[rows, "ess"]
    ok <- all(e >= 400) && all(r$dg[rows, "rhat"] < 1.01)
    sprintf("at 4 x %d iter: min bulk ESS %.0f (%s), max R-hat %.3f, ESS/s %.2f; time to ESS 400 and R-hat < 1.01 %.0f s%s",
            r$iter, min(e), rownames(r$dg)[rows][which.min(e)], max(r$dg[rows, "rhat"]),
            min(e) / r$elapsed, if (ok) r$elapsed else r$elapsed * 400 / min(e),
            if (ok) " (met)" else " (extrapolated)")
  }
  say(sprintf("%s: %d rows, levels %s; lmer %.1f s; korvelin %.2f ms/iter; runs of 4 chains x %s iter",
              nm, nrow(d), paste(vapply(ref@flist, nlevels, 1L), collapse = " x "), lmerTime, msIter,
              paste(vapply(runs, function(r) sprintf("%d (%.1f s)", r$iter, r$elapsed), ""), collapse = ", ")))
  say("  every variance: ", target(seq_len(nrow(dg))))
  say("  without D: ", target(which(rownames(dg) != "effect_var[(Intercept)]")))
  vc <- as.data.frame(lme4::VarCorr(ref))
  say(sprintf("  sd: lmer %s; korvelin medians %s",
              paste(sprintf("%s %.3f", vc$grp[is.na(vc$var2)], vc$sdcor[is.na(vc$var2)]), collapse = ", "),
              paste(sprintf("%s %.3f", rownames(dg), sqrt(dg[, "median"])), collapse = ", ")))
}
out <- value("--out", NULL)
if (!is.null(out)) writeLines(report$lines(), out)
