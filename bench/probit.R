# Cost per iteration of the probit, logit, poisson and negative binomial samplers against the gaussian one on the same design.
#
# Rscript bench/probit.R [--units N] [--size M] [--iter I] [--threads T] [--integrated 0|1] [--compare-fixed R]
# One data set of N units x M observations (defaults 2,000 x 10), a fixed
# design of an intercept and four covariates and unit effects of an
# intercept and a slope, two true clusters; the binary response thresholds
# the normal one at 0, the poisson counts have mean exp(eta / 2) and the
# negative binomial's the same mean and size 2. Every run goes through the
# interface's entry point with
# the default sampler's moves, 20 components, and the compiled sampler alone
# is timed (no start, no storing of the draws). The fixed coefficients are
# drawn with the unit effects integrated out where the interface does so
# (--integrated 0: given the unit effects, for every family).
# --compare-fixed R times only the probit and the logit, R times each with
# the fixed coefficients integrated and given the effects in turn, and
# prints the medians.
suppressPackageStartupMessages(library(korvelin))
arg <- function(name, default) {
  a <- commandArgs(TRUE)
  i <- match(paste0("--", name), a)
  if (is.na(i)) default else as.numeric(a[i + 1])
}
n <- arg("units", 2000)
m <- arg("size", 10)
iter <- arg("iter", 1000)
threads <- arg("threads", 1)
integrated <- arg("integrated", 1) != 0
set.seed(1)
N <- n * m
g <- factor(rep(seq_len(n), each = m))
X <- matrix(rnorm(N * 4), N, 4, dimnames = list(NULL, paste0("x", 1:4)))
t <- rnorm(N)
b0 <- c(-1, 1)[rep(1:2, length.out = n)] + rnorm(n, 0, 0.3)
b1 <- rnorm(n, 0, 0.3)
eta <- drop(X %*% c(0.5, -0.3, 0.2, 0)) + 0.4 * t + b0[g] + b1[g] * t
d <- data.frame(X, t = t, g = g, y = eta + rnorm(N))
d$yb <- as.numeric(d$y > 0)
d$yc <- rnbinom(N, size = 2, mu = exp(eta / 2))
d$yp <- rpois(N, exp(eta / 2))

time <- function(formula, family, integrated = get("integrated", envir = globalenv())) {
  model <- korvelin:::.build_model(formula, NULL, NULL, d, stats::na.omit, TRUE, NULL, NULL,
                                   korvelin:::.check_family(family))
  args <- korvelin:::.model_args(model, korvelin_priors(), dp_alpha(shape = 2, rate = 2), 20L,
                                 as.integer(iter / 2), as.integer(iter / 2), 1L, .Machine$integer.max)
  options <- c(attr(args, "options"), korvelin:::.sampler_moves("split-merge"),
               korvelin:::.block_moves(args, exact = identical(family$family, "poisson")),
               if (integrated) korvelin:::.integrated_fixed(args, model),
               list(threads = as.integer(threads)))
  attr(args, "options") <- NULL
  set.seed(2)
  s <- system.time(korvelin:::.dpm_run(args, "components", options))[["elapsed"]]
  1000 * s / iter
}
reps <- arg("compare-fixed", 0)
if (reps > 0) {
  for (fam in list(binomial(link = "probit"), binomial(link = "logit"))) {
    ms <- sapply(seq_len(reps), function(r)
      c(on = time(yb ~ x1 + x2 + x3 + x4 + t + (t || g), fam, TRUE),
        off = time(yb ~ x1 + x2 + x3 + x4 + t + (t || g), fam, FALSE)))
    cat(sprintf("%s: %.3f ms/iteration integrated, %.3f given the effects (medians of %d; ratio %.3f)\n",
                fam$link, median(ms["on", ]), median(ms["off", ]), reps,
                median(ms["on", ]) / median(ms["off", ])))
  }
  quit(save = "no")
}
gauss <- time(y ~ x1 + x2 + x3 + x4 + t + (t || g), gaussian())
probit <- time(yb ~ x1 + x2 + x3 + x4 + t + (t || g), binomial(link = "probit"))
logit <- time(yb ~ x1 + x2 + x3 + x4 + t + (t || g), binomial(link = "logit"))
negbin <- time(yc ~ x1 + x2 + x3 + x4 + t + (t || g), negbinomial())
cat(sprintf("%d units x %d observations, %d iterations, %d thread(s), fixed coefficients %s\n",
            n, m, iter, threads, if (integrated) "with the effects integrated out" else "given the effects"))
cat(sprintf("gaussian %.3f ms/iteration, probit %.3f ms/iteration, ratio %.2f\n",
            gauss, probit, probit / gauss))
cat(sprintf("logit %.3f ms/iteration, ratio to gaussian %.2f\n", logit, logit / gauss))
cat(sprintf("negbinomial %.3f ms/iteration, ratio to gaussian %.2f, to logit %.2f (mean count %.2f)\n",
            negbin, negbin / gauss, negbin / logit, mean(d$yc)))
pois <- time(yp ~ x1 + x2 + x3 + x4 + t + (t || g), poisson())
cat(sprintf("poisson %.3f ms/iteration, ratio to gaussian %.2f\n", pois, pois / gauss))
