# The marginal log-likelihood in compiled code: against the R loop it replaced, a written-out density, and its summaries.

# Units of one to seven observations, a covariate in the effects, a crossed
# factor, an offset and a covariate for a smooth term.
llData <- function(n = 60) {
  set.seed(21)
  size <- rep_len(c(1L, 3L, 5L, 7L), n)
  g <- rep(sprintf("u%02d", seq_len(n)), size)
  N <- length(g)
  x <- round(stats::runif(N, -1, 1), 2)
  w <- round(stats::rnorm(N), 2)
  z <- stats::runif(N)
  item <- factor(sample(sprintf("i%d", 1:8), N, replace = TRUE))
  b0 <- stats::rnorm(n, c(-1, 1.5)[1 + (seq_len(n) %% 2)], 0.4)
  b1 <- stats::rnorm(n, 0, 0.5)
  u <- match(g, unique(g))
  off <- round(stats::rnorm(N, 0, 0.3), 2)
  y <- 1 + b0[u] + (0.5 + b1[u]) * x + 0.3 * w + sin(3 * z) + stats::rnorm(8, 0, 0.5)[item] +
    off + stats::rnorm(N, 0, 0.4)
  data.frame(y, x, w, z, off, g, item)
}
lld <- llData()
llFit <- function(formula, ...) {
  korvelin(formula, data = lld, components = 3, iter = 100, burnin = 20, chains = 2, seed = 3,
           progress = FALSE, ...)
}
llCases <- list(
  q1 = llFit(y ~ x + (1 | g)),
  full = llFit(y ~ x + (x | g)),
  diagonal = llFit(y ~ x + (x || g)),
  three = llFit(y ~ x + w + (x + w || g)),
  randomOnly = llFit(y ~ 1 + (x || g)),
  smooth = llFit(y ~ x + (1 | g), smooth = ~ s(z, k = 5)),
  factor = llFit(y ~ x + (1 | g) + (1 | item), mixture = ~ g),
  offset = llFit(y ~ x + offset(off) + (x | g) + (1 | item), mixture = ~ g),
  # No further factor: the residuals by the units' cross products, offset included.
  offsetSmooth = llFit(y ~ x + w + offset(off) + (x | g), smooth = ~ s(z, k = 4))
)

test_that("the compiled marginal log-likelihood is the R loop's, and logLik its summaries", {
  expect_true(llCases$full$model$correlated)
  expect_false(isTRUE(llCases$diagonal$model$correlated))
  for (nm in names(llCases)) {
    fit <- llCases[[nm]]
    ref <- refMarginalLoglik(fit)
    ll <- log_lik(fit, type = "marginal", threads = 1)
    expect_identical(dim(ll), c(160L, 60L), label = nm)
    expect_identical(colnames(ll), fit$model$units, label = nm)
    expect_identical(attr(ll, "chain_id"), rep(1:2, each = 80L), label = nm)
    expect_equal(unname(unclass(ll)[, ]), unname(ref), tolerance = 1e-10, label = nm)
    # Pieces of units and blocks of draws go to threads as they come free:
    # each value is formed alike whichever thread forms it.
    expect_identical(log_lik(fit, type = "marginal", threads = 2), ll, label = nm)
    L <- logLik(fit, threads = 1)
    expect_equal(as.numeric(L), mean(rowSums(ref)), tolerance = 1e-10, label = nm)
    expect_equal(attr(L, "p_waic"), sum(apply(ref, 2, var)), tolerance = 1e-10, label = nm)
    expect_identical(logLik(fit, threads = 3), L, label = nm)
  }
})

# log N(y; m, V) with the unit's whole covariance, as a multivariate normal
# density is written.
dmvnormLog <- function(y, m, V) {
  drop(-0.5 * (length(y) * log(2 * pi) + determinant(V)$modulus + crossprod(y - m, solve(V, y - m))))
}

test_that("the marginal log-likelihood is the mixture of the units' normal densities", {
  cases <- list(
    list(fit = llCases$offset, units = c("u01", "u04", "u31")),
    list(fit = llCases$smooth, units = c("u02", "u60")),
    list(fit = llCases$three, units = c("u05", "u12"))
  )
  for (cs in cases) {
    fit <- cs$fit
    m <- fit$model
    d <- do.call(rbind, fit$draws)
    ll <- log_lik(fit, type = "marginal")
    en <- m$effect_names
    K <- fit$settings$components
    for (s in c(1L, 97L, 160L)) for (unit in cs$units) {
      rows <- which(lld$g == unit)
      Z <- m$Z[rows, , drop = FALSE]
      pop <- drop(m$X[rows, , drop = FALSE] %*% d[s, paste0("beta[", m$fixed_names, "]")]) + m$offset[rows]
      if (!is.null(m$sblock)) {
        pop <- pop + drop(m$sblock$design[rows, , drop = FALSE] %*% d[s, paste0("smooth[", m$sblock$names, "]")])
      }
      if (length(m$factors)) pop <- pop + d[s, paste0("u[item,", lld$item[rows], ",(Intercept)]")]
      D <- diag(d[s, paste0("effect_var[", en, "]")], length(en))
      if (isTRUE(m$correlated) && length(en) == 2L) D[1, 2] <- D[2, 1] <- d[s, paste0("effect_cov[", en[1], ",", en[2], "]")]
      V <- Z %*% D %*% t(Z) + diag(d[s, "sigma2"], length(rows))
      w <- d[s, paste0("w[", 1:K, "]")]
      loc <- sapply(en, function(e) d[s, paste0("loc[", 1:K, ",", e, "]")])
      dens <- vapply(1:K, function(k) {
        dmvnormLog(m$y[rows], pop + drop(Z %*% (loc[k, ] - colSums(w * loc))), V)
      }, 0)
      expect_equal(ll[[s, unit]], log(sum(w * exp(dens))), tolerance = 1e-10,
                   label = paste(unit, "draw", s))
    }
  }
})

