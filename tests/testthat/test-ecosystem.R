# Model comparison, the standard accessors and the tools of the Bayesian R ecosystem.

ortho <- as.data.frame(nlme::Orthodont)
eco <- function(...) {
  args <- list(formula = distance ~ age + Sex, random = ~ age || Subject, data = ortho,
               components = 3, iter = 120, burnin = 40, chains = 2, seed = 11,
               progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(korvelin, args)
}
fit <- eco()
S <- 160L
# Draws of named variables, chains stacked.
stacked <- function(fit, v) posterior::as_draws_matrix(fit, pars = v)[, v, drop = FALSE]
# Draws x observations of the unit-level linear predictor, written out term by term.
directEta <- function(fit) {
  d <- unclass(stacked(fit, c("beta[(Intercept)]", "beta[age]", "beta[SexFemale]",
                              paste0("b[", fit$model$units, ",(Intercept)]"),
                              paste0("b[", fit$model$units, ",age]"))))
  u <- as.character(ortho$Subject)
  (d[, "beta[(Intercept)]"] + d[, paste0("b[", u, ",(Intercept)]")]) +
    sweep(d[, paste0("b[", u, ",age]")] + d[, "beta[age]"], 2, ortho$age, "*") +
    outer(d[, "beta[SexFemale]"], as.numeric(ortho$Sex == "Female"))
}

test_that("the conditional log-likelihood is the normal density given each draw's effects", {
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(S, nrow(ortho)))
  expect_identical(attr(ll, "chain_id"), rep(1:2, each = 80L))
  sd <- sqrt(as.vector(stacked(fit, "sigma2")))
  direct <- dnorm(matrix(ortho$distance, S, nrow(ortho), byrow = TRUE), directEta(fit), sd, log = TRUE)
  expect_equal(unname(unclass(ll)[, ]), unname(direct), tolerance = 1e-10, ignore_attr = TRUE)
  # Rows of a unit split over chunks of draws x rows give the same matrix.
  llm <- log_lik(fit, type = "marginal")
  withr_chunks <- options(korvelin.chunk_cells = 500)
  on.exit(options(withr_chunks))
  expect_identical(log_lik(fit), ll)
  expect_identical(log_lik(fit, type = "marginal"), llm)
  # The posterior mean of the linear predictor is fitted(), whatever the chunks.
  expect_equal(unname(colMeans(posterior_epred(fit))), unname(fitted(fit)), tolerance = 1e-10)
  # Rows of units in the data and of new ones (at G's mean) side by side.
  nd <- data.frame(age = c(8, 12, 9), Sex = c("Male", "Female", "Male"),
                   Subject = c("M01", "unseen", "F11"))
  expect_equal(unname(colMeans(posterior_epred(fit, nd))), unname(predict(fit, nd, allow.new.levels = TRUE)),
               tolerance = 1e-10)
})

# log N(y; m, V) written out with the full covariance of the unit's rows.
dmvnormDirect <- function(y, m, V) {
  drop(-0.5 * (length(y) * log(2 * pi) + determinant(V)$modulus +
                 crossprod(y - m, solve(V, y - m))))
}

