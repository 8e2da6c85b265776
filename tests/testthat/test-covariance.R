# Correlated unit effects and the half-t prior on their sds: options, draws and the methods that read D.

ortho <- as.data.frame(nlme::Orthodont)
ortho$agec <- ortho$age - 11

# Fits with model$correlated set, as the formula's (x | g) sets it.
correlatedFit <- function(...) {
  build <- get(".build_model", envir = asNamespace("korvelin"))
  utils::assignInNamespace(".build_model", function(...) {
    m <- build(...)
    m$correlated <- TRUE
    m
  }, "korvelin")
  on.exit(utils::assignInNamespace(".build_model", build, "korvelin"))
  args <- list(formula = distance ~ age, random = ~ age | Subject, data = ortho,
               components = 3, iter = 200, burnin = 100, chains = 1, seed = 5,
               progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(korvelin, args)
}
cfit <- correlatedFit()

# Per draw G's covariance (S x q x q), from the named draws alone.
directG <- function(fit) {
  d <- do.call(rbind, fit$draws)
  en <- fit$model$effect_names
  K <- fit$settings$components
  q <- length(en)
  w <- d[, paste0("w[", seq_len(K), "]"), drop = FALSE]
  loc <- lapply(en, function(e) d[, paste0("loc[", seq_len(K), ",", e, "]"), drop = FALSE])
  out <- array(0, c(nrow(d), q, q))
  for (s in seq_len(nrow(d))) {
    D <- diag(d[s, paste0("effect_var[", en, "]")], q)
    for (l in seq_len(q)) for (m in seq_len(q)) {
      nm <- paste0("effect_cov[", en[min(l, m)], ",", en[max(l, m)], "]")
      if (l != m && nm %in% colnames(d)) D[l, m] <- d[s, nm]
    }
    M <- sapply(loc, function(L) L[s, ])
    M <- matrix(M, K, q)
    mbar <- colSums(w[s, ] * M)
    dev <- sweep(M, 2, mbar)
    out[s, , ] <- D + crossprod(dev * sqrt(w[s, ]))
  }
  out
}

test_that("the effects' prior arguments are checked with messages that name them", {
  cases <- list(
    list(args = list(effectPrior = "cauchy"), msg = "'effectPrior' must be one of \"half-t\", \"inverse-gamma\""),
    list(args = list(effectPrior = 2), msg = "'effectPrior' must be one of"),
    list(args = list(effectPrior = c("inverse-gamma", "half-t")), msg = "'effectPrior' must be one of"),
    list(args = list(effectSdScale = 0), msg = "'effectSdScale' must be positive (got 0)"),
    list(args = list(effectSdScale = -1), msg = "'effectSdScale' must be positive"),
    list(args = list(effectSdScale = Inf), msg = "'effectSdScale' must be a single finite number"),
    list(args = list(effectSdScale = c(1, 2)), msg = "'effectSdScale' must be a single finite number"),
    list(args = list(effectSdScale = "2"), msg = "'effectSdScale' must be a single finite number"),
    list(args = list(effectSdDf = 0), msg = "'effectSdDf' must be positive (got 0)"),
    list(args = list(effectSdDf = NA), msg = "'effectSdDf' must be a single finite number"))
  for (cs in cases) {
    expect_error(do.call(korvelin_priors, cs$args), cs$msg, fixed = TRUE, label = deparse(cs$args))
    # The same checks through korvelin()'s list of priors, before any fit.
    expect_error(korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho,
                          priors = cs$args, progress = FALSE),
                 cs$msg, fixed = TRUE, label = deparse(cs$args))
  }
  p <- korvelin_priors()
  expect_identical(p$effectPrior, "half-t")
  expect_identical(c(p$effectSdScale, p$effectSdDf), c(2, 2))
  expect_identical(korvelin_priors(effectPrior = "inverse-gamma")$effectPrior, "inverse-gamma")
})

