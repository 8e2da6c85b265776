# The negative binomial family: its run options, the Polya-Gamma weights of varying shape and the size step's exactness, the R interface and agreement with glmmTMB.

# A negative binomial joint-distribution run: the successive-conditional
# chain draws the counts afresh given the state (mean exp(eta), size r), its
# size step then r given them and the weights given both; the error
# variance is 1 in both the prior and the chain. Each draw's size, its last
# column, joins the compared quantities; its prior is gamma(6, 2), light
# enough in the tails for its second moment's z-score.
nbJointTest <- function(model, sweeps, chains = 4, burnin = 2000, M = 2e5,
                        options = NULL, chainModel = model, sizePrior = c(6, 2),
                        chainSizePrior = sizePrior) {
  prior <- jointPriorDraws(model, M)
  prior$errorVar[] <- 1
  pm <- cbind(jointPriorMatrix(model, prior), size = rgamma(M, sizePrior[1], sizePrior[2]))
  summaries <- lapply(seq_len(chains), function(i) {
    start <- jointPriorDraws(chainModel, 1)
    args <- jointArguments(chainModel, start, burnin, sweeps, 1)
    args$errorVar <- 1
    r0 <- rgamma(1, chainSizePrior[1], chainSizePrior[2])
    counts <- as.double(rnbinom(model$nObs, mu = exp(pmin(args$response, 4)), size = r0))
    opts <- c(list(negbinomial = counts, sizePrior = as.double(chainSizePrior),
                   sizeStart = r0), options, jointPriorOptions(chainModel),
              jointFactorOptions(chainModel))
    raw <- jointCall(args, "components", opts)
    draws <- cbind(jointChainMatrix(chainModel, raw[, -ncol(raw), drop = FALSE]),
                   size = raw[, ncol(raw)])
    jointChainSummary(draws, 25)
  })
  jointZ(pm, summaries)
}

test_that("the negative binomial run options are checked, naming the option", {
  model <- jointModel(1, 2, 2)
  set.seed(1)
  args <- jointArguments(model, jointPriorDraws(model, 1), 5, 5, 1)
  run <- function(options) korvelin:::.dpm_run(args, "components", options)
  N <- model$nObs
  y <- as.double(seq_len(N) %% 4)
  cases <- list(
    list(list(negbinomial = replace(y, 3, -1)), "run option 'negbinomial' must hold whole numbers of 0 or more only"),
    list(list(negbinomial = replace(y, 3, 1.5)), "run option 'negbinomial' must hold whole numbers of 0 or more only"),
    list(list(negbinomial = replace(y, 3, NA)), "run option 'negbinomial' must hold whole numbers of 0 or more only"),
    list(list(negbinomial = as.integer(y)), "run option 'negbinomial' must be a double vector of one count per observation"),
    list(list(negbinomial = y[-1]), "run option 'negbinomial' must be a double vector"),
    list(list(negbinomial = y, negbinomialOffset = rep(0, 3)), "run option 'negbinomialOffset' has length 3 but nObs is 18"),
    list(list(negbinomial = y, sizePrior = c(1, 0)), "run option 'sizePrior' has element 2 equal to 0; it must be positive"),
    list(list(negbinomial = y, sizeStart = -1), "run option 'sizeStart' has element 1 equal to -1; it must be positive"),
    list(list(sizePrior = c(1, 1)), "run option 'sizePrior' needs 'negbinomial'"),
    list(list(negbinomialOffset = rep(0, N)), "run option 'negbinomialOffset' needs 'negbinomial'"),
    list(list(negbinomial = y, logit = as.integer(y > 0)), "run option 'negbinomial' cannot go with 'logit'"),
    list(list(negbinomial = y, probit = as.integer(y > 0)), "run option 'negbinomial' cannot go with 'probit'"))
  for (cs in cases) expect_error(run(cs[[1]]), cs[[2]], fixed = TRUE)
  # Every draw's error variance is 1, and each ends with a positive size.
  out <- run(list(negbinomial = y))
  plain <- run(list(logit = as.integer(y > 0)))
  expect_identical(ncol(out), ncol(plain) + 1L)
  expect_true(all(out[, 1] == 1))
  expect_true(all(out[, ncol(out)] > 0))
})