test_that("the marginal log-likelihood integrates the effects out, per unit", {
  cases <- list(list(K = 1L, alpha = 1), list(K = 3L, alpha = dp_alpha(shape = 2, rate = 2)))
  for (cs in cases) {
    f <- eco(components = cs$K, alpha = cs$alpha, chains = 1, iter = 60, burnin = 20)
    ll <- log_lik(f, type = "marginal")
    expect_identical(dim(ll), c(40L, 27L))
    expect_identical(colnames(ll), f$model$units)
    d <- f$draws[[1]]
    for (s in c(1L, 17L, 40L)) for (unit in c("M01", "F11", "M16")) {
      rows <- which(ortho$Subject == unit)
      Zi <- cbind(1, ortho$age[rows])
      D <- diag(d[s, c("effect_var[(Intercept)]", "effect_var[age]")])
      V <- Zi %*% D %*% t(Zi) + d[s, "sigma2"] * diag(length(rows))
      pop <- d[s, "beta[(Intercept)]"] + d[s, "beta[age]"] * ortho$age[rows] +
        d[s, "beta[SexFemale]"] * (ortho$Sex[rows] == "Female")
      w <- d[s, paste0("w[", seq_len(cs$K), "]")]
      dens <- vapply(seq_len(cs$K), function(k) {
        # Component k shifts the unit's coefficients by its location minus G's mean.
        shift <- c(d[s, paste0("loc[", k, ",(Intercept)]")] - d[s, "beta[(Intercept)]"],
                   d[s, paste0("loc[", k, ",age]")] - d[s, "beta[age]"])
        dmvnormDirect(ortho$distance[rows], pop + drop(Zi %*% shift), V)
      }, 0)
      expect_equal(ll[[s, unit]], log(sum(w * exp(dens))), tolerance = 1e-8)
    }
  }
})

test_that("loo, waic and logLik work on the pointwise log-likelihood", {
  skip_if_not_installed("loo")
  lo <- suppressWarnings(loo::loo(fit))
  expect_s3_class(lo, "psis_loo")
  expect_identical(nrow(lo$pointwise), nrow(ortho))
  lm <- suppressWarnings(loo::loo(fit, type = "marginal"))
  expect_identical(nrow(lm$pointwise), 27L)
  wa <- suppressWarnings(loo::waic(fit, type = "marginal"))
  ll <- log_lik(fit, type = "marginal")
  expect_equal(wa$estimates["elpd_waic", "Estimate"],
               sum(log(colMeans(exp(ll))) - apply(ll, 2, var)), tolerance = 1e-10)
  L <- logLik(fit)
  expect_s3_class(L, "logLik")
  expect_equal(as.numeric(L), mean(rowSums(ll)))
  expect_equal(attr(L, "p_waic"), sum(apply(ll, 2, var)))
  expect_identical(attr(L, "nobs"), nrow(ortho))
  expect_error(log_lik(fit, type = "joint"), "'type'")
})

test_that("the accessors agree with the draws", {
  beta <- unclass(stacked(fit, c("beta[(Intercept)]", "beta[age]", "beta[SexFemale]")))
  expect_equal(sigma(fit), median(sqrt(as.vector(stacked(fit, "sigma2")))))
  v <- vcov(fit)
  expect_identical(dimnames(v), list(names(fixef(fit)), names(fixef(fit))))
  expect_equal(unname(v), unname(cov(beta)))
  ci <- confint(fit, level = 0.9)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_equal(unname(ci), unname(t(apply(beta, 2, quantile, c(0.05, 0.95)))))
  ci2 <- confint(fit, parm = c("age", "sigma2"))
  expect_equal(ci2["sigma2", ], quantile(as.vector(stacked(fit, "sigma2")), c(0.025, 0.975)),
               ignore_attr = TRUE)
  expect_error(confint(fit, parm = "nothing"), "'pars'")
  mf <- model.frame(fit)
  expect_identical(dim(mf), c(nrow(ortho), 4L))
  expect_identical(mf$distance, ortho$distance)
  expect_identical(formula(fit), distance ~ age + Sex, ignore_attr = TRUE)
  expect_identical(deparse(attr(formula(fit), "random")), "~age || Subject")
  expect_identical(nobs(fit), nrow(ortho))
  expect_equal(residuals(fit, type = "pearson"), residuals(fit) / sigma(fit))
  # As glm's gaussian deviance residuals: the response residuals.
  expect_identical(residuals(fit, type = "deviance"), residuals(fit))
  expect_error(residuals(fit, type = "working"), "'type'")
  vc <- VarCorr(fit)
  expect_identical(dimnames(vc$cov), list(c("(Intercept)", "age"), c("(Intercept)", "age")))
  re <- ranef(fit)
  expect_identical(names(re), "Subject")
  expect_identical(rownames(re$Subject), fit$model$units)
})

