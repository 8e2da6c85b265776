# The formula interface: argument checks, designs, row order and the methods.

ortho <- as.data.frame(nlme::Orthodont)
quick <- function(...) {
  args <- list(formula = distance ~ age + Sex, random = ~ 1 | Subject,
               data = ortho, components = 3, iter = 60, burnin = 20,
               chains = 1, seed = 1, progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(korvelin, args)
}

test_that("bad arguments are rejected with a message naming the argument", {
  cases <- list(
    list(args = list(formula = ~ age), arg = "formula"),
    list(args = list(random = ~ age), arg = "random"),
    list(args = list(random = distance ~ 1 | Subject), arg = "random"),
    list(args = list(data = as.matrix(ortho[, 1:2])), arg = "data"),
    list(args = list(formula = distance ~ nothere), arg = "data"),
    list(args = list(smooth = ~ age), arg = "smooth"),
    list(args = list(smooth = "s(age)"), arg = "smooth"),
    list(args = list(components = 0), arg = "components"),
    list(args = list(components = 2.5), arg = "components"),
    list(args = list(iter = -1), arg = "iter"),
    list(args = list(iter = 100, burnin = 100), arg = "burnin"),
    list(args = list(thin = 0), arg = "thin"),
    list(args = list(iter = 30, burnin = 20, thin = 11), arg = "thin"),
    list(args = list(chains = NA), arg = "chains"),
    list(args = list(seed = "a"), arg = "seed"),
    list(args = list(base = "both"), arg = "base"),
    list(args = list(sampler = "gibbs"), arg = "sampler"),
    list(args = list(sampler = c("moves", "blocked")), arg = "sampler"),
    list(args = list(progress = "yes"), arg = "progress"),
    list(args = list(standardize = NA), arg = "standardize"),
    list(args = list(alpha = -1), arg = "alpha"),
    list(args = list(alpha = list(mode = 2)), arg = "alpha"),
    list(args = list(priors = list(errorShape = 0)), arg = "errorShape"),
    list(args = list(priors = list(baseVarRate = -1)), arg = "baseVarRate"),
    list(args = list(priors = list(fixedMeanPriorVar = 0)), arg = "fixedMeanPriorVar"),
    list(args = list(priors = list(baseMeanPriorVar = -2)), arg = "baseMeanPriorVar"),
    list(args = list(priors = list(effectVarShape = Inf)), arg = "effectVarShape"),
    list(args = list(priors = list(nonsense = 1)), arg = "priors"),
    list(args = list(priors = 3), arg = "priors"),
    list(args = list(na.action = 5), arg = "na.action"),
    list(args = list(threads = 0), arg = "threads"),
    list(args = list(threads = 1.5), arg = "threads"),
    list(args = list(threads = "2"), arg = "threads"),
    list(args = list(threads = 1025), arg = "threads"))
  for (cs in cases) {
    expect_error(do.call(quick, cs$args), paste0("'", cs$arg, "'"), fixed = TRUE,
                 label = deparse(cs$args))
  }
  alpha_cases <- list(
    list(args = list(), arg = "value"),
    list(args = list(value = 1, shape = 2), arg = "value"),
    list(args = list(shape = 2), arg = "rate"),
    list(args = list(shape = 0, rate = 1), arg = "shape"),
    list(args = list(shape = 1, rate = -1), arg = "rate"),
    list(args = list(grid = c(1, -1)), arg = "grid"),
    list(args = list(grid = 1:3, prob = 1:2), arg = "prob"),
    list(args = list(grid = 1:3, prob = c(0, 0, 0)), arg = "prob"),
    list(args = list(value = 1, prob = 1), arg = "prob"),
    list(args = list(shape = 1, rate = 1, start = 0), arg = "start"))
  for (cs in alpha_cases) {
    expect_error(do.call(dp_alpha, cs$args), paste0("'", cs$arg, "'"), fixed = TRUE,
                 label = deparse(cs$args))
  }
})

test_that("invalid hyperparameters are rejected before any random number is drawn", {
  set.seed(3)
  before <- .Random.seed
  expect_error(quick(seed = NULL, priors = list(penalizedVarRate = 0)), "penalizedVarRate")
  expect_identical(.Random.seed, before)
})

test_that("korvelin_call passes invalid hyperparameters to the sampler unchanged", {
  a <- quick(iter = 30)$args
  # A negative prior variance of the base mean, which korvelin() refuses.
  a$baseMeanPriorVar <- -1e6
  expect_error(quick(priors = list(baseMeanPriorVar = -1e6)), "baseMeanPriorVar")
  out <- do.call(korvelin_call, a)
  q <- a$effectDim
  n <- a$nUnits
  expect_identical(dim(out), c(10L, as.integer(1 + 3 * a$nFixed + 2 * q * n + 3 * q + 2 + n)))
})

test_that("alpha settings reach the sampler as its three modes", {
  modes <- list(list(a = dp_alpha(value = 0.7), mode = 1L, start = 0.7),
                list(a = 0.7, mode = 1L, start = 0.7),
                list(a = dp_alpha(shape = 3, rate = 2), mode = 2L, start = 1.5),
                list(a = dp_alpha(grid = c(0.5, 2), prob = c(1, 3)), mode = 3L, start = 2))
  for (m in modes) {
    fit <- quick(alpha = m$a, iter = 30)
    expect_identical(fit$args$alphaMode, m$mode)
    expect_equal(fit$args$alpha, m$start)
    alphas <- fit$draws[[1]][, "alpha"]
    if (m$mode == 1L) expect_true(all(alphas == m$start))
    if (m$mode == 3L) expect_true(all(alphas %in% c(0.5, 2)))
  }
})

test_that("columns in both designs move to the unit effects only without a smooth term", {
  plain <- quick(random = ~ age | Subject)
  expect_identical(plain$model$fixed_names, c("(Intercept)", "age", "SexFemale"))
  expect_identical(plain$args$nFixed, 1L)
  expect_identical(plain$args$effectDim, 2L)
  d <- plain$draws[[1]]
  # The population coefficient is the mean of the random-effects
  # distribution, sum_k w_k loc_k, in every draw, not the units' average.
  K <- plain$settings$components
  for (col in c("(Intercept)", "age")) {
    gm <- rowSums(d[, paste0("w[", 1:K, "]")] * d[, paste0("loc[", 1:K, ",", col, "]")])
    expect_equal(unname(d[, paste0("beta[", col, "]")]), unname(gm), tolerance = 1e-12)
  }
  b_age <- d[, paste0("b[", plain$model$units, ",age]")]
  expect_gt(max(abs(rowMeans(b_age))), 1e-6)
  expect_identical(names(fixef(plain)), plain$model$fixed_names)

  smooth <- quick(random = ~ age | Subject, smooth = ~ s(age, k = 4))
  expect_identical(smooth$args$nFixed, 3L)
  expect_true(smooth$args$nPenalized > 0)
  expect_true(all(c("smooth_var", "beta_mean[age]") %in% colnames(smooth$draws[[1]])))
  # The spline's linear trend duplicates the fixed slope and is dropped, so
  # the penalty has full rank.
  expect_identical(smooth$args$penaltyRankDeficiency, 0L)
  expect_equal(qr(smooth$args$penaltyMatrix)$rank, smooth$args$nPenalized)
  # New data go through the same smooth basis and rotation.
  expect_equal(predict(smooth, ortho), fitted(smooth))
})

test_that("several smooth terms form one block with a block-diagonal penalty", {
  d <- ortho
  d$z <- sin(seq_len(nrow(d)))
  fit <- quick(data = d, formula = distance ~ Sex, smooth = ~ s(age, k = 4) + s(z, k = 5))
  a <- fit$args
  one <- lapply(list(mgcv::s(age, k = 4), mgcv::s(z, k = 5)), function(sp) {
    mgcv::smoothCon(sp, data = d, absorb.cons = TRUE)[[1]]
  })
  widths <- vapply(one, function(sm) ncol(sm$X), 1L)
  expect_identical(a$nPenalized, sum(widths))
  # Neither linear trend is in the fixed design, so each keeps its one
  # unpenalized direction.
  expect_identical(a$penaltyRankDeficiency, 2L)
  expect_true(all(a$penaltyMatrix[seq_len(widths[1]), widths[1] + seq_len(widths[2])] == 0))
  expect_identical(sum(grepl("^smooth\\[s\\(z\\)", colnames(fit$draws[[1]]))), widths[2])
})

test_that("shuffled rows give the same fit in the caller's order", {
  fit <- quick(random = ~ age | Subject, iter = 200)
  set.seed(99)
  perm <- sample(nrow(ortho))
  shuffled <- quick(random = ~ age | Subject, iter = 200, data = ortho[perm, ])
  # The sampler sees each unit's rows together, in unit order, either way.
  expect_identical(shuffled$args$unitSizes, fit$args$unitSizes)
  expect_equal(unname(fitted(shuffled)), unname(fitted(fit)[perm]), tolerance = 1e-6)
  expect_identical(names(fitted(shuffled)), rownames(ortho)[perm])
  expect_equal(unname(residuals(shuffled)), ortho$distance[perm] - unname(fitted(shuffled)))
  expect_equal(unname(predict(shuffled, ortho[perm, ])),
               unname(fitted(shuffled)))
})

test_that("the rows' names are the data's, rebuilt from the rows' numbers when automatic", {
  d <- as.data.frame(ortho)
  rownames(d) <- NULL
  d$distance[c(5, 50)] <- NA
  named <- d
  rownames(named) <- paste0("r", seq_len(nrow(d)))
  cases <- list(list(data = d, kept = FALSE), list(data = named, kept = TRUE),
                list(data = d[d$age > 8, ], kept = TRUE))
  for (cs in cases) {
    fit <- quick(data = cs$data)
    want <- names(fitted(lm(distance ~ age + Sex, cs$data)))
    expect_identical(!is.null(fit$model$rows), cs$kept)
    expect_identical(names(fitted(fit)), want)
    expect_identical(names(residuals(fit)), want)
    expect_identical(rownames(simulate(fit, nsim = 1, seed = 1)), want)
  }
})

test_that("missing values follow na.action as in lm", {
  d <- ortho
  d$distance[c(5, 50)] <- NA
  d$age[7] <- NA
  omit <- quick(data = d)
  expect_identical(length(fitted(omit)), nrow(d) - 3L)
  expect_identical(nobs(omit), nrow(d) - 3L)
  excl <- quick(data = d, na.action = na.exclude)
  f <- fitted(excl)
  expect_identical(length(f), nrow(d))
  expect_identical(unname(which(is.na(f))), c(5L, 7L, 50L))
  expect_equal(f[!is.na(f)], fitted(omit))
  expect_error(quick(data = d, na.action = na.fail), "na.action")
})

test_that("standardisation maps back exactly: a shifted covariate shifts the intercept only", {
  d <- ortho
  d$age11 <- d$age - 11
  d$Sex_num <- as.numeric(d$Sex) + rep(c(0, 0.5, 1, 1.5), length.out = nrow(d))
  # Slope in the fixed design only, without and with a smooth term. (A
  # shifted random slope is another model: the effects' covariance is
  # diagonal in the columns as given.)
  cases <- list(
    list(f = distance ~ age, r = ~ 1 | Subject, f11 = distance ~ age11, r11 = ~ 1 | Subject),
    list(f = distance ~ age, r = ~ 1 | Subject, f11 = distance ~ age11, r11 = ~ 1 | Subject,
         s = ~ s(Sex_num, k = 3)))
  for (cs in cases) {
    a <- quick(data = d, formula = cs$f, random = cs$r, smooth = cs$s, iter = 100)
    b <- quick(data = d, formula = cs$f11, random = cs$r11, smooth = cs$s, iter = 100)
    da <- a$draws[[1]]
    db <- b$draws[[1]]
    lab <- deparse(cs$r)
    expect_equal(unname(db[, "beta[age11]"]), unname(da[, "beta[age]"]), tolerance = 1e-8, label = lab)
    expect_equal(unname(db[, "beta[(Intercept)]"]),
                 unname(da[, "beta[(Intercept)]"] + 11 * da[, "beta[age]"]), tolerance = 1e-8,
                 label = lab)
    expect_equal(unname(fitted(b)), unname(fitted(a)), tolerance = 1e-8, label = lab)
    expect_identical(da[, "n_clusters"], db[, "n_clusters"], label = lab)
  }
  # Without standardisation the sampler sees the data as given.
  raw <- quick(standardize = FALSE)
  expect_identical(raw$args$response, ortho$distance[order(as.integer(ortho$Subject))])
})

test_that("draws are named and the methods return what the R tools expect", {
  fit <- quick(random = ~ age | Subject, chains = 2, iter = 100)
  d <- fit$draws[[1]]
  u <- fit$model$units
  expect_true(all(c("sigma2", "beta[age]", "b[M01,(Intercept)]", "b[F11,age]",
                    "effect_var[age]", "base_mean[(Intercept)]",
                    "alpha", "n_clusters") %in% colnames(d)))
  # ... then the mixture: 3 weights and 3 x 2 locations; labels apart, as bytes.
  # ... and the covariance of the correlated (Intercept) and age effects.
  expect_identical(dim(d), c(80L, 1L + 3L + 2L + 2L * 27L + 6L + 2L + 3L + 6L + 1L))
  expect_identical(dim(fit$labels[[1]]), c(80L, 27L))
  expect_type(fit$labels[[1]], "raw")
  expect_true(all(as.integer(fit$labels[[1]]) %in% 1:3))
  # The units' means are their components' locations, rebuilt from the labels.
  dm <- posterior::as_draws_array(fit, variable = "^(mu|label)\\[", regex = TRUE)
  expect_true(all(c("mu[M01,age]", "label[M01]") %in% posterior::variables(dm)))
  lab <- as.integer(fit$labels[[2]][, "F11"])
  expect_identical(unname(as.vector(posterior::extract_variable_matrix(dm, "mu[F11,age]")[, 2])),
                   unname(fit$draws[[2]][cbind(1:80, match(paste0("loc[", lab, ",age]"), colnames(d)))]))

  s <- summary(fit)
  expect_true(all(c("mean", "sd", "2.5%", "97.5%", "rhat", "ess_bulk", "ess_tail") %in%
                    names(s$table)))
  expect_false(any(grepl("^(label|b|mu)\\[", rownames(s$table))))
  expect_equal(s$table["beta[age]", "mean"], mean(c(d[, "beta[age]"], fit$draws[[2]][, "beta[age]"])))
  expect_output(print(s), "ess_bulk")
  expect_output(print(fit), "Posterior means")

  ml <- coda::as.mcmc.list(fit, pars = c("sigma2", "alpha"))
  expect_s3_class(ml, "mcmc.list")
  expect_identical(coda::nchain(ml), 2L)
  expect_identical(coda::varnames(ml), c("sigma2", "alpha"))
  expect_identical(stats::start(ml), 21)
  arr <- posterior::as_draws_array(fit, variable = ".", regex = TRUE)
  # Every stored draw, the labels and means, and G's two sds and correlation.
  expect_identical(dim(arr), c(80L, 2L, ncol(d) + 27L + 2L * 27L + 3L))
  expect_identical(unname(posterior::extract_variable_matrix(arr, "beta[age]")[, 2]),
                   unname(fit$draws[[2]][, "beta[age]"]))
  expect_error(posterior::as_draws_array(fit, pars = "nothing"), "'pars'")

  re <- nlme::ranef(fit)$Subject
  expect_identical(dimnames(re), list(u, c("(Intercept)", "age")))
  expect_equal(re[["age"]], unname(colMeans(rbind(fit$draws[[1]], fit$draws[[2]])[, paste0("b[", u, ",age]")])))
  both <- rbind(fit$draws[[1]], fit$draws[[2]])
  expect_equal(nlme::fixef(fit), colMeans(both[, paste0("beta[", fit$model$fixed_names, "]")]),
               ignore_attr = TRUE)
  expect_identical(names(nlme::fixef(fit)), fit$model$fixed_names)

  nd <- data.frame(age = c(8, 14), Subject = c("M01", "unseen"), Sex = c("Male", "Male"))
  pop <- predict(fit, nd, re.form = NA)
  unit <- predict(fit, nd, allow.new.levels = TRUE)
  expect_equal(unname(pop), unname(fixef(fit)[1] + fixef(fit)[2] * nd$age))
  expect_equal(unit[[1]], pop[[1]] + re["M01", 1] + 8 * re["M01", 2])
  expect_identical(unit[[2]], pop[[2]])
  expect_identical(predict(fit, nd, level = "unit", allow.new.levels = TRUE), unit)
  expect_identical(predict(fit, nd, level = "population"), pop)
  expect_error(predict(fit, nd, level = "subject"), "'level'")
  expect_error(predict(fit, nd, interval = "credible", probs = 2), "'probs'")
  expect_error(summary(fit, probs = -1), "'probs'")
  ci <- predict(fit, nd, re.form = NA, interval = "credible")
  expect_identical(colnames(ci), c("fit", "2.5%", "97.5%"))
  expect_true(all(ci[, 2] < ci[, 1] & ci[, 1] < ci[, 3]))

  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  expect_error(plot(fit, which = "pairs"), "'which'")
})

test_that("progress shows a bar with elapsed and remaining time, or nothing", {
  skip_if_not_installed("cli")
  out <- capture.output(msgs <- capture.output(fit <- quick(iter = 100, progress = TRUE),
                                               type = "message"))
  # The bar, not the compiled sampler's "Iteration:" lines.
  expect_identical(out, character(0))
  expect_true(any(grepl("Sampling.*100/100.*elapsed.*ETA", msgs)))
  quiet <- function(...) {
    c(capture.output(m <- capture.output(fit <- quick(iter = 100, ...), type = "message")), m)
  }
  expect_identical(quiet(progress = FALSE), character(0))
  # Without `progress` a non-interactive session stays quiet.
  expect_false(interactive())
  args <- formals(korvelin)
  expect_identical(eval(args$progress), FALSE)
})

test_that("threads change nothing in the fit", {
  one <- quick(smooth = ~ s(age, k = 4), random = ~ age | Subject, chains = 2)
  four <- quick(smooth = ~ s(age, k = 4), random = ~ age | Subject, chains = 2, threads = 4)
  expect_identical(four$draws, one$draws)
})
