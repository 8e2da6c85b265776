# Flat ridge or separate modes: per chain, the effect variances D, n_clusters, alpha, the components' sizes and the units' marginal log-likelihood on U200k's kind of data.
#
# Rscript bench/ridge.R [--units 20000] [--iter 2000] [--sampler split-merge] [--init fit] [--draws 5]
# Fits korvelin(y ~ x + (x || g), components = 20, chains = 4, seed = 1)
# to bench/scenarios.R's three_cluster_data (set.seed(5), 5 observations
# per unit) and prints, at --draws kept draws per chain, D, sigma2, alpha,
# n_clusters, the marginal log-likelihood of the data with the unit effects
# integrated out and the labels summed out (every unit has the same
# design, so each unit's least-squares fit is sufficient for its effects:
# bhat_i ~ sum_k w_k N(mu_k, D + sigma2 (Z'Z)^-1)), its difference from
# the same at the parameters that drew the data, and the components' sizes;
# then R-hat and bulk ESS of D, n_clusters, alpha and sigma2 over the
# chains.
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
sampler <- value("--sampler", "split-merge")
init <- value("--init", "fit")
nDraws <- as.integer(value("--draws", 5))
options(korvelin.check_convergence = FALSE)
set.seed(5L)
d <- three_cluster_data(G, 5, 7L)
secs <- system.time(f <- korvelin(y ~ x + (x || g), data = d, components = 20, iter = iter, chains = 4,
                                  seed = 1, progress = FALSE, keep = FALSE, sampler = sampler,
                                  init = init))[["elapsed"]]
cat(sprintf("Command: `Rscript bench/ridge.R%s`; %d units, 4 x %d iterations, %s, init %s: %.0f s\n\n",
            if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "", G, iter, sampler,
            init, secs))

n <- 5
x <- seq(-1, 1, length.out = n)
Z <- cbind(1, x)
ZtZinv <- solve(crossprod(Z))
Y <- matrix(d$y, n)
bhat <- t(ZtZinv %*% t(Z) %*% Y)
rss <- colSums((Y - Z %*% t(bhat))^2)
marginal <- function(w, mu, D, s2) {
  V <- D + s2 * diag(ZtZinv)
  lp <- vapply(seq_along(w), function(k) {
    log(w[k]) + stats::dnorm(bhat[, 1], mu[k, 1], sqrt(V[1]), log = TRUE) +
      stats::dnorm(bhat[, 2], mu[k, 2], sqrt(V[2]), log = TRUE)
  }, numeric(G))
  m <- apply(lp, 1, max)
  sum(m + log(rowSums(exp(lp - m)))) - sum(0.5 * rss / s2 + 0.5 * (n - 2) * log(2 * pi * s2)) -
    G * 0.5 * log(det(crossprod(Z)))
}
truth <- marginal(c(0.5, 0.3, 0.2), cbind(c(-2, 0, 3), c(1, -0.5, 0)), c(0.09, 0.04), 0.25)
cat(sprintf("marginal log-likelihood at the parameters that drew the data: %.1f\n\n", truth))
cat("| chain | draw | D | sigma2 | alpha | n_clusters | marginal loglik - truth's | sizes of the components |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (ch in seq_along(f$draws)) {
  D <- f$draws[[ch]]
  L <- f$labels[[ch]]
  for (j in unique(round(seq(1, nrow(D), length.out = nDraws)))) {
    w <- D[j, sprintf("w[%d]", 1:20)]
    mu <- cbind(D[j, sprintf("loc[%d,(Intercept)]", 1:20)], D[j, sprintf("loc[%d,x]", 1:20)])
    ev <- D[j, c("effect_var[(Intercept)]", "effect_var[x]")]
    sizes <- sort(tabulate(as.integer(L[j, ]), 20), decreasing = TRUE)
    cat(sprintf("| %d | %d | %.4f, %.4f | %.4f | %.2f | %d | %+.1f | %s |\n", ch, j, ev[1], ev[2],
                D[j, "sigma2"], D[j, "alpha"], D[j, "n_clusters"],
                marginal(w, mu, ev, D[j, "sigma2"]) - truth, paste(sizes[sizes > 0], collapse = " ")))
  }
}
cat("\n")
for (v in c("effect_var[(Intercept)]", "effect_var[x]", "n_clusters", "alpha", "sigma2")) {
  m <- sapply(f$draws, function(D) D[, v])
  cat(sprintf("%s: R-hat %.3f, bulk ESS %.0f, chain means %s\n", v, posterior::rhat(m),
              posterior::ess_bulk(m), paste(signif(colMeans(m), 3), collapse = ", ")))
}
