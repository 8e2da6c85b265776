# The binomial family with the probit and logit links: the family argument, the response forms, the latent and Polya-Gamma steps' exactness, and agreement with glmer.

# A small binary data set: 12 units of 8 rows, a covariate and unit
# intercepts of sd 0.7.
probitData <- function(seed = 1, n = 12, m = 8) {
  set.seed(seed)
  g <- factor(rep(seq_len(n), each = m))
  x <- rnorm(n * m)
  b <- rnorm(n, 0, 0.7)
  y <- as.numeric(-0.3 + 0.8 * x + b[g] + rnorm(n * m) > 0)
  data.frame(y = y, x = x, g = g)
}

probitFit <- function(formula = y ~ x + (1 | g), data = probitData(), ...) {
  args <- list(formula = formula, data = data, family = binomial(link = "probit"), components = 3,
               iter = 60, chains = 1, seed = 5, progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  suppressWarnings(do.call(korvelin, args))
}

test_that("family takes R's family objects, functions and names, and names what is available", {
  d <- probitData()
  ref <- probitFit(data = d)
  for (fam in list(binomial(link = "probit"), stats::binomial("probit"), binomial(probit))) {
    expect_identical(probitFit(data = d, family = fam)$draws, ref$draws)
  }
  expect_identical(ref$model$family, list(family = "binomial", link = "probit"))
  # The binomial's default link is the logit.
  logit <- probitFit(data = d, family = binomial)
  expect_identical(logit$model$family, list(family = "binomial", link = "logit"))
  for (fam in list("binomial", binomial(), binomial(link = "logit"), stats::binomial(logit))) {
    expect_identical(probitFit(data = d, family = fam)$draws, logit$draws)
  }
  expect_false(identical(logit$draws, ref$draws))
  available <- paste0("the binomial family with the logit or probit link (binomial(), ",
                      "binomial(link = \"probit\")), poisson (log link), negbinomial() (log link) ",
                      "and gaussian (identity link) are available")
  cases <- list(
    list(binomial(link = "cloglog"), "binomial(link = \"cloglog\") is not available"),
    list(binomial(link = "cauchit"), "for other links use lme4::glmer"),
    list(quasibinomial(), "quasibinomial(link = \"logit\") is not available"),
    list(structure(list(family = "Negative Binomial(2)", link = "log"), class = "family"),
         "Negative Binomial(2)(link = \"log\") is not available"),
    list(poisson(link = "identity"), "'family' poisson(link = \"identity\") is not available"),
    list(quasipoisson(), "quasipoisson(link = \"log\") is not available"),
    list(Gamma, "Gamma(link = \"inverse\") is not available"),
    list(gaussian(link = "log"), "gaussian(link = \"log\") is not available"),
    list("nosuchfamily", "'family' 'nosuchfamily' is not a family"),
    list(2, "'family' must be a family such as binomial(link = \"probit\")"),
    list(binomial(link = "sqrt"), "'family' binomial has no link 'sqrt' (its links are logit, probit"),
    list(gaussian(link = "logit"), "'family' gaussian has no link 'logit'"),
    list(structure(list(family = "binomial"), class = "family"), "'family' must be a family such as"))
  for (cs in cases) {
    err <- expect_error(probitFit(data = d, family = cs[[1]]), cs[[2]], fixed = TRUE)
    expect_match(conditionMessage(err), available, fixed = TRUE)
  }
  # R's own family constructors reject some links; the message is kept.
  expect_error(probitFit(data = d, family = function() binomial(link = "nolink")),
               "'family' 'nolink' link not recognised", fixed = TRUE)
})

test_that("0/1, logical, factor and cbind responses give the same fit, and trials expand to Bernoulli rows", {
  d <- probitData(2)
  ref <- probitFit(y ~ x + (1 | g), data = d)
  forms <- list(
    logical = transform(d, y = y == 1),
    factor = transform(d, y = factor(ifelse(y == 1, "yes", "no"), levels = c("no", "yes"))),
    cbind = transform(d, s = y, f = 1 - y))
  for (nm in names(forms)) {
    fml <- if (nm == "cbind") cbind(s, f) ~ x + (1 | g) else y ~ x + (1 | g)
    expect_identical(probitFit(fml, data = forms[[nm]])$draws, ref$draws, label = nm)
  }
  # Rows of several trials, against their Bernoulli rows in the order the
  # sampler expands them (each row's successes first): the same draws, and
  # log_lik of the grouped rows is the expanded rows' summed plus the
  # binomial coefficients. Without covariates the designs' scales are the
  # same for both row sets (a covariate's mean and sd over the rows of the
  # data set the sampler's parametrisation, which then differs).
  set.seed(3)
  grouped <- data.frame(g = factor(rep(1:6, each = 3)), x = rnorm(18), t = rep(c(1, 4, 7), 6))
  grouped$s <- rbinom(18, grouped$t, pnorm(0.5 * grouped$x - 0.2))
  rows <- rep(seq_len(18), grouped$t)
  bern <- grouped[rows, c("g", "x")]
  bern$y <- unlist(lapply(seq_len(18), function(i) rep(c(1, 0), c(grouped$s[i], grouped$t[i] - grouped$s[i]))))
  fg <- probitFit(cbind(s, t - s) ~ 1 + (1 | g), data = grouped)
  fb <- probitFit(y ~ 1 + (1 | g), data = bern)
  expect_identical(fg$draws, fb$draws)
  expect_equal(nobs(fg), 18L)
  llg <- log_lik(fg)
  llb <- log_lik(fb)
  S <- nrow(llg)
  expect_equal(dim(llg), c(S, 18L))
  summed <- t(rowsum(t(llb), rows))
  expect_equal(c(llg), c(unname(summed) + rep(lchoose(grouped$t, grouped$s), each = S)))
  # The fitted probabilities are the same whether a row is grouped or not.
  expect_equal(unname(fitted(fg)), unname(fitted(fb)[!duplicated(rows)]))
})

test_that("binomial responses outside the support are errors that name the cause", {
  d <- probitData(4)
  cases <- list(
    list(transform(d, y = y * 2), "response of the binomial family must be 0 or 1 (got 2)"),
    list(transform(d, y = y - 0.5), "must be 0 or 1 (got -0.5, 0.5)"),
    list(transform(d, y = ifelse(y == 1, 3, 0)), "must be 0 or 1 (got 3)"),
    list(transform(d, y = factor(rep(c("a", "b", "c"), length.out = nrow(d)))),
         "response is a factor of 3 levels, but the binomial family needs two"),
    list(transform(d, s = y - 1, f = 1), "negative counts in cbind(successes, failures)"),
    list(transform(d, s = y + 0.5, f = 1), "counts that are not whole numbers"),
    list(transform(d, y = "a"), "must be 0/1, logical, a two-level factor or cbind"),
    list(transform(d, y = 0), "response is constant"),
    list(transform(d, s = 0, f = 2), "response is constant"))
  for (cs in cases) {
    fml <- if ("s" %in% names(cs[[1]])) cbind(s, f) ~ x + (1 | g) else y ~ x + (1 | g)
    expect_error(probitFit(fml, data = cs[[1]]), cs[[2]], fixed = TRUE)
  }
  # A unit whose rows have no trials has no data.
  z <- transform(d, s = ifelse(g == "1", 0, y), f = ifelse(g == "1", 0, 1 - y))
  expect_error(probitFit(cbind(s, f) ~ x + (1 | g), data = z), "no trials for 1 unit(s) of g", fixed = TRUE)
  # The normal response's warning about a binary response now names the probit family.
  expect_warning(korvelin(y ~ x + (1 | g), data = d, components = 2, iter = 5, chains = 1,
                          seed = 1, progress = FALSE),
                 "family = binomial(link = \"probit\")", fixed = TRUE)
  expect_no_warning(korvelin(y ~ x + (1 | g), data = d, family = binomial(link = "probit"),
                             components = 2, iter = 5, chains = 1, seed = 1, progress = FALSE),
                    class = "korvelin_response")
})

test_that("the latent step's truncated normals are exact, in the tails too", {
  tn <- function(a, above, u) drop(toolkit("truncatedNormal", as.double(a), as.integer(above), as.double(u)))
  # Against the inverse CDF in closed form where it is accurate, on both sides.
  a <- rep(c(-2, -0.5, 0, 0.7, 1.5), 2)
  above <- rep(c(1L, 0L), each = 5)
  u <- seq(0.05, 0.95, length.out = 10)
  # Above: P(X > x) = u P(X > a); at or below: P(X <= x) = u P(X <= a).
  exact <- ifelse(above == 1, -qnorm(u * pnorm(-a)), qnorm(u * pnorm(a)))
  expect_equal(tn(a, above, u), exact, tolerance = 1e-10)
  # Far in the tails: beyond the point, and the mean of the draws that of the
  # truncated normal, about a + 1/a.
  set.seed(11)
  uu <- runif(4000)
  for (cs in list(list(a = 12, above = 1L), list(a = -12, above = 0L), list(a = 38, above = 1L))) {
    x <- tn(rep(cs$a, 4000), rep(cs$above, 4000), uu)
    expect_true(all(is.finite(x)))
    if (cs$above == 1L) expect_true(all(x >= cs$a)) else expect_true(all(x <= cs$a))
    mills <- exp(dnorm(cs$a, log = TRUE) - pnorm(-abs(cs$a), log.p = TRUE))
    target <- if (cs$above == 1L) mills else -mills
    expect_lt(abs(mean(x) - target), 4 * 1 / abs(cs$a) / sqrt(4000) + 1e-3)
  }
  # The distribution on a moderate truncation: a Kolmogorov-Smirnov test.
  x <- tn(rep(0.3, 4000), rep(1L, 4000), uu)
  cdf <- function(q) (pnorm(q) - pnorm(0.3)) / pnorm(-0.3)
  expect_gt(suppressWarnings(ks.test(x, cdf))$p.value, 1e-3)
})

test_that("the probit run options are checked, naming the option", {
  model <- jointModel(1, 2, 2)
  set.seed(1)
  args <- jointArguments(model, jointPriorDraws(model, 1), 5, 5, 1)
  run <- function(options) korvelin:::.dpm_run(args, "components", options)
  N <- model$nObs
  cases <- list(
    list(list(probit = rep(2L, N)), "run option 'probit' must hold outcomes 0 and 1 only"),
    list(list(probit = c(rep(0L, N - 1), NA)), "run option 'probit' must hold outcomes 0 and 1 only"),
    list(list(probit = rep(1, N)), "run option 'probit' must be an integer vector of one outcome per observation"),
    list(list(probit = rep(1L, N - 1)), "run option 'probit' must be an integer vector"),
    list(list(probit = rep(1L, N), probitOffset = rep(NaN, N)),
         "run option 'probitOffset' has element 1 equal to nan; it must be finite"),
    list(list(probit = rep(1L, N), probitOffset = rep(0, 3)),
         "run option 'probitOffset' has length 3 but nObs is 18"),
    list(list(probitOffset = rep(0, N)), "run option 'probitOffset' needs 'probit'"))
  for (cs in cases) expect_error(run(cs[[1]]), cs[[2]], fixed = TRUE)
  # Under the probit link every draw's error variance is 1.
  out <- run(list(probit = as.integer(seq_len(N) %% 2)))
  expect_true(all(out[, 1] == 1))
})

# A probit joint-distribution run: the successive-conditional chain draws
# the outcomes afresh given the state (y = 1 when eta + N(0, 1) > 0), its
# latent step then the latent normals given them; the error variance is 1 in
# both the prior and the chain.
probitJointTest <- function(model, sweeps, ...) {
  familyJointTest(model, sweeps, function(args) list(probit = as.integer(args$response > 0)),
                  unitStart = TRUE, ...)
}

test_that("the latent step keeps the prior with the mixture moves, and a wrong conditional is caught", {
  skipUnderSanitizer()
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  cases <- list(
    list(cfg = c(1, 2, 2), options = moves),
    list(cfg = c(2, 1, 3), options = c(moves, list(translateComponents = TRUE, scaleEffects = TRUE))),
    list(cfg = c(1, 2, 2), options = list(probitOffset = seq(-0.5, 0.5, length.out = 18)), factor = 1))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor)
    set.seed(9100 + i)
    z <- probitJointTest(model, sweeps = 30000, options = cs$options)
    label <- sprintf("probit %s, %s", jointLabel(model), paste(names(cs$options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    expect_false("errorVar" %in% z$quantity, label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
  # The fixed block's conditional with a prior mean off by 0.5: the chain
  # then leaves the prior, and the comparison sees it through binary data.
  model <- jointModel(1, 2, 2)
  wrong <- utils::modifyList(model, list(fixedMeanPriorMean = model$fixedMeanPriorMean + 0.5))
  set.seed(9200)
  z <- probitJointTest(model, sweeps = 15000, chainModel = wrong)
  expect_gt(max(abs(z$z[z$quantity %in% c("fixedMean1", "betaFixed1")])), 4)
})

test_that("the logit run options are checked, naming the option", {
  model <- jointModel(1, 2, 2)
  set.seed(1)
  args <- jointArguments(model, jointPriorDraws(model, 1), 5, 5, 1)
  run <- function(options, a = args) korvelin:::.dpm_run(a, "components", options)
  N <- model$nObs
  y <- as.integer(seq_len(N) %% 2)
  factor <- jointFactorOptions(jointModel(1, 2, 2, factorDim = 1))
  cases <- list(
    list(list(logit = rep(2L, N)), "run option 'logit' must hold outcomes 0 and 1 only"),
    list(list(logit = rep(1, N)), "run option 'logit' must be an integer vector of one outcome per observation"),
    list(list(logit = y, logitOffset = rep(0, 3)), "run option 'logitOffset' has length 3 but nObs is 18"),
    list(list(logitOffset = rep(0, N)), "run option 'logitOffset' needs 'logit'"),
    list(list(logit = y, probitOffset = rep(0, N)), "run option 'probitOffset' needs 'probit'"),
    list(list(logit = y, probit = y), "run option 'logit' cannot go with 'probit'"))
  for (cs in cases) expect_error(run(cs[[1]]), cs[[2]], fixed = TRUE)
  # A further factor's columns follow the mixture's in every draw.
  expect_identical(ncol(run(c(list(logit = y), factor))), ncol(run(list(logit = y))) + 1L + 3L)
  # A constant fit of a part switched off would not scale with the rows.
  off <- utils::modifyList(args, list(centringFit = rep(0.5, N)))
  expect_error(run(list(logit = y), off), "needs zero fits of the parts switched off", fixed = TRUE)
  # Every draw's error variance is 1.
  out <- run(list(logit = y))
  expect_true(all(out[, 1] == 1))
})

# A logit joint-distribution run: the successive-conditional chain draws the
# outcomes afresh given the state (y = 1 with probability plogis(eta)), its
# Polya-Gamma step then the weights given them; the error variance is 1 in
# both the prior and the chain.
logitJointTest <- function(model, sweeps, ...) {
  familyJointTest(model, sweeps, function(args) list(logit = as.integer(args$response > 0)), ...)
}

test_that("the Polya-Gamma step keeps the prior with the mixture moves, and a wrong conditional is caught", {
  skipUnderSanitizer()
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  cases <- list(
    list(cfg = c(1, 2, 2), options = moves),
    list(cfg = c(2, 1, 3), options = c(moves, list(translateComponents = TRUE, scaleEffects = TRUE))),
    list(cfg = c(1, 2, 2), options = list(logitOffset = seq(-0.8, 0.8, length.out = 18),
                                          threads = 2L)),
    # Further factors, whose designs and products the weights scale too:
    # crossed with an intercept, and nested in the units with a slope.
    list(cfg = c(1, 2, 2), options = moves, factor = 1),
    list(cfg = c(1, 2, 2), options = list(logitOffset = seq(-0.8, 0.8, length.out = 18)),
         factor = 2, nesting = "in-units"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor,
                        factorNesting = if (is.null(cs$nesting)) "crossed" else cs$nesting)
    set.seed(9300 + i)
    z <- logitJointTest(model, sweeps = 30000, options = cs$options)
    label <- sprintf("logit %s, factor %d, %s", jointLabel(model), model$factorDim,
                     paste(names(cs$options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    expect_false("errorVar" %in% z$quantity, label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
  # The fixed block's conditional with a prior mean off by 0.5: the chain
  # then leaves the prior, and the comparison sees it through binary data.
  model <- jointModel(1, 2, 2)
  wrong <- utils::modifyList(model, list(fixedMeanPriorMean = model$fixedMeanPriorMean + 0.5))
  set.seed(9400)
  z <- logitJointTest(model, sweeps = 15000, chainModel = wrong)
  expect_gt(max(abs(z$z[z$quantity %in% c("fixedMean1", "betaFixed1")])), 4)
})

test_that("the fixed coefficients drawn with the unit effects integrated out keep the prior under the binary links", {
  skipUnderSanitizer()
  # Given the Polya-Gamma weights or the latent normals the model is normal,
  # and the draw integrates the effects out of it: alone, with the default
  # sampler's moves, an offset and threads, and under the probit link.
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  cases <- list(
    list(link = "logit", cfg = c(1, 2, 2), options = list()),
    list(link = "logit", cfg = c(2, 2, 3), options = c(moves, list(translateComponents = TRUE,
                                                                  scaleEffects = TRUE))),
    list(link = "logit", cfg = c(1, 2, 2), options = c(moves, list(threads = 2L,
         logitOffset = seq(-0.8, 0.8, length.out = 18)))),
    list(link = "probit", cfg = c(1, 2, 2), options = moves))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3])
    options <- c(list(integratedFixed = TRUE), cs$options)
    set.seed(9500 + i)
    z <- if (cs$link == "logit") logitJointTest(model, sweeps = 30000, options = options) else
      probitJointTest(model, sweeps = 30000, options = options)
    label <- sprintf("%s %s, %s", cs$link, jointLabel(model), paste(names(options), collapse = " "))
    expectPriorKept(z, label)
  }
})

test_that("the interface draws the fixed coefficients with the effects integrated out where its families allow", {
  d <- probitData()
  d$count <- rpois(nrow(d), exp(0.2 + 0.3 * d$x))
  d$z <- seq_len(nrow(d)) / nrow(d)
  fit <- function(setting = TRUE, ...) {
    old <- options(korvelin.integrated_fixed = setting)
    on.exit(options(old))
    probitFit(data = d, ...)
  }
  # Each case: the fit's arguments, and whether the option is on: off for
  # the blocked sampler, the log link, centred effects, the normal family
  # and on request.
  cases <- list(
    list(list(family = binomial), TRUE),
    list(list(), TRUE),
    list(list(family = binomial, sampler = "moves"), TRUE),
    list(list(formula = count ~ x + (1 | g), family = negbinomial()), TRUE),
    list(list(family = binomial, sampler = "blocked"), FALSE),
    list(list(formula = count ~ x + (1 | g), family = poisson), FALSE),
    list(list(family = binomial, smooth = ~ s(z, k = 4)), FALSE),
    list(list(family = binomial, setting = FALSE), FALSE),
    list(list(formula = count ~ x + (1 | g), family = gaussian()), FALSE))
  for (cs in cases) {
    f <- do.call(fit, cs[[1]])
    expect_identical(isTRUE(f$options$integratedFixed), cs[[2]],
                     info = paste(names(cs[[1]]), vapply(cs[[1]], function(x) paste(format(x), collapse = " "), ""),
                                  collapse = ", "))
  }
  # The draws follow the setting; the blocked sampler's are today's either way.
  on <- fit(family = binomial)
  off <- fit(FALSE, family = binomial)
  expect_false(identical(on$draws, off$draws))
  expect_identical(fit(family = binomial, sampler = "blocked")$draws,
                   fit(FALSE, family = binomial, sampler = "blocked")$draws)
  expect_error(fit("yes", family = binomial),
               "'options(korvelin.integrated_fixed)' must be TRUE or FALSE", fixed = TRUE)
})

test_that("the methods work on the response scale of the logit link", {
  fit <- probitFit(iter = 200, chains = 2, family = binomial)
  m <- fit$model
  S <- 200L
  r <- expectResponseScale(fit, plogis, S, 96L)
  mu <- r$mu
  eta <- r$eta
  nd <- probitData(8)[1:5, ]
  expect_equal(unname(predict(fit, newdata = nd)),
               unname(colMeans(posterior_epred(fit, newdata = nd))))
  expect_true(all(posterior_predict(fit, ndraws = 20) %in% c(0, 1)))
  ll <- log_lik(fit)
  expect_equal(c(ll), dbinom(rep(m$y, each = S), 1, plogis(c(eta)), log = TRUE))
  # The marginal form integrates each unit's effects by quadrature: a column per unit.
  expect_identical(dim(log_lik(fit, type = "marginal")), c(S, length(m$units)))
  p <- fitted(fit)
  expect_equal(residuals(fit, type = "pearson"), (m$y - p) / sqrt(p * (1 - p)))
  expect_identical(sigma(fit), 1)
  expect_true(all(vapply(fit$draws, function(d) all(d[, "sigma2"] == 1), TRUE)))
  out <- capture.output(print(fit), print(summary(fit)))
  expect_true(any(grepl("logit mixed model (family binomial, link logit)", out, fixed = TRUE)))
  expect_true(any(grepl("Family: binomial, link logit", out, fixed = TRUE)))
})

test_that("the logit fit's draws are the same for every thread count, with trials and an offset", {
  set.seed(7)
  n <- 30
  d <- data.frame(g = factor(rep(seq_len(n), each = 40)), x = rnorm(n * 40), t = rep(1:4, n * 10))
  d$s <- rbinom(nrow(d), d$t, plogis(0.4 * d$x - 0.3 + rnorm(n, 0, 0.6)[d$g]))
  d$o <- rep(c(-0.2, 0.3), length.out = nrow(d))
  fit <- function(threads) probitFit(cbind(s, t - s) ~ x + offset(o) + (x | g), data = d,
                                     family = binomial, threads = threads, iter = 40)
  one <- fit(1)
  expect_identical(fit(2)$draws, one$draws)
  expect_identical(fit(4)$draws, one$draws)
  # With a further grouping factor, whose designs the weights scale too.
  d$h <- factor(rep(1:5, length.out = nrow(d)))
  crossed <- function(threads) probitFit(cbind(s, t - s) ~ x + (1 | g) + (1 | h), data = d,
                                         family = binomial, mixture = ~ g, threads = threads,
                                         iter = 40)
  expect_identical(crossed(2)$draws, crossed(1)$draws)
})

test_that("the methods work on the response scale of the probit link", {
  fit <- probitFit(iter = 200, chains = 2)
  m <- fit$model
  S <- 200L
  r <- expectResponseScale(fit, pnorm, S, 96L)
  mu <- r$mu
  eta <- r$eta
  pri <- predict(fit, interval = "prediction")
  expect_true(all(pri[, 2:3] %in% c(0, 1)))
  expect_error(predict(fit, type = "link", interval = "prediction"), "on the response scale")
  yrep <- posterior_predict(fit, ndraws = 20)
  expect_true(all(yrep %in% c(0, 1)))
  expect_true(all(unlist(simulate(fit, 3, seed = 1)) %in% c(0, 1)))
  # log_lik is the Bernoulli log pmf at pnorm(eta); loo runs on it.
  ll <- log_lik(fit)
  y <- rep(m$y, each = S)
  expect_equal(c(ll), dbinom(y, 1, pnorm(c(eta)), log = TRUE))
  llm <- log_lik(fit, type = "marginal")
  expect_identical(dim(llm), c(S, length(m$units)))
  expect_equal(as.numeric(logLik(fit, type = "marginal")), mean(rowSums(llm)))
  expect_equal(unname(suppressWarnings(loo::loo(fit, type = "marginal"))$pointwise[, "elpd_loo"]),
               unname(suppressWarnings(loo::loo(llm, r_eff = loo::relative_eff(exp(llm), chain_id = attr(llm, "chain_id"))))$pointwise[, "elpd_loo"]))
  expect_equal(attr(logLik(fit), "df"), 3L)
  # glm's residuals at the fitted probabilities.
  p <- fitted(fit)
  expect_equal(residuals(fit), m$y - p)
  expect_equal(residuals(fit, type = "pearson"), (m$y - p) / sqrt(p * (1 - p)))
  expect_equal(residuals(fit, type = "deviance"),
               sign(m$y - p) * sqrt(binomial()$dev.resids(m$y, p, 1)))
  # The latent error's sd is 1, as lme4 gives for a binomial glmer; every
  # draw records it.
  expect_identical(sigma(fit), 1)
  expect_true(all(vapply(fit$draws, function(d) all(d[, "sigma2"] == 1), TRUE)))
  expect_false("sigma2" %in% rownames(summary(fit)$table))
  out <- capture.output(print(fit), print(summary(fit)))
  expect_true(any(grepl("family binomial, link probit", out, fixed = TRUE)))
  expect_true(any(grepl("Family: binomial, link probit", out, fixed = TRUE)))
  expect_false(any(grepl("Error variance", out, fixed = TRUE)))
  # No residual variance component, as lme4 and broom.mixed give for glmer;
  # augment() on the response scale, as predict() for new data.
  expect_false(any(grepl("Residual", capture.output(print(VarCorr(fit))))))
  if (requireNamespace("generics", quietly = TRUE)) {
    expect_identical(generics::tidy(fit, effects = "ran_pars")$term, "sd__(Intercept)")
    aug <- generics::augment(fit)
    expect_equal(aug$.fitted, unname(p))
    expect_equal(aug$.resid, unname(m$y - p))
  }
  # G's density of one random column prints its moments.
  expect_output(print(density(fit)), "(Intercept): mean", fixed = TRUE)
  # A gaussian fit keeps its own: the linear predictor, and sigma2 drawn.
  g <- suppressWarnings(korvelin(x ~ 1 + (1 | g), data = probitData(), components = 2, iter = 40,
                                 chains = 1, seed = 2, progress = FALSE))
  expect_equal(unname(fitted(g)), unname(colMeans(posterior_epred(g))))
  expect_gt(stats::var(g$draws[[1]][, "sigma2"]), 0)
})

test_that("the probit fit's draws are the same for every thread count", {
  d <- probitData(6, n = 30, m = 40)
  one <- probitFit(data = d, threads = 1)
  expect_identical(probitFit(data = d, threads = 4)$draws, one$draws)
})

test_that("clusters() finds two well-separated clusters of unit intercepts in binary data", {
  skipUnderSanitizer()
  set.seed(21)
  n <- 40
  m <- 40
  g <- factor(rep(seq_len(n), each = m))
  truth <- rep(1:2, length.out = n)
  b <- c(-1.5, 1.5)[truth] + rnorm(n, 0, 0.1)
  x <- rnorm(n * m)
  d <- data.frame(g = g, x = x, y = as.numeric(b[g] + 0.5 * x + rnorm(n * m) > 0))
  fit <- suppressWarnings(korvelin(y ~ x + (1 | g), data = d, family = binomial(link = "probit"),
                                   components = 6, iter = 1200, chains = 2, seed = 4, progress = FALSE))
  cl <- clusters(fit)
  found <- cl$partition
  expect_equal(length(unique(found)), 2L)
  # The found partition is the true one, up to the clusters' names.
  expect_equal(max(table(found, truth)[1, ]) + max(table(found, truth)[2, ]), n)
})

test_that("with one component the probit and logit fits agree with glmer on Contraception and cbpp", {
  skipUnderSanitizer()
  skip_if_not_installed("lme4")
  skip_if_not_installed("mlmRev")
  for (link in c("probit", "logit")) {
    tab <- binaryValidationTable(link)
    failures <- tab[!tab$ok, , drop = FALSE]
    expect_true(nrow(failures) == 0,
                label = paste(c(link, capture.output(print(failures))), collapse = "\n"))
    # The logit's rows include cbpp with a further factor per row.
    expect_equal(sum(tab$what == "coef"), 7L + 4L + if (link == "logit") 4L else 0L)
  }
})

test_that("a logit fit with a smooth term agrees with mgcv's penalized fit", {
  skipUnderSanitizer()
  # The smooth's block and the centred unit effects under the weights, which
  # the joint-distribution runs (no smooth) do not reach: the population
  # curve on the link scale and the units' sd against gam's REML fit with
  # the units as a random effect.
  set.seed(3)
  n <- 40
  m <- 30
  d <- data.frame(g = factor(rep(seq_len(n), each = m)), x = runif(n * m, -2, 2))
  d$y <- rbinom(nrow(d), 1, plogis(sin(1.5 * d$x) + rnorm(n, 0, 0.6)[d$g]))
  fit <- suppressWarnings(korvelin(y ~ 1 + (1 | g), smooth = ~ s(x, k = 8), data = d,
                                   family = binomial, components = 1, iter = 3000, chains = 2,
                                   seed = 1, progress = FALSE))
  gm <- mgcv::gam(y ~ s(x, k = 8) + s(g, bs = "re"), data = d, family = binomial, method = "REML")
  nd <- data.frame(x = seq(-1.8, 1.8, length.out = 7), g = d$g[1])
  curve <- predict(fit, nd, re.form = NA, type = "link")
  ref <- predict(gm, nd, exclude = "s(g)", type = "link")
  expect_lt(max(abs(curve - ref)), 0.15)
  sdUnits <- median(sqrt(do.call(rbind, fit$draws)[, "effect_var[(Intercept)]"]))
  utils::capture.output(vc <- mgcv::gam.vcomp(gm))
  expect_lt(abs(sdUnits / vc[2, 1] - 1), 0.2)
})
