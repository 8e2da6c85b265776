# The binary and count families' marginal log-likelihood by adaptive Gauss-Hermite quadrature: against stats::integrate, glmer, threads and the loo criteria.

# Ten units of six rows, a covariate, an offset and unit intercepts; the
# response of each family drawn from it.
quadData <- function(family, seed = 5) {
  set.seed(seed)
  n <- 10
  g <- factor(rep(seq_len(n), each = 6))
  x <- round(rnorm(6 * n), 2)
  off <- round(rnorm(6 * n, 0, 0.4), 2)
  eta <- -0.2 + 0.7 * x + rnorm(n, 0, 0.9)[g]
  y <- switch(family,
    logit = rbinom(6 * n, 1, plogis(eta)),
    probit = rbinom(6 * n, 1, pnorm(eta)),
    trials = rbinom(6 * n, 4, plogis(eta)),
    poisson = rpois(6 * n, exp(1 + eta + off)),
    negbinomial = rnbinom(6 * n, size = 3, mu = exp(1 + eta + off)))
  data.frame(y = y, f = 4 - y, x = x, off = off, g = g)
}

quadFit <- function(family, ...) {
  d <- quadData(family)
  fam <- switch(family, logit = , trials = binomial(), probit = binomial(link = "probit"),
                poisson = poisson(), negbinomial = negbinomial())
  fml <- switch(family, trials = cbind(y, f) ~ x + (1 | g), poisson = , negbinomial = y ~ x + offset(off) + (1 | g),
                y ~ x + (1 | g))
  suppressWarnings(korvelin(fml, data = d, family = fam, components = 3, iter = 40, burnin = 20,
                            chains = 2, seed = 9, progress = FALSE, ...))
}
quadCases <- sapply(c("logit", "probit", "trials", "poisson", "negbinomial"), quadFit, simplify = FALSE)

test_that("the quadrature is the integral of each unit's likelihood over the mixture", {
  for (nm in names(quadCases)) {
    fit <- quadCases[[nm]]
    ll <- log_lik(fit, type = "marginal", threads = 1)
    expect_equal(dim(ll), c(40L, 10L), label = nm)
    expect_identical(colnames(ll), fit$model$units, label = nm)
    idx <- c(1L, 23L, 40L)
    ref <- refQuadratureLoglik(fit, idx)
    # The error shrinks with the nodes, from the Laplace approximation of one
    # node to agreement with the reference at 100 (these short chains' wide
    # effect variances make some integrands far from normal: a unit with
    # every response 0 under a wide D is cut off on one side).
    err <- vapply(c(1, 7, 15, 100), function(k) {
      max(abs(log_lik(fit, type = "marginal", nodes = k)[idx, ] - ref))
    }, 0)
    expect_identical(err[3], max(abs(ll[idx, ] - ref)), label = nm)
    expect_true(all(diff(err) < 0), label = nm)
    expect_gt(err[1], 1e-3, label = nm)
    expect_lt(err[3], 5e-3, label = nm)
    expect_lt(err[4], 1e-6, label = nm)
    expect_identical(log_lik(fit, type = "marginal", threads = 3), ll, label = nm)
    lm <- logLik(fit, type = "marginal", threads = 2)
    expect_equal(as.numeric(lm), mean(rowSums(ll)), label = nm)
    expect_equal(attr(lm, "p_waic"), sum(apply(ll, 2, var)), label = nm)
  }
})

test_that("the quadrature at glmer's estimates gives glmer's log-likelihood", {
  skip_if_not_installed("lme4")
  for (nm in c("logit", "probit", "trials", "poisson")) {
    fit <- quadCases[[nm]]
    d <- quadData(nm)
    fam <- switch(nm, probit = binomial(link = "probit"), poisson = poisson(), binomial())
    fml <- switch(nm, trials = cbind(y, f) ~ x + (1 | g), poisson = y ~ x + offset(off) + (1 | g),
                  y ~ x + (1 | g))
    gm <- suppressWarnings(lme4::glmer(fml, data = d, family = fam, nAGQ = 25))
    # glmer's log-likelihood with more than one node leaves out the saturated
    # model's (zero for a 0/1 response).
    saturated <- switch(nm, trials = sum(dbinom(d$y, 4, d$y / 4, log = TRUE)),
                        poisson = sum(dpois(d$y, d$y, log = TRUE)), 0)
    one <- fit
    dr <- fit$draws[[1]][1, , drop = FALSE]
    dr[, c("beta[(Intercept)]", "beta[x]")] <- lme4::fixef(gm)
    dr[, "effect_var[(Intercept)]"] <- lme4::VarCorr(gm)$g[1, 1]
    dr[, c("w[1]", "w[2]", "w[3]")] <- c(1, 0, 0)
    one$draws <- list(dr)
    expect_equal(sum(log_lik(one, type = "marginal", nodes = 25)), as.numeric(logLik(gm)) + saturated,
                 tolerance = 1e-7, label = nm)
  }
})