test_that("the compiled routine checks what it is given and a single draw has no variance", {
  fit <- llCases$full
  nd <- korvelin:::.prediction_design(fit, NULL, "unit")
  pd <- korvelin:::.predictor_draws(fit)
  mv <- korvelin:::.marginal_loglik(fit, nd, pd, summaries = TRUE)
  ref <- refMarginalLoglik(fit)
  expect_equal(mv, cbind(colMeans(ref), apply(ref, 2, var)), tolerance = 1e-10, ignore_attr = TRUE)
  one <- korvelin:::.predictor_draws(fit, idx = 77L)
  expect_equal(korvelin:::.marginal_loglik(fit, nd, one), ref[77, , drop = FALSE],
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_true(all(is.na(korvelin:::.marginal_loglik(fit, nd, one, summaries = TRUE)[, 2])))
  # Malformed inputs are R errors, never a crash.
  bad <- list(
    units = function(nd, pd) { nd$units[5] <- 61L; list(nd, pd) },
    unitsNA = function(nd, pd) { nd$units[1] <- NA_integer_; list(nd, pd) },
    sigma2 = function(nd, pd) { pd$sigma2 <- pd$sigma2[-1]; list(nd, pd) },
    extra = function(nd, pd) { pd$extra <- 3L; pd$Z <- matrix(0, 160, 1); list(nd, pd) },
    offset = function(nd, pd) { nd$offset <- nd$offset[-1]; list(nd, pd) }
  )
  for (nm in names(bad)) {
    a <- bad[[nm]](nd, pd)
    expect_error(korvelin:::.marginal_loglik(fit, a[[1]], a[[2]]), "marginal log-likelihood", label = nm)
  }
  ff <- llCases$factor
  nf <- korvelin:::.prediction_design(ff, NULL, "unit")
  nf$factors[[1]]$lev[3] <- 9L
  expect_error(korvelin:::.marginal_loglik(ff, nf, korvelin:::.predictor_draws(ff)), "levels")
  for (th in list(0, 1.5, "2", 2000, NA)) {
    expect_error(log_lik(fit, type = "marginal", threads = th), "'threads'")
    expect_error(logLik(fit, threads = th), "'threads'")
  }
  skip_if_not_installed("loo")
  expect_error(loo::loo(fit, type = "marginal", threads = 0), "'threads'")
})

test_that("loo() gives the loo package's values with the same result on every number of threads", {
  skip_if_not_installed("loo")
  fit <- llCases$full
  ll <- log_lik(fit, type = "marginal")
  chain <- attr(ll, "chain_id")
  attr(ll, "chain_id") <- NULL
  want <- suppressWarnings(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chain)))
  one <- suppressWarnings(loo::loo(fit, type = "marginal", threads = 1))
  expect_equal(one$pointwise, want$pointwise, tolerance = 1e-10)
  for (th in c(2, 3)) {
    got <- suppressWarnings(loo::loo(fit, type = "marginal", threads = th))
    expect_identical(got$pointwise, one$pointwise, label = sprintf("%d thread(s)", th))
  }
  expect_identical(suppressWarnings(loo::loo(fit, type = "marginal", threads = 2, cores = 1))$pointwise,
                   one$pointwise)
})

test_that("the loops compiled for four vector lanes give their two-lane code's values", {
  skip_if_not_installed("loo")
  on.exit(toolkit("narrowLanes", 0L))
  for (nm in c("full", "offsetSmooth", "three")) {
    fit <- llCases[[nm]]
    run <- function() {
      list(ll = log_lik(fit, type = "marginal", threads = 2), L = logLik(fit, threads = 2),
           loo = suppressWarnings(loo::loo(fit, type = "marginal", threads = 2))$pointwise,
           waic = suppressWarnings(loo::waic(fit, type = "marginal", threads = 2))$pointwise)
    }
    wide <- run()
    toolkit("narrowLanes", 1L)
    narrow <- run()
    toolkit("narrowLanes", 0L)
    expect_identical(narrow, wide, label = nm)
  }
})

test_that("components far below the largest term are left out of the sum exactly as exp() drops them", {
  # Component 3 given a millionth of its weight (the mixture's mean stays
  # put) and moved far from every unit: in every draw of the first chain
  # (its terms fall more than 40 below the largest for whole vectors of
  # draws, which the sum passes over) and in every other draw of the second
  # (vectors that mix far and near draws, whose near ones it must keep).
  fit <- llCases$full
  col <- "loc[3,(Intercept)]"
  for (ch in 1:2) {
    d <- fit$draws[[ch]]
    w3 <- d[, "w[3]"] * 1e-6
    rest <- (1 - w3) / (d[, "w[1]"] + d[, "w[2]"])
    d[, "w[1]"] <- d[, "w[1]"] * rest
    d[, "w[2]"] <- d[, "w[2]"] * rest
    d[, "w[3]"] <- w3
    far <- if (ch == 1) seq_len(nrow(d)) else seq(1, nrow(d), by = 2)
    d[far, col] <- d[far, col] + 100
    fit$draws[[ch]] <- d
  }
  ll <- log_lik(fit, type = "marginal", threads = 1)
  expect_equal(unname(unclass(ll)[, ]), unname(refMarginalLoglik(fit)), tolerance = 1e-10)
})