test_that("correlated effects need the half-t prior and run every mixture move", {
  expect_error(correlatedFit(priors = korvelin_priors(effectPrior = "inverse-gamma")),
               "'priors' has effectPrior = \"inverse-gamma\", a prior for uncorrelated effects.*'\\|\\|'")
  expect_identical(cfit$sampler, "split-merge")
  expect_true(isTRUE(cfit$options$effectCovariance))
  expect_true(all(c("splitMerge", "collapsedLabels") %in% names(cfit$options)))
  # lme4's (x | g) in the formula correlates the effects, (x || g) does not.
  bars <- korvelin(distance ~ age + (age | Subject), data = ortho, components = 3, iter = 20,
                   burnin = 10, chains = 1, seed = 5, progress = FALSE)
  expect_true(isTRUE(bars$options$effectCovariance))
  expect_true("effect_cov[(Intercept),age]" %in% colnames(bars$draws[[1]]))
  plain <- korvelin(distance ~ age + (age || Subject), data = ortho, components = 3, iter = 20,
                    burnin = 10, chains = 1, seed = 5, progress = FALSE)
  expect_null(plain$options$effectCovariance)
  # One effect column has no covariance to correlate.
  one <- correlatedFit(random = ~ 1 | Subject, iter = 20, burnin = 10)
  expect_null(one$options$effectCovariance)
  expect_identical(one$sampler, "split-merge")
})

test_that("the run options carry the effects' prior on the sampler's scale", {
  opts <- function(priors, standardize, correlated = FALSE) {
    m <- korvelin:::.build_model(distance ~ age, ~ age | Subject, NULL, ortho, stats::na.omit,
                                 standardize)
    m$correlated <- correlated
    a <- korvelin:::.model_args(m, priors, dp_alpha(value = 1), 3L, 10L, 10L, 1L, 100L)
    list(options = attr(a, "options"), model = m)
  }
  ig <- opts(korvelin_priors(effectPrior = "inverse-gamma"), TRUE)$options
  expect_false(any(c("effectPrior", "effectSdScales", "effectSdDf", "effectCovariance") %in% names(ig)))
  expect_length(ig$effectVarRates, 2L)
  raw <- opts(korvelin_priors(effectSdScale = 3, effectSdDf = 4), FALSE)
  std <- opts(korvelin_priors(effectSdScale = 3, effectSdDf = 4), TRUE, correlated = TRUE)
  expect_identical(raw$options$effectPrior, "half-t")
  expect_identical(raw$options$effectSdDf, 4)
  expect_null(raw$options$effectVarRates)
  expect_null(raw$options$effectCovariance)
  expect_true(std$options$effectCovariance)
  # Unstandardized, A_l is effectSdScale times the spread of the units'
  # coefficients; standardized, the same scale divided by the column's scale
  # over the response's.
  spread <- korvelin:::.calibrate(raw$model)$spread
  expect_equal(raw$options$effectSdScales, 3 * spread)
  sc <- std$model$scale
  expect_equal(std$options$effectSdScales * sc$y / sc$Z$c, raw$options$effectSdScales)
})

test_that("a raw draw's covariances map to the data's scale by name, after the recorded mixture", {
  # Four effect columns, standardized, so that the diagonal transform and
  # the pair order both show (rows first and columns first differ from four
  # on); and a model whose unit intercepts collect the centring of the fixed
  # columns (a shift of the locations only).
  # Each child's rows twice, with a covariate that varies within children
  # otherwise, so that four effects per child are identified.
  twice <- rbind(ortho, ortho)
  twice$wave <- rep(c(1, -1, 2, 0, 0.5, 3, -2, 1), length.out = nrow(twice))
  cases <- list(
    list(formula = distance ~ age, random = ~ age + wave + I(age^2) | Subject, lend = FALSE),
    list(formula = distance ~ age, random = ~ wave | Subject, lend = TRUE))
  for (cs in cases) {
    m <- korvelin:::.build_model(cs$formula, cs$random, NULL, twice, stats::na.omit, TRUE)
    expect_identical(m$lend, cs$lend)
    en <- m$effect_names
    q <- length(en)
    n <- length(m$units)
    nF <- length(m$fixed_block)
    K <- 2L
    pairs <- do.call(rbind, lapply(seq_len(q)[-1], function(b) cbind(seq_len(b - 1), b)))
    width <- 1 + 3 * nF + q * n + 3 * q + 2 + n + K * (1 + q) + nrow(pairs)
    set.seed(1)
    raw <- matrix(runif(3 * width, 0.5, 1.5), 3, width)
    raw[, 1 + 3 * nF + q * n + 3 * q + 2 + seq_len(n)] <- 1
    D <- matrix(c(4, 0.3, -0.5, 0.2, 0.3, 2, 0.7, -0.1, -0.5, 0.7, 3, 0.4, 0.2, -0.1, 0.4, 5),
                4)[seq_len(q), seq_len(q)]
    ev <- 1 + 3 * nF + q * n + seq_len(q)
    raw[, ev] <- rep(diag(D), each = 3)
    raw[, width - nrow(pairs) + seq_len(nrow(pairs))] <- rep(D[pairs], each = 3)
    out <- korvelin:::.dpm_draws(raw, m, K, covariance = TRUE)$draws
    t <- m$scale$Z$c
    t <- m$scale$y / t
    want <- D * outer(t, t)
    for (j in seq_len(nrow(pairs))) {
      nm <- sprintf("effect_cov[%s,%s]", en[pairs[j, 1]], en[pairs[j, 2]])
      expect_equal(unname(out[, nm]), rep(want[pairs[j, 1], pairs[j, 2]], 3), label = nm)
    }
    expect_equal(unname(out[1, paste0("effect_var[", en, "]")]), diag(want))
    Dfull <- korvelin:::.effect_cov(out, en)
    for (s in 1:3) expect_equal(Dfull[s, , ], want, ignore_attr = TRUE)
    # Without the option the covariances are not read, and the width is wrong.
    expect_error(korvelin:::.dpm_draws(raw, m, K), "columns, expected")
  }
})