test_that("loo and waic run on the marginal form of a binary fit, and the quadrature's limits are enforced", {
  skip_if_not_installed("loo")
  fit <- quadCases$logit
  ll <- log_lik(fit, type = "marginal")
  lo <- suppressWarnings(loo::loo(fit, type = "marginal"))
  expect_s3_class(lo, "psis_loo")
  expect_equal(unname(lo$pointwise[, "elpd_loo"]), unname(suppressWarnings(
    loo::loo(unname(ll), r_eff = loo::relative_eff(exp(ll), chain_id = attr(ll, "chain_id"))))$pointwise[, "elpd_loo"]))
  expect_equal(suppressWarnings(loo::waic(fit, type = "marginal", nodes = 9))$estimates,
               suppressWarnings(loo::waic(unname(log_lik(fit, type = "marginal", nodes = 9))))$estimates)
  # The default type of logLik stays the conditional one for these families.
  expect_equal(as.numeric(logLik(fit)), mean(rowSums(log_lik(fit))))
  for (bad in list(0, 2.5, "7", NA, c(3, 4), 101)) {
    expect_error(log_lik(fit, type = "marginal", nodes = bad), "'nodes'")
  }
  d <- quadData("logit")
  d$w <- rnorm(nrow(d))
  three <- suppressWarnings(korvelin(y ~ x + w + (x + w || g), data = d, family = binomial(),
                                     components = 2, iter = 6, burnin = 2, chains = 1, seed = 1,
                                     progress = FALSE))
  expect_error(log_lik(three, type = "marginal"), "at most two effects per unit")
  expect_error(logLik(three, type = "marginal"), "at most two effects per unit")
})

test_that("two effects per unit integrate on the tensor grid", {
  for (nm in c("logit", "poisson")) {
    d <- quadData(nm)
    fit <- suppressWarnings(korvelin(if (nm == "logit") y ~ x + (x | g) else y ~ x + offset(off) + (x | g),
                                     data = d, family = if (nm == "logit") binomial() else poisson(),
                                     components = 3, iter = 30, burnin = 20, chains = 1, seed = 4,
                                     progress = FALSE))
    ll <- log_lik(fit, type = "marginal", threads = 1)
    expect_identical(log_lik(fit, type = "marginal", threads = 2), ll, label = nm)
    idx <- c(2L, 9L)
    units <- c(1L, 4L, 7L)
    ref <- refQuadratureLoglik2(fit, idx, units)
    err <- vapply(c(1, 7, 25), function(k) {
      max(abs(log_lik(fit, type = "marginal", nodes = k)[idx, units] - ref))
    }, 0)
    expect_identical(err[2], max(abs(ll[idx, units] - ref)), label = nm)
    expect_true(all(diff(err) < 0), label = nm)
    expect_lt(err[3], 1e-6, label = nm)
  }
})

test_that("every family gives the same bits on one thread and on several", {
  # Enough units that the work is shared out: 48 units of four rows.
  set.seed(8)
  g <- factor(rep(seq_len(48), each = 4))
  x <- rnorm(192)
  eta <- 0.3 * x + rnorm(48, 0, 0.8)[g]
  d <- data.frame(b = rbinom(192, 1, plogis(eta)), k = rnbinom(192, size = 2, mu = exp(1 + eta)),
                  x = x, g = g)
  for (fam in list(binomial(), binomial(link = "probit"), poisson(), negbinomial())) {
    fml <- if (fam$family == "binomial") b ~ x + (1 | g) else k ~ x + (1 | g)
    fit <- suppressWarnings(korvelin(fml, data = d, family = fam, components = 4, iter = 60,
                                     burnin = 20, chains = 1, seed = 2, progress = FALSE))
    ll <- log_lik(fit, type = "marginal", threads = 1)
    expect_true(all(is.finite(ll)), label = fam$family)
    expect_identical(log_lik(fit, type = "marginal", threads = 4), ll, label = fam$family)
    expect_equal(as.numeric(logLik(fit, type = "marginal", threads = 4)), mean(rowSums(ll)),
                 label = fam$family)
  }
})