test_that("tidy and glance give broom.mixed's layout from the draws", {
  skip_if_not_installed("broom.mixed")
  td <- broom.mixed::tidy(fit, conf.int = TRUE, conf.level = 0.8)
  expect_identical(td$term, c("(Intercept)", "age", "SexFemale", "sd__(Intercept)", "sd__age",
                              "cor__(Intercept).age", "sd__Observation"))
  expect_identical(td$effect, rep(c("fixed", "ran_pars"), c(3L, 4L)))
  expect_equal(td$estimate[1:3], unname(fixef(fit)))
  expect_equal(td$std.error[1:3], unname(sqrt(diag(vcov(fit)))))
  expect_equal(td$estimate[7], mean(sqrt(as.vector(stacked(fit, "sigma2")))))
  expect_equal(td$conf.low[2], unname(quantile(as.vector(stacked(fit, "beta[age]")), 0.1)))
  # G's standard deviation per draw includes the spread between components.
  g <- korvelin:::.g_draws(fit)
  expect_equal(td$estimate[5], mean(sqrt(g$cov[, 2, 2])))
  expect_true(all(abs(td$estimate[6]) <= 1))
  expect_identical(names(broom.mixed::tidy(fit, effects = "ran_pars")), c("effect", "group", "term", "estimate", "std.error"))
  expect_error(broom.mixed::tidy(fit, effects = "ran_coefs"), "'effects'")
  gl <- broom.mixed::glance(fit)
  expect_identical(c(gl$nobs, gl$ngroups, gl$draws), c(nrow(ortho), 27L, S))
})

test_that("every posterior draws format holds the same draws", {
  ref <- posterior::as_draws_array(fit)
  forms <- list(posterior::as_draws, posterior::as_draws_df, posterior::as_draws_matrix,
                posterior::as_draws_list, posterior::as_draws_rvars)
  for (f in forms) {
    x <- f(fit)
    expect_identical(posterior::nchains(x), 2L)
    expect_identical(posterior::ndraws(x), S)
    # rvars group indexed names into one variable each.
    if (!posterior::is_draws_rvars(x)) expect_identical(posterior::variables(x), posterior::variables(ref))
    expect_equal(posterior::extract_variable_matrix(x, "beta[age]"),
                 posterior::extract_variable_matrix(ref, "beta[age]"))
  }
  df <- posterior::as_draws_df(fit, pars = c("sigma2", "label[M01]"))
  expect_identical(df$`label[M01]`, as.numeric(c(fit$labels[[1]][, "M01"], fit$labels[[2]][, "M01"])))
})

test_that("the conversions hold the model's quantities unless asked for the units' draws", {
  v <- posterior::variables(posterior::as_draws_df(fit))
  expect_identical(v, rownames(summary(fit)$table))
  expect_true(all(c("sigma2", "beta[age]", "effect_var[age]", "alpha", "n_clusters",
                    "sd[(Intercept)]", "sd[age]") %in% v))
  # Nothing a unit or a component's number indexes.
  expect_false(any(grepl("^(b|mu|label|u|w|loc)\\[", v)))
  # G's sds by chain: each chain's own draws, in order.
  sds <- posterior::extract_variable_matrix(posterior::as_draws_array(fit), "sd[age]")
  g <- korvelin:::.g_draws(fit)
  expect_equal(as.vector(sds), sqrt(g$cov[, 2, 2]))
  # By name or by pattern, with brms's and rstan's argument names alike.
  cases <- list(
    list(args = list(variable = c("label[M01]", "sd[age]")), want = c("label[M01]", "sd[age]")),
    list(args = list(pars = "b[M01,age]"), want = "b[M01,age]"),
    list(args = list(variable = "^b\\[M0[12],", regex = TRUE),
         want = c("b[M01,(Intercept)]", "b[M02,(Intercept)]", "b[M01,age]", "b[M02,age]")))
  for (cs in cases) {
    x <- do.call(posterior::as_draws_matrix, c(list(fit), cs$args))
    expect_setequal(posterior::variables(x), cs$want)
    ml <- do.call(coda::as.mcmc.list, c(list(fit), cs$args))
    expect_setequal(coda::varnames(ml), cs$want)
  }
  expect_identical(as.vector(posterior::as_draws_matrix(fit, variable = "b[M01,age]")),
                   as.vector(stacked(fit, "b[M01,age]")))
  errs <- list(list(args = list(variable = "b[nobody,age]"), msg = "'variable' has unknown names"),
               list(args = list(variable = "^zzz", regex = TRUE), msg = "'variable' has patterns that match no draw"),
               list(args = list(variable = "sigma2", pars = "sigma2"), msg = "give one of them"),
               list(args = list(pars = 3), msg = "'pars' must be a character vector"),
               list(args = list(variable = "sigma2", regex = NA), msg = "'regex' must be TRUE or FALSE"))
  for (e in errs) expect_error(do.call(posterior::as_draws_array, c(list(fit), e$args)), e$msg, fixed = TRUE)
})

