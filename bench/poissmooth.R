# Smooth terms under family = poisson: the penalized block's acceptance rate (iterations in which its coefficients moved) and agreement with gam's REML fit, on grouseticks and on simulated units.
#
# Rscript bench/poissmooth.R   (about a minute)
suppressPackageStartupMessages(library(korvelin))
moved <- function(fit, pattern) {
  mean(unlist(lapply(fit$draws, function(d) {
    x <- d[, grep(pattern, colnames(d)), drop = FALSE]
    rowSums(abs(diff(x))) > 0
  })))
}
# The population curve on the link scale against gam's without its random
# effect term `re`.
report <- function(name, fit, gm, nd, re) {
  curve <- predict(fit, nd, re.form = NA, type = "link")
  ref <- predict(gm, nd, exclude = re, type = "link", se.fit = TRUE)
  cat(sprintf("%s: smooth block accepted %.3f of iterations; curve against gam: max |diff| / se %.2f\n",
              name, moved(fit, "^smooth\\["), max(abs(curve - ref$fit) / ref$se.fit)))
}

d <- lme4::grouseticks
t0 <- proc.time()[[3]]
fit <- korvelin(TICKS ~ YEAR + (1 | LOCATION), smooth = ~ s(HEIGHT, k = 8), data = d,
                family = poisson, components = 1, iter = 4000, chains = 2, seed = 1, progress = FALSE)
el <- proc.time()[[3]] - t0
gm <- mgcv::gam(TICKS ~ YEAR + s(HEIGHT, k = 8) + s(LOCATION, bs = "re"), data = d,
                family = poisson, method = "REML")
report("grouseticks TICKS ~ YEAR + s(HEIGHT) + (1 | LOCATION)", fit,
       gm, data.frame(HEIGHT = seq(410, 530, length.out = 9), YEAR = "96", LOCATION = d$LOCATION[1]),
       "s(LOCATION)")
cat(sprintf("  %.2f ms per iteration (403 rows, 8,000 iterations)\n", 1000 * el / 8000))

set.seed(11)
for (m in c(5, 15, 50)) {
  n <- 40
  d <- data.frame(g = factor(rep(seq_len(n), each = m)), x = runif(n * m))
  d$y <- rpois(nrow(d), exp(0.2 + sin(2 * pi * d$x) + rnorm(n, 0, 0.5)[d$g]))
  fit <- korvelin(y ~ 1 + (1 | g), smooth = ~ s(x, k = 10), data = d, family = poisson,
                  components = 1, iter = 3000, chains = 2, seed = 1, progress = FALSE)
  gm <- mgcv::gam(y ~ s(x, k = 10) + s(g, bs = "re"), data = d, family = poisson, method = "REML")
  report(sprintf("40 units of %d counts, s(x, k = 10)", m), fit, gm,
         data.frame(x = seq(0.05, 0.95, length.out = 10), g = d$g[1]), "s(g)")
}
