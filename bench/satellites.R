# The tallies of bench/satellites.sh on U20k (bench/trust.R's case): korvelin()'s chains from init = "clusters", one after the other.
#
# Rscript bench/satellites.R [--units 20000] [--iter 2000] [--chains 2] [--sampler split-merge]
#                            [--init clusters] [--satellites 0|1]
# Run through bench/satellites.sh, which builds the tallying library; with
# the plain library it only fits. Each chain prints, per size class of a
# component, the mean number present, births and deaths per 1,000
# iterations by the step that made them, and the units leaving such
# components per iteration; then the split-merge proposals by the smaller
# of their components' sizes.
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