test_that("posterior_predict feeds bayesplot's pp_check", {
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("rstantools")
  set.seed(1)
  yrep <- rstantools::posterior_predict(fit, ndraws = 30)
  set.seed(1)
  expect_identical(rstantools::posterior_predict(fit, ndraws = 30), yrep)
  expect_identical(dim(yrep), c(30L, nrow(ortho)))
  ep <- rstantools::posterior_epred(fit, ndraws = 30)
  expect_identical(rstantools::posterior_linpred(fit, ndraws = 30), ep)
  # New observations scatter around the mean response by the error.
  expect_equal(sd(yrep - ep), sigma(fit), tolerance = 0.15)
  pop <- rstantools::posterior_epred(fit, level = "population")
  expect_equal(unname(colMeans(pop)), unname(fitted(fit, level = "population")), tolerance = 1e-10)
  pdf(NULL)
  on.exit(dev.off())
  p <- bayesplot::pp_check(fit)
  expect_s3_class(p, "ggplot")
  # bayesplot's mcmc_ plots take the fit itself, through as.array().
  arr <- as.array(fit, pars = c("sigma2", "beta[age]"))
  expect_identical(dim(arr), c(80L, 2L, 2L))
  expect_identical(unname(arr[, 2, "beta[age]"]), unname(fit$draws[[2]][, "beta[age]"]))
  expect_s3_class(bayesplot::mcmc_trace(fit, pars = "sigma2"), "ggplot")
  expect_s3_class(bayesplot::pp_check(fit, type = "stat", stat = "mean"), "ggplot")
  expect_error(bayesplot::pp_check(fit, type = "nothing"), "'type'")
})

test_that("simulate draws responses from the posterior predictive distribution", {
  a <- simulate(fit, nsim = 3, seed = 4)
  expect_identical(dim(a), c(nrow(ortho), 3L))
  expect_identical(names(a), paste0("sim_", 1:3))
  expect_identical(simulate(fit, nsim = 3, seed = 4), a)
  expect_false(identical(simulate(fit, nsim = 3, seed = 5), a))
  expect_equal(cor(a$sim_1, ortho$distance), 1, tolerance = 0.3)
})

