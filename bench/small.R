# Cost per iteration of the samplers on a small model, where fixed costs per iteration show.
#
# Rscript bench/small.R [--iter 20000] [--reps 5] [--threads 1] [--moves-every M]
# One data set of 60 units x 10 observations, four fixed columns (an
# intercept, a between-unit covariate, a within-unit one and the slope's
# covariate), correlated unit effects of an intercept and a slope, three true
# clusters, 10 components. Each sampler runs one chain through the
# interface's entry point with the options korvelin() gives it; the compiled
# sampler alone is timed, and the cost of a run of iter / 10 iterations is
# taken off so that set-up and the storing of draws do not count. Pin it to
# one core (taskset -c N) on a busy machine.
suppressPackageStartupMessages(library(korvelin))
arg <- function(name, default) {
  a <- commandArgs(TRUE)
  i <- match(paste0("--", name), a)
  if (is.na(i)) default else as.numeric(a[i + 1])
}
iter <- arg("iter", 20000)
reps <- arg("reps", 5)
threads <- arg("threads", 1)
# The moves' schedule of korvelin() (every 16th iteration on this model,
# the scales every second), or both every --moves-every iterations.
if (!is.na(arg("moves-every", NA))) options(korvelin.moves_every = arg("moves-every", NA))
set.seed(1)
n <- 60
m <- 10
N <- n * m
g <- factor(rep(seq_len(n), each = m))
x1 <- rnorm(n)[g]
x2 <- rnorm(N)
t <- rnorm(N)
cl <- sample(1:3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
b0 <- c(-2, 0, 2)[cl] + rnorm(n, 0, 0.3)
b1 <- c(0.5, -0.5, 0)[cl] + rnorm(n, 0, 0.2)
d <- data.frame(x1 = x1, x2 = x2, t = t, g = g,
                y = 1 + 0.5 * x1 - 0.3 * x2 + 0.4 * t + b0[g] + b1[g] * t + rnorm(N))
model <- korvelin:::.build_model(y ~ x1 + x2 + t + (t | g), NULL, NULL, d, stats::na.omit, TRUE,
                                 NULL, NULL, korvelin:::.check_family(gaussian()))

run <- function(sampler, iterations) {
  nKeep <- as.integer(iterations / 2)
  args <- korvelin:::.model_args(model, korvelin_priors(), dp_alpha(shape = 2, rate = 2), 10L,
                                 as.integer(iterations) - nKeep, nKeep, 1L,
                                 .Machine$integer.max)
  options <- c(attr(args, "options"), korvelin:::.sampler_moves(sampler),
               if (sampler != "blocked") korvelin:::.block_moves(args),
               korvelin:::.moves_every(args, sampler),
               list(threads = as.integer(threads)))
  attr(args, "options") <- NULL
  set.seed(2)
  system.time(korvelin:::.dpm_run(args, "components", options))[["elapsed"]]
}
msPerIteration <- function(sampler) {
  1000 * (run(sampler, iter) - run(sampler, iter / 10)) / (iter - iter / 10)
}
# The samplers in turn within each repetition, so that a change in the
# machine's load or clock between repetitions shows in all three alike; the
# ratio is the median of the repetitions' ratios.
samplers <- c("blocked", "moves", "split-merge")
ms <- t(replicate(reps, vapply(samplers, msPerIteration, 0)))
ratio <- ms / ms[, "blocked"]
schedule <- korvelin:::.moves_every(list(effectDim = 2L, nUnits = n), "split-merge")
cat(sprintf("%d units x %d observations, q 2, p 4, K 10, %d iterations, %d thread(s), median of %d; moves every %d iterations, scales every %d\n",
            n, m, as.integer(iter), as.integer(threads), as.integer(reps),
            schedule$movesEvery, schedule$scaleEvery))
cat(sprintf("%-12s %8s %8s\n", "sampler", "ms/iter", "ratio"))
for (s in samplers) {
  cat(sprintf("%-12s %8.4f %8.2f\n", s, median(ms[, s]), median(ratio[, s])))
}