test_that("the negative binomial's weights and size step keep the prior, with the mixture moves and a further factor", {
  skipUnderSanitizer()
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  # The plain steps run in the third case, with an offset and a factor.
  cases <- list(
    list(cfg = c(2, 1, 3), options = c(moves, list(translateComponents = TRUE, scaleEffects = TRUE))),
    list(cfg = c(1, 2, 2), options = list(negbinomialOffset = seq(-0.8, 0.8, length.out = 18),
                                          threads = 2L), factor = 1))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor)
    set.seed(9501 + i)
    z <- nbJointTest(model, sweeps = 20000, options = cs$options)
    label <- sprintf("negbinomial %s, factor %d, %s", jointLabel(model), model$factorDim,
                     paste(names(cs$options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    expect_true(all(c("size", "size^2") %in% z$quantity), label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
  # The size step under a prior other than the one the counts were drawn
  # from: the chain's sizes then leave the prior.
  model <- jointModel(1, 2, 2)
  set.seed(9600)
  z <- nbJointTest(model, sweeps = 5000, chains = 2, chainSizePrior = c(6, 3))
  expect_gt(max(abs(z$z[z$quantity %in% c("size", "size^2")])), 4)
})

test_that("the fixed coefficients drawn with the unit effects integrated out keep the prior under the negative binomial", {
  skipUnderSanitizer()
  # The interface's default for the family: with the mixture moves, and
  # with an offset, threads and a further factor.
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  cases <- list(
    list(cfg = c(1, 2, 2), options = moves),
    list(cfg = c(2, 2, 3), options = list(negbinomialOffset = seq(-0.8, 0.8, length.out = 18),
                                          threads = 2L), factor = 1))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor)
    options <- c(list(integratedFixed = TRUE), cs$options)
    set.seed(9650 + i)
    z <- nbJointTest(model, sweeps = 20000, options = options)
    label <- sprintf("negbinomial %s, factor %d, %s", jointLabel(model), model$factorDim,
                     paste(names(options), collapse = " "))
    expectPriorKept(z, label)
  }
})

test_that("negbinomial() is a glm-style family whose variance and deviance are MASS's at the size", {
  fam <- negbinomial()
  expect_s3_class(fam, "family")
  expect_identical(c(fam$family, fam$link), c("negbinomial", "log"))
  expect_identical(korvelin:::.check_family(fam), list(family = "negbinomial", link = "log"))
  expect_identical(korvelin:::.check_family("negbinomial"), list(family = "negbinomial", link = "log"))
  expect_error(negbinomial(link = "sqrt"), "'link' of negbinomial must be \"log\"", fixed = TRUE)
  y <- c(0, 1, 3, 10, 0, 7)
  mu <- c(0.5, 2, 3, 6, 1.5, 9)
  ref <- MASS::negative.binomial(theta = 2.5)
  expect_equal(fam$variance(mu, 2.5), ref$variance(mu))
  expect_equal(fam$dev.resids(y, mu, 1, 2.5), ref$dev.resids(y, mu, rep(1, 6)))
  expect_equal(fam$linkinv(fam$linkfun(mu)), mu)
  expect_equal(fam$aic(y, 1, mu, 1, 0, 2.5), -2 * sum(dnbinom(y, size = 2.5, mu = mu, log = TRUE)))
})

nbData <- function(n = 25, m = 8, seed = 3) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(n), each = m)), x = rnorm(n * m))
  d$o <- rep(c(-0.2, 0.2), length.out = nrow(d))
  d$y <- rnbinom(nrow(d), size = 3, mu = exp(0.5 + 0.4 * d$x + d$o + rnorm(n, 0, 0.5)[d$g]))
  d
}

test_that("a negative binomial fit rejects responses that are not counts, naming the cause", {
  d <- nbData()
  fit <- function(y) {
    d$y <- y
    korvelin(y ~ x + (1 | g), data = d, family = negbinomial(), iter = 20, chains = 1,
             progress = FALSE)
  }
  cases <- list(
    list(replace(d$y, 4, -2), "response of the negbinomial family has negative values (-2)"),
    list(replace(d$y, 4, 2.5), "response of the negbinomial family has values that are not whole numbers (2.5)"),
    list(rep(0, nrow(d)), "response of the negbinomial family is zero in every row"),
    list(factor(d$y), "response is a factor, but the negbinomial family needs counts"))
  for (cs in cases) expect_error(fit(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("the negative binomial fit's draws are the same on 1 and 2 threads, and its methods use each draw's size", {
  d <- nbData()
  fit <- function(threads) korvelin(y ~ x + offset(o) + (1 | g), data = d, family = negbinomial(),
                                    iter = 60, chains = 1, components = 4, seed = 2,
                                    threads = threads, progress = FALSE)
  one <- fit(1)
  expect_identical(fit(2)$draws, one$draws)
  dr <- one$draws[[1]]
  expect_true("size" %in% colnames(dr))
  expect_true(all(dr[, "size"] > 0))
  expect_true("size" %in% rownames(summary(one)$table) || "size" %in% rownames(summary(one)))
  # log_lik is the pmf at each draw's mean and size.
  eta <- posterior_linpred(one)
  size <- dr[, "size"]
  ll <- log_lik(one)
  expect_equal(unname(ll), unname(dnbinom(rep(d$y, each = nrow(eta)), size = rep(size, ncol(eta)),
                                          mu = exp(eta), log = TRUE)), ignore_attr = TRUE)
  # Pearson residuals by the variance mu + mu^2 / r at the size's median.
  mu <- fitted(one)
  r <- median(size)
  expect_equal(unname(residuals(one, type = "pearson")), unname((d$y - mu) / sqrt(mu + mu^2 / r)))
  dev <- MASS::negative.binomial(r)$dev.resids(d$y, mu, rep(1, nrow(d)))
  expect_equal(unname(residuals(one, type = "deviance")), unname(sign(d$y - mu) * sqrt(dev)))
  # New counts: whole numbers whose spread grows with a smaller size.
  sim <- simulate(one, nsim = 40, seed = 1)
  expect_true(all(as.matrix(sim) >= 0 & as.matrix(sim) == round(as.matrix(sim))))
})

test_that("with one component the negative binomial fit agrees with glmmTMB's nbinom2 on grouseticks", {
  skipUnderSanitizer()
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  tab <- korvelin:::.negbin_validation_table(iter = 2000, chains = 2)
  failures <- tab[!tab$ok, , drop = FALSE]
  expect_true(nrow(failures) == 0, label = paste(capture.output(print(failures)), collapse = "\n"))
  expect_identical(tab$what, c(rep("coef", 4), "sd", "size"))
})

test_that("a negative binomial run continued from its state is the longer run, size included", {
  d <- nbData()
  run <- function(iter, burnin) suppressWarnings(korvelin(y ~ x + (1 | g), data = d, family = negbinomial(),
                                                          iter = iter, burnin = burnin, chains = 1,
                                                          seed = 5, progress = FALSE))
  b <- suppressWarnings(korvelin_continue(run(60, 30), iter = 40))
  expect_identical(b$draws, run(100, 30)$draws)
})