test_that("keep chooses whose effect draws a fit keeps; means come from all of them", {
  none <- eco(keep = FALSE)
  some <- eco(keep = c("M01", "F11"))
  expect_false(any(startsWith(colnames(none$draws[[1]]), "b[")))
  expect_identical(grep("^b\\[", colnames(some$draws[[1]]), value = TRUE),
                   c("b[M01,(Intercept)]", "b[F11,(Intercept)]", "b[M01,age]", "b[F11,age]"))
  # The same chains: the population draws, labels, means and fits agree.
  bcols <- startsWith(colnames(fit$draws[[1]]), "b[")
  expect_identical(none$draws[[2]], fit$draws[[2]][, !bcols])
  expect_identical(none$labels, fit$labels)
  expect_equal(ranef(none), ranef(fit), tolerance = 1e-12)
  expect_equal(fitted(none), fitted(fit), tolerance = 1e-12)
  expect_identical(clusters(none)$partition, clusters(fit)$partition)
  expect_identical(log_lik(none, type = "marginal"), log_lik(fit, type = "marginal"))
  nd <- data.frame(age = c(8, 10), Sex = "Male", Subject = c("M01", "M02"))
  expect_error(predict(none, nd, level = "unit", interval = "credible"), "'keep'.*M01")
  expect_error(log_lik(none), "'keep'")
  expect_error(predict(some, nd, level = "unit", interval = "credible"), "'keep'.*M02")
  expect_identical(predict(some, nd[1, ], level = "unit", interval = "credible"),
                   predict(fit, nd[1, ], level = "unit", interval = "credible"))
  expect_error(predict(none, nd, interval = "credible"), "'keep'.*M01")
  expect_identical(predict(none, nd, re.form = NA, interval = "credible"),
                   predict(fit, nd, re.form = NA, interval = "credible"))
  for (bad in list("nobody", 0, 28, NA)) expect_error(eco(keep = bad), "'keep'")
})

test_that("unit-level intervals are the posterior quantiles of the draws", {
  pr <- predict(fit, level = "unit", interval = "credible", probs = c(0.1, 0.5, 0.9))
  eta <- directEta(fit)
  expect_equal(unname(pr[, -1]), unname(t(apply(eta, 2, quantile, c(0.1, 0.5, 0.9)))), tolerance = 1e-10)
  expect_equal(unname(pr[, 1]), unname(colMeans(eta)), tolerance = 1e-10)
  # Column quantiles of odd shapes match stats::quantile (type 7).
  # Above 256 draws a subsample brackets each quantile first; ties, trends
  # and extreme probabilities must not move it.
  set.seed(2)
  p <- c(0, 0.001, 0.025, 0.5, 0.975, 0.999, 1)
  cases <- list(
    list(S = 1L, f = identity), list(S = 2L, f = identity), list(S = 7L, f = identity),
    list(S = 100L, f = identity), list(S = 3000L, f = identity),
    list(S = 3000L, f = function(x) round(x, 1)), list(S = 3001L, f = cumsum),
    list(S = 5000L, f = function(x) c(rep(0, 4990), x[1:10])))
  for (cs in cases) {
    M <- apply(matrix(rnorm(cs$S * 4), cs$S, 4), 2, cs$f)
    if (cs$S == 1L) M <- matrix(M, 1L)
    expect_equal(korvelin:::.col_quantiles(M, p), t(apply(M, 2, quantile, p, names = FALSE)),
                 tolerance = 1e-14, info = paste("S", cs$S))
  }
  M[2, 3] <- NA
  expect_identical(is.na(korvelin:::.col_quantiles(M, c(0.1, 0.9))[, 1]), c(FALSE, FALSE, TRUE, FALSE))
})

test_that("predict() under na.exclude pads as fitted() and lm do", {
  d <- ortho
  d$distance[c(3, 50)] <- NA
  f <- korvelin(distance ~ age, random = ~ 1 | Subject, data = d, components = 2, iter = 40,
                chains = 1, seed = 1, progress = FALSE, na.action = na.exclude)
  ref <- predict(lm(distance ~ age, d, na.action = na.exclude))
  for (lv in c("population", "unit")) {
    p <- predict(f, level = lv)
    expect_identical(length(p), length(ref))
    expect_identical(names(p), names(ref))
    expect_identical(unname(which(is.na(p))), c(3L, 50L))
    expect_equal(p, fitted(f, level = lv))
  }
  ci <- predict(f, interval = "credible")
  expect_identical(dim(ci), c(nrow(d), 3L))
  expect_true(all(is.na(ci[c(3, 50), ])))
})