test_that("the fit's within-component covariances are symmetric and positive definite", {
  mix <- korvelin:::.mixture_draws(cfit)
  d <- cfit$draws[[1]]
  expect_identical(dim(mix$Dfull), c(nrow(d), 2L, 2L))
  expect_equal(mix$Dfull[, 1, 2], mix$Dfull[, 2, 1])
  expect_equal(mix$Dfull[, 1, 2], unname(d[, "effect_cov[(Intercept),age]"]))
  expect_equal(mix$Dfull[, 2, 2], unname(d[, "effect_var[age]"]))
  expect_true(all(apply(mix$Dfull, 1, function(D) min(eigen(D, symmetric = TRUE)$values)) > 0))
  # The sampler correlates the effects: the covariance moves, as a
  # diagonal D's zeros would not.
  expect_gt(sd(mix$Dfull[, 1, 2]), 0)
  expect_true("effect_cov[(Intercept),age]" %in% korvelin:::.population_vars(cfit))
})

test_that("the marginal log-likelihood integrates the effects out under the full covariance", {
  ll <- log_lik(cfit, type = "marginal")
  d <- cfit$draws[[1]]
  K <- cfit$settings$components
  unit <- "F03"
  rows <- which(ortho$Subject == unit)
  Z <- cbind(1, ortho$age[rows])
  y <- ortho$distance[rows]
  for (s in c(1L, 50L, 100L)) {
    D <- matrix(d[s, c("effect_var[(Intercept)]", "effect_cov[(Intercept),age]",
                       "effect_cov[(Intercept),age]", "effect_var[age]")], 2)
    beta <- d[s, c("beta[(Intercept)]", "beta[age]")]
    w <- d[s, paste0("w[", 1:K, "]")]
    loc <- cbind(d[s, paste0("loc[", 1:K, ",(Intercept)]")], d[s, paste0("loc[", 1:K, ",age]")])
    V <- Z %*% D %*% t(Z) + diag(d[s, "sigma2"], length(y))
    R <- chol(V)
    dens <- vapply(seq_len(K), function(k) {
      mu <- Z %*% (beta + loc[k, ] - colSums(w * loc))
      z <- backsolve(R, y - mu, transpose = TRUE)
      w[k] * exp(-0.5 * sum(z^2) - sum(log(diag(R))) - length(y) / 2 * log(2 * pi))
    }, 0)
    expect_equal(unname(ll[s, unit]), log(sum(dens)), tolerance = 1e-10, label = paste("draw", s))
  }
})

test_that("new units' effects are drawn from the full covariance, with a diagonal one's draws unchanged", {
  S <- 20000L
  D <- matrix(c(2, -0.9, -0.9, 0.8), 2)
  mix <- list(w = matrix(1, S, 1), loc = list(matrix(0, S, 1), matrix(0, S, 1)),
              Dfull = array(rep(D, each = S), c(S, 2, 2)))
  Z <- diag(2)
  set.seed(3)
  b <- korvelin:::.add_new_units(NULL, matrix(0, S, 2), Z, c("u", "u"), matrix(0, S, 1), mix)
  expect_equal(cov(b), D, tolerance = 0.03)
  diagonal <- mix
  diagonal$Dfull[, 1, 2] <- diagonal$Dfull[, 2, 1] <- 0
  set.seed(3)
  got <- korvelin:::.add_new_units(NULL, matrix(0, S, 2), Z, c("u", "u"), matrix(0, S, 1), diagonal)
  set.seed(3)
  runif(S)
  expect_identical(got, cbind(sqrt(2) * rnorm(S), sqrt(0.8) * rnorm(S)))
})

