# Polya-Gamma draws per second: PG(1, z) for a few z, and whole b on both sides of the switch from a sum of PG(1) draws to the gamma series.
# R_LIBS=$PWD/lib Rscript bench/polyagamma.R [--n DRAWS] [--reps R]
suppressPackageStartupMessages(library(korvelin))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else as.numeric(args[i + 1])
}
n <- opt("--n", 2e6)
reps <- opt("--reps", 3)
pg <- function(n, b, z) {
  .Call("R_korvelinTestPolyaGamma", n, as.double(b), as.double(z), PACKAGE = "korvelin")
}
# Best of `reps` runs of `count` draws, in draws per second; the hook's loop
# around the draws and its result vector are part of the time.
rate <- function(count, b, z) {
  best <- Inf
  for (r in seq_len(reps)) best <- min(best, system.time(pg(count, b, z))[["elapsed"]])
  count / best
}
set.seed(1)
cat(sprintf("%-22s %14s %14s\n", "draw", "draws/s", "ns/draw"))
show <- function(label, r) cat(sprintf("%-22s %14.0f %14.1f\n", label, r, 1e9 / r))
for (z in c(0, 0.5, 2, 5, 20, 50)) show(sprintf("PG(1, %g)", z), rate(n, 1, z))
# A run of logit observations: each draw its own z.
zs <- rnorm(n, 0, 3)
show("PG(1, z ~ N(0, 9))", rate(n, 1, zs))
# Whole b near the switch (exact up to b = 18 at z = 0, 46 at z = 50), and
# the cost per PG(1) of a sum and per term of the series it weighs against.
for (z in c(0, 50)) for (b in c(2, 10, 18, 19, 46, 47, 200, 0.5, 2.5)) {
  r <- rate(max(1e4, round(n / max(b, 10))), b, z)
  show(sprintf("PG(%g, %g)", b, z), r)
}
