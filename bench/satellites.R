# The tallies of bench/satellites.sh on U20k (bench/trust.R's case): korvelin()'s chains from init = "clusters", one after the other.
#
# Rscript bench/satellites.R [--units 20000] [--iter 2000] [--chains 2] [--sampler split-merge]
#                            [--init clusters] [--satellites 0|1]
# Run through bench/satellites.sh, which builds the tallying library; with
# the plain library it only fits. Each chain prints, per size class of a
# component, the mean number present, births and deaths per 1,000
# iterations by the step that made them, and the units leaving such
# components per iteration; then the split-merge proposals by the smaller
# of their components' sizes. Last, from the kept draws (with either
# library), per chain the autocorrelation times of n_clusters and of the
# number of components of each size.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
G <- as.integer(value("--units", 20000))
iter <- as.integer(value("--iter", 2000))
chains <- as.integer(value("--chains", 2))
sampler <- value("--sampler", "split-merge")
init <- value("--init", "clusters")
satellites <- as.integer(value("--satellites", 0))
if (satellites > 0) options(korvelin.satellite_moves = TRUE)
options(korvelin.check_convergence = FALSE)
set.seed(5L)
d <- three_cluster_data(G, 5, 7L)
secs <- system.time(f <- korvelin(y ~ x + (x || g), data = d, components = 20, iter = iter,
                                  chains = chains, seed = 1, progress = FALSE, keep = FALSE,
                                  sampler = sampler, init = init))[["elapsed"]]
cat(sprintf("Command: `sh bench/satellites.sh%s`; %d units, %d x %d iterations, %s, init %s: %.0f s\n",
            if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "", G, chains, iter,
            sampler, init, secs))
for (v in c("n_clusters", "alpha")) {
  m <- sapply(f$draws, function(D) D[, v])
  cat(sprintf("%s: chain means %s\n", v, paste(signif(colMeans(m), 3), collapse = ", ")))
}

# Along each chain's kept draws: the number of components of each size, its
# mean and integrated autocorrelation time (the sum of the autocorrelations
# up to the first below 0.05), and the runs of draws with a component of 21
# to 200 units.
tau <- function(x) {
  if (var(x) == 0) return(NA)
  a <- stats::acf(x, lag.max = 1000, plot = FALSE)$acf[-1]
  k <- which(a < 0.05)[1]
  1 + 2 * sum(a[seq_len(if (is.na(k)) length(a) else k)])
}
bins <- c(0, 1, 5, 20, 50, 200, 1000, Inf)
for (ch in seq_along(f$draws)) {
  L <- f$labels[[ch]]
  cnt <- t(apply(L, 1, function(l) {
    s <- tabulate(as.integer(l), 20)
    table(cut(s[s > 0], bins))
  }))
  nc <- f$draws[[ch]][, "n_clusters"]
  al <- f$draws[[ch]][, "alpha"]
  cat(sprintf("chain %d: n_clusters mean %.2f, autocorrelation time %.0f; alpha %.0f, correlation with n_clusters %.2f\n",
              ch, mean(nc), tau(nc), tau(al), stats::cor(al, nc)))
  for (j in seq_len(ncol(cnt) - 1))
    cat(sprintf("  components of %s units: mean %.3f, autocorrelation time %.0f\n", colnames(cnt)[j],
                mean(cnt[, j]), tau(cnt[, j])))
  r <- rle((cnt[, 4] + cnt[, 5]) > 0)
  cat(sprintf("  runs of draws with a component of 21 to 200 units: %d, mean length %.0f, longest %d\n",
              sum(r$values), mean(r$lengths[r$values]), max(r$lengths[r$values])))
}