test_that("the joint density of two effects carries their covariance", {
  dens <- density(cfit, pair = c("(Intercept)", "age"), ndraws = 1, n = 40)
  g <- korvelin:::.g_draws(cfit, 1L)
  xs <- dens$joint$x
  ys <- dens$joint$y
  want <- outer(xs, ys, Vectorize(function(x, y) {
    sum(vapply(seq_along(g$w), function(k) {
      v <- c(x, y) - c(g$loc[[1]][1, k], g$loc[[2]][1, k])
      D <- g$Dfull[1, , ]
      g$w[1, k] * exp(-0.5 * sum(v * solve(D, v))) / (2 * pi * sqrt(det(D)))
    }, 0))
  }))
  expect_equal(dens$joint$density, want, tolerance = 1e-10)
})

test_that("VarCorr reports posterior medians of G's sds and correlations, and sigma() is its sigma", {
  vc <- VarCorr(cfit)
  G <- directG(cfit)
  expect_equal(unname(vc$sd), c(median(sqrt(G[, 1, 1])), median(sqrt(G[, 2, 2]))))
  r <- G[, 1, 2] / sqrt(G[, 1, 1] * G[, 2, 2])
  expect_equal(vc$cor[1, 2], median(r))
  expect_equal(vc$cor[2, 1], median(r))
  expect_equal(vc$cov[1, 2], median(r) * prod(vc$sd))
  s <- sqrt(cfit$draws[[1]][, "sigma2"])
  expect_equal(sigma(cfit), median(s))
  expect_identical(attr(vc, "sc"), sigma(cfit))
  expect_identical(vc$sigma, sigma(cfit))
  out <- capture.output(print(vc))
  expect_match(out[2], "Groups +Name +Std.Dev. +Corr")
  expect_match(out[3], "Subject +\\(Intercept\\)")
  expect_match(out[4], sprintf("age .*%s *$", formatC(median(r), format = "f", digits = 2)))
  expect_match(out[5], "Residual")
  # summary() lists the same sds and correlations with their diagnostics,
  # tidy() their posterior means as broom.mixed names them.
  tab <- summary(cfit)$table
  expect_equal(tab["cor[(Intercept),age]", "50.0%"], median(r))
  expect_equal(tab["sd[age]", "mean"], mean(sqrt(G[, 2, 2])))
  expect_true(all(c("rhat", "ess_bulk") %in% names(tab)))
  expect_true(is.finite(tab["cor[(Intercept),age]", "ess_bulk"]))
  td <- generics::tidy(cfit, effects = "ran_pars")
  expect_identical(td$term, c("sd__(Intercept)", "sd__age", "cor__(Intercept).age", "sd__Observation"))
  expect_equal(td$estimate, c(mean(sqrt(G[, 1, 1])), mean(sqrt(G[, 2, 2])), mean(r), mean(s)))
})

test_that("with one component, correlated effects agree with lmer's REML fit", {
  skip_if_not_installed("lme4")
  # Age centred at 11, inside the ages seen: the intercept at age 0 lies
  # far outside them and its sd is weakly determined (REML 2.3, a posterior
  # median near 1.6 under this prior, as a plain Gibbs sampler in R gives).
  # The fixed effects agree in either parametrization.
  sameFixed <- function(fit, ref) {
    est <- summary(ref)$coefficients
    draws <- do.call(rbind, fit$draws)
    for (j in rownames(est)) {
      x <- draws[, paste0("beta[", j, "]")]
      expect_lt(abs(mean(x) - est[j, 1]), 0.2 * est[j, 2], label = j)
      expect_gt(sd(x) / est[j, 2], 0.8, label = j)
      expect_lt(sd(x) / est[j, 2], 1.3, label = j)
    }
  }
  sameFixed(correlatedFit(components = 1, iter = 4000, burnin = 1000, chains = 2, seed = 20),
            lme4::lmer(distance ~ age + (age | Subject), data = ortho, REML = TRUE))
  fit <- correlatedFit(formula = distance ~ agec, random = ~ agec | Subject, components = 1,
                       iter = 6000, burnin = 1000, chains = 2, seed = 21)
  ref <- lme4::lmer(distance ~ agec + (agec | Subject), data = ortho, REML = TRUE)
  sameFixed(fit, ref)
  vr <- lme4::VarCorr(ref)$Subject
  vc <- VarCorr(fit)
  expect_equal(unname(vc$sd), unname(attr(vr, "stddev")), tolerance = 0.15)
  expect_lt(abs(vc$cor[1, 2] - attr(vr, "correlation")[1, 2]), 0.15)
  expect_equal(sigma(fit), sigma(ref), tolerance = 0.1)
})
