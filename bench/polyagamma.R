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

# The gamma series' error: its third and fourth cumulants, over sd^3 and
# sd^4, less the exact ones (b (r - 1)! sum_k w_k^r, to 2e6 terms), at b = 1;
# both scale as b^-1/2 and 1/b. M terms as polyagamma.cpp takes them.
cat(sprintf("\n%-8s %6s %12s %12s\n", "|z|", "M", "third", "fourth"))
for (z in c(0, 2, 10, 50, 300, 1000, 4063, 1e4)) {
  M <- min(4096, 32 + ceiling(z))
  w <- 1 / (2 * pi^2 * ((seq_len(2e6) - 0.5)^2 + z^2 / (4 * pi^2)))
  rest <- w[-seq_len(M)]
  m <- sum(rest)
  v <- sum(rest^2)
  shape <- m^2 / v
  scale <- v / m
  sd <- sqrt(sum(w^2))
  third <- (2 * sum(w[seq_len(M)]^3) + 2 * shape * scale^3 - 2 * sum(w^3)) / sd^3
  fourth <- (6 * sum(w[seq_len(M)]^4) + 6 * shape * scale^4 - 6 * sum(w^4)) / sd^4
  cat(sprintf("%-8g %6d %12.2e %12.2e\n", z, M, third, fourth))
}
