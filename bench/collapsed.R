# ESS per iteration of the intercept and the variances on crossed designs of growing size, with the further factor's effects drawn jointly with the mixture's level or not.
#
# Rscript bench/collapsed.R [--levels 200,500,2000] [--iter N] [--chains C] [--rows R] [--out FILE]
# Crossed a x b with a of L levels (the mixture's, two clusters) and b of
# L / 2, R rows per a level (default 10); y = 2 + a + b + e. Each size is
# fitted with the joint draw of the factor's effects and the mixture's level
# (collapsed) and without it (the blocked draw and the translation given
# the effects, sampler = "moves" with collapsedFactors off), C chains of N
# iterations each (half burn-in). Reported: bulk ESS per kept iteration of
# beta[(Intercept)], sigma2, the mixture's whole variance and re_var[b].
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
levels <- as.integer(strsplit(value("--levels", "200,500,2000"), ",")[[1]])
iter <- as.integer(value("--iter", 2000))
chains <- as.integer(value("--chains", 4))
rows <- as.integer(value("--rows", 10))
options(korvelin.check_convergence = FALSE)

crossed <- function(L) {
  set.seed(L)
  n <- rows * L; nb <- max(2L, L %/% 2L)
  a <- sample.int(L, n, TRUE); b <- sample.int(nb, n, TRUE)
  ua <- ifelse(seq_len(L) %% 3 == 0, 1.5, -0.75) + rnorm(L, sd = 0.5)
  data.frame(y = 2 + ua[a] + rnorm(nb, sd = 0.7)[b] + rnorm(n),
             a = factor(a, levels = seq_len(L)), b = factor(b, levels = seq_len(nb)))
}

mixtureVar <- function(d) {
  w <- d[, grep("^w\\[", colnames(d)), drop = FALSE]
  mu <- d[, grep("^loc\\[[0-9]+,\\(Intercept\\)\\]", colnames(d)), drop = FALSE]
  m <- rowSums(w * mu)
  d[, "effect_var[(Intercept)]"] + rowSums(w * (mu - m)^2)
}

# The fit with the joint draw switched off (on = FALSE): the chains run
# with the interface's run options less it.
withCollapsed <- function(on, expr) {
  if (on) return(expr)
  run <- korvelin:::.run_chains
  ns <- asNamespace("korvelin")
  plain <- function(args, base, chains, seed, progress, options = NULL, ...) {
    options$collapsedFactors <- NULL
    run(args, base, chains, seed, progress, options, ...)
  }
  utils::assignInNamespace(".run_chains", plain, ns)
  on.exit(utils::assignInNamespace(".run_chains", run, ns))
  expr
}

report <- bench_report()
say <- report$say
say(sprintf("bench/collapsed.R --levels %s --iter %d --chains %d --rows %d: bulk ESS per kept iteration (and ms/iter)",
            paste(levels, collapse = ","), iter, chains, rows))
qs <- c("beta[(Intercept)]", "sigma2", "mixture_var", "re_var[b,(Intercept)]")
say(sprintf("%6s %-9s %s %8s", "levels", "draw", paste(sprintf("%22s", qs), collapse = ""), "ms/iter"))
for (L in levels) {
  d <- crossed(L)
  for (on in c(FALSE, TRUE)) {
    fit <- NULL
    el <- system.time(fit <- withCollapsed(on, korvelin(y ~ 1 + (1 | a) + (1 | b), data = d, mixture = ~ a,
                                                        components = 10, iter = iter, chains = chains,
                                                        seed = 7, progress = FALSE, threads = 1)))[["elapsed"]]
    ess <- vapply(qs, function(v) {
      m <- vapply(fit$draws, function(x) if (v == "mixture_var") mixtureVar(x) else x[, v],
                  numeric(nrow(fit$draws[[1]])))
      posterior::ess_bulk(m) / length(m)
    }, 0)
    say(sprintf("%6d %-9s %s %8.2f", L, if (on) "collapsed" else "plain",
                paste(sprintf("%22.3f", ess), collapse = ""), 1000 * el / (iter * chains)))
  }
}
out <- value("--out", NULL)
if (!is.null(out)) writeLines(report$lines(), out)
