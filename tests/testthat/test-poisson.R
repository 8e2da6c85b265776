# The poisson family (log link): the family argument, the count response's checks, offsets, the Metropolis-Hastings steps' exactness, the methods, and agreement with glmer.

countData <- function(seed = 1, n = 15, m = 8) {
  set.seed(seed)
  g <- factor(rep(seq_len(n), each = m))
  x <- rnorm(n * m)
  expo <- rep(c(1, 2, 4), length.out = n * m)
  b <- rnorm(n, 0, 0.6)
  y <- rpois(n * m, expo * exp(0.3 + 0.5 * x + b[g]))
  data.frame(y = y, x = x, g = g, expo = expo)
}

# The call as written, so that an offset argument reaches korvelin() as an
# expression of the data's variables.
countFit <- function(formula = y ~ x + (1 | g), data = countData(), ...) {
  cl <- match.call()
  cl[[1]] <- quote(korvelin::korvelin)
  defaults <- list(formula = formula, data = data, family = quote(poisson), components = 3,
                   iter = 60, chains = 1, seed = 5, progress = FALSE)
  for (nm in names(defaults)) if (is.null(cl[[nm]])) cl[[nm]] <- defaults[[nm]]
  suppressWarnings(eval(cl, parent.frame()))
}

test_that("family = poisson takes R's forms of it, and bad counts are named", {
  d <- countData()
  ref <- countFit(data = d)
  expect_identical(ref$model$family, list(family = "poisson", link = "log"))
  for (fam in list("poisson", poisson(), poisson(link = "log"), stats::poisson("log"))) {
    expect_identical(countFit(data = d, family = fam)$draws, ref$draws)
  }
  bad <- function(y) {
    d$y <- y
    d
  }
  cases <- list(
    list(bad(replace(d$y, 3, -1)), "has negative values (-1): counts are >= 0"),
    list(bad(replace(d$y, 4, 1.5)), "values that are not whole numbers (1.5)"),
    list(bad(factor(d$y)), "response is a factor, but the poisson family needs counts"),
    list(bad(0 * d$y), "is zero in every row"),
    list(bad(replace(d$y, 2, Inf)), "'data' variable 'y' has infinite values"))
  for (cs in cases) expect_error(countFit(data = cs[[1]]), cs[[2]], fixed = TRUE)
  expect_error(countFit(data = d, family = poisson(link = "sqrt")),
               "poisson(link = \"sqrt\") is not available", fixed = TRUE)
  expect_error(countFit(data = d, offset = 1:3), "'offset' must have one value per row of 'data' (120)",
               fixed = TRUE)
  expect_error(countFit(data = d, offset = replace(log(expo), 1, NA)),
               "'offset' has missing or infinite values", fixed = TRUE)
  # A count response fitted as normal is told of the family.
  expect_warning(korvelin(y ~ x + (1 | g), data = transform(d, y = pmin(y, 6)), components = 2,
                          iter = 20, chains = 1, progress = FALSE),
                 "For counts korvelin takes family = poisson")
})

test_that("offsets in the formula and as an argument are one, and predict() takes the argument's to new data", {
  d <- countData(3)
  a <- countFit(y ~ x + offset(log(expo)) + (1 | g), data = d)
  b <- countFit(data = d, offset = log(expo))
  expect_identical(a$draws, b$draws)
  expect_false(identical(a$draws, countFit(data = d)$draws))
  nd <- d[c(1, 9, 30), ]
  expect_equal(predict(a, newdata = nd), predict(b, newdata = nd))
  # The offset's effect on the mean is its exp, draw by draw.
  nd2 <- transform(nd, expo = 2 * expo)
  expect_equal(predict(b, newdata = nd2, type = "link"),
               predict(b, newdata = nd, type = "link") + log(2))
})

test_that("the poisson fit's draws are the same for every thread count", {
  d <- countData(6, n = 30, m = 20)
  one <- countFit(y ~ x + (x | g), data = d, offset = log(expo), threads = 1, iter = 40)
  expect_identical(countFit(y ~ x + (x | g), data = d, offset = log(expo), threads = 4,
                            iter = 40)$draws, one$draws)
})

test_that("a poisson fit with a smooth term agrees with mgcv's REML fit, on every thread count", {
  skipUnderSanitizer()
  # Uncentred unit effects: the intercept is the mean of G, the curve on
  # the link scale and the units' sd against gam's with the units as a
  # random effect, the curve's limits covering gam's at every point.
  set.seed(11)
  n <- 40
  m <- 15
  d <- data.frame(g = factor(rep(seq_len(n), each = m)), x = runif(n * m),
                  expo = rep(c(1, 2, 4), length.out = n * m))
  d$y <- rpois(nrow(d), d$expo * exp(0.2 + sin(2 * pi * d$x) + rnorm(n, 0, 0.5)[d$g]))
  fit <- countFit(y ~ 1 + (1 | g), data = d, smooth = ~ s(x, k = 8), offset = log(expo),
                  components = 1, iter = 3000, chains = 2, seed = 2)
  expect_identical(fit$model$moved, 1L)
  gm <- mgcv::gam(y ~ s(x, k = 8) + s(g, bs = "re") + offset(log(expo)), data = d,
                  family = poisson, method = "REML")
  nd <- data.frame(x = seq(0.05, 0.95, length.out = 10), g = d$g[1], expo = 1)
  curve <- predict(fit, nd, re.form = NA, type = "link", interval = "credible",
                   probs = c(0.025, 0.975))
  ref <- predict(gm, nd, exclude = "s(g)", type = "link", se.fit = TRUE)
  expect_true(all(ref$fit > curve[, 2] & ref$fit < curve[, 3]),
              label = paste(capture.output(print(cbind(curve, gam = ref$fit))), collapse = "\n"))
  expect_lt(max(abs(curve[, 1] - ref$fit) / ref$se.fit), 0.5)
  dr <- do.call(rbind, fit$draws)
  z <- (mean(dr[, "beta[(Intercept)]"]) - coef(gm)[["(Intercept)"]]) / sd(dr[, "beta[(Intercept)]"])
  expect_lt(abs(z), 0.5)
  utils::capture.output(vc <- mgcv::gam.vcomp(gm))
  expect_lt(abs(median(sqrt(dr[, "effect_var[(Intercept)]"])) / vc[2, 1] - 1), 0.15)
  # The methods on the smooth, with each unit's effects and the offset:
  # fitted means as gam's, and simulated counts around them.
  expect_lt(max(abs(fitted(fit) / fitted(gm) - 1)), 0.08)
  sims <- simulate(fit, 200, seed = 1)
  expect_true(all(unlist(sims) == round(unlist(sims))))
  expect_lt(max(abs(rowMeans(sims) - fitted(fit)) / sqrt(fitted(fit) / 200)), 5)
  # The same draws on 1 and 3 threads.
  short <- function(threads) {
    countFit(y ~ 1 + (1 | g), data = d, smooth = ~ s(x, k = 8), offset = log(expo),
             iter = 40, threads = threads)$draws
  }
  expect_identical(short(3), short(1))
})

test_that("the methods work on the count scale", {
  fit <- countFit(iter = 200, chains = 2, offset = log(expo))
  m <- fit$model
  S <- 200L
  r <- expectResponseScale(fit, exp, S, 120L)
  mu <- r$mu
  eta <- r$eta
  ci <- r$ci
  pri <- predict(fit, interval = "prediction", probs = c(0.05, 0.95))
  expect_true(all(pri[, 2] >= 0 & pri[, 2] <= pri[, 1] & pri[, 1] <= pri[, 3]))
  # Wider than the credible limits of the mean, by the counts' own spread.
  expect_true(all(pri[, 3] - pri[, 2] > ci[, 3] - ci[, 2]))
  expect_error(predict(fit, type = "link", interval = "prediction"),
               "family poisson has no link-scale value")
  yrep <- posterior_predict(fit, ndraws = 50)
  expect_true(all(yrep >= 0 & yrep == round(yrep)))
  # The draws' counts have the epred's means: a count of mean mu per row.
  set.seed(1)
  many <- posterior_predict(fit)
  expect_lt(abs(mean(many) - mean(mu)) / sqrt(mean(mu) / length(many)), 4)
  sims <- simulate(fit, 3, seed = 1)
  expect_equal(dim(sims), c(120L, 3L))
  expect_true(all(unlist(sims) == round(unlist(sims))))
  ll <- log_lik(fit)
  expect_equal(c(ll), dpois(rep(m$y, each = S), exp(c(eta)), log = TRUE))
  llm <- log_lik(fit, type = "marginal")
  expect_identical(dim(llm), c(S, length(m$units)))
  expect_equal(as.numeric(logLik(fit, type = "marginal")), mean(rowSums(llm)))
  expect_s3_class(suppressWarnings(loo::loo(fit, type = "marginal")), "psis_loo")
  expect_s3_class(suppressWarnings(loo::loo(fit)), "psis_loo")
  expect_equal(attr(logLik(fit), "df"), 3L)
  # glm's residuals at the fitted means.
  p <- fitted(fit)
  expect_equal(residuals(fit), m$y - p)
  expect_equal(residuals(fit, type = "pearson"), (m$y - p) / sqrt(p))
  expect_equal(residuals(fit, type = "deviance"),
               sign(m$y - p) * sqrt(poisson()$dev.resids(m$y, p, 1)))
  expect_identical(sigma(fit), 1)
  expect_true(all(vapply(fit$draws, function(d) all(d[, "sigma2"] == 1), TRUE)))
  expect_false("sigma2" %in% rownames(summary(fit)$table))
  expect_false("sigma2" %in% korvelin:::.population_vars(fit))
  out <- capture.output(print(fit), print(summary(fit)))
  expect_true(any(grepl("poisson mixed model (family poisson, link log)", out, fixed = TRUE)))
  expect_true(any(grepl("Family: poisson, link log", out, fixed = TRUE)))
  expect_false(any(grepl("Error variance", out, fixed = TRUE)))
  expect_false(any(grepl("Residual", capture.output(print(VarCorr(fit))))))
  if (requireNamespace("generics", quietly = TRUE)) {
    expect_identical(generics::tidy(fit, effects = "ran_pars")$term, "sd__(Intercept)")
  }
})

test_that("a poisson fit goes on by korvelin_continue() and from checkpoints as one run", {
  d <- countData(4)
  whole <- countFit(data = d, iter = 120, burnin = 40, chains = 2, seed = 3)
  ck <- tempfile(fileext = ".rds")
  on.exit(unlink(ck))
  parts <- countFit(data = d, iter = 120, burnin = 40, chains = 2, seed = 3, checkpoint = ck,
                    checkpoint_every = 50)
  expect_equal(parts$draws, whole$draws)
  first <- countFit(data = d, iter = 80, burnin = 40, chains = 2, seed = 3)
  more <- suppressWarnings(korvelin_continue(first, iter = 40, progress = FALSE))
  expect_equal(lapply(more$draws, unname), lapply(whole$draws, unname))
})

# A poisson joint-distribution run: the successive-conditional chain draws
# the counts afresh given the state (rpois of exp(eta), the offset
# included), its steps then the coefficients and effects given them.
countJointTest <- function(model, sweeps, burnin = 1000, offset = NULL, ...) {
  familyJointTest(model, sweeps, function(args) {
    eta <- args$fixedFit + args$effectFit + if (is.null(offset)) 0 else offset
    c(list(poisson = as.double(rpois(length(eta), exp(eta)))),
      if (!is.null(offset)) list(poissonOffset = offset))
  }, burnin = burnin, ...)
}

test_that("the count steps keep the prior, alone and with the mixture moves, and wrong conditionals are caught", {
  skipUnderSanitizer()
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  # The fixed intercept lies in the span of the unit intercepts: the shift
  # along it, which the interface turns on, crosses the ridge that the
  # blocked steps cross slowly (g_i = (1, 0) per unit for q = 2).
  shift <- function(q) list(shiftColumns = 1L, shiftLoadings = matrix(rep(c(1, 0), each = 6)[seq_len(6 * q)]))
  off <- seq(-0.8, 0.8, length.out = 18)
  cases <- list(
    list(cfg = c(1, 2, 1), options = shift(1)),
    list(cfg = c(1, 2, 2), options = c(moves, shift(1))),
    list(cfg = c(2, 1, 3), options = c(moves, list(threads = 2L)), offset = off),
    list(cfg = c(2, 2, 2), options = c(moves, shift(2)), prior = "half-t"),
    list(cfg = c(1, 2, 2), options = c(moves, shift(1)), factorDim = 1),
    list(cfg = c(1, 1, 3), options = moves, factorDim = 2, factorPrior = "half-t"),
    # Factors nested in the units and holding them, and a second factor
    # holding the first's levels: their translations leave every predictor
    # as it is and serve the counts.
    list(cfg = c(1, 2, 2), options = c(moves, list(translateFactors = TRUE)), factorDim = 1,
         nesting = "in-units", parents = rep(1:3, each = 4)),
    list(cfg = c(1, 2, 1), options = moves, factorDim = 1, nesting = "units-in"),
    # A full covariance of the effects under the hierarchical inverse-Wishart.
    # The offset keeps the counts' means small: where they are large the
    # counts pin the effects, and a chain that redraws them from the effects
    # crawls, straying for tens of thousands of sweeps out where the effects'
    # variances are large; batch means then understate the spread.
    list(cfg = c(2, 2, 2), options = c(moves, shift(2)), prior = "half-t", covariance = TRUE,
         offset = seq(-3, -2, length.out = 18), sweeps = 50000))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        effectPrior = if (is.null(cs$prior)) "inverse-gamma" else cs$prior,
                        covariance = isTRUE(cs$covariance),
                        factorDim = if (is.null(cs$factorDim)) 0 else cs$factorDim,
                        factorPrior = if (is.null(cs$factorPrior)) "inverse-gamma" else cs$factorPrior,
                        factorNesting = if (is.null(cs$nesting)) "crossed" else cs$nesting,
                        factorParents = cs$parents)
    set.seed(9500 + i)
    z <- countJointTest(model, sweeps = if (is.null(cs$sweeps)) 15000 else cs$sweeps,
                        options = cs$options, offset = cs$offset)
    label <- sprintf("poisson %s%s, %s%s%s%s", jointLabel(model),
                     if (isTRUE(cs$covariance)) " full covariance" else "",
                     paste(names(cs$options), collapse = " "),
                     if (is.null(cs$offset)) "" else " offset",
                     if (is.null(cs$factorDim)) "" else sprintf(" factor of %d", cs$factorDim),
                     if (is.null(cs$nesting)) "" else paste0(" ", cs$nesting))
    expect_false(anyNA(z$z), label = label)
    if (jointHasCov(model)) expect_true("effectCov12" %in% z$quantity, label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
  # The fixed block's conditional with a prior mean off by 0.5: the chain
  # then leaves the prior, and the comparison sees it through the counts.
  model <- jointModel(1, 2, 2)
  wrong <- utils::modifyList(model, list(fixedMeanPriorMean = model$fixedMeanPriorMean + 0.5))
  set.seed(9600)
  z <- countJointTest(model, sweeps = 8000, chainModel = wrong, options = shift(1))
  expect_gt(max(abs(z$z[z$quantity %in% c("fixedMean1", "betaFixed1")])), 4)
})

# A penalized block for the joint runs: two columns of the rows' trend, a
# penalty of full rank (so that the prior is proper and its moments are
# those of the prior draws) and the variance's inverse-gamma prior.
smoothBlock <- function(model, rate = 2.5) {
  trend <- seq(-1, 1, length.out = model$nObs)
  list(design = cbind(sin(2 * trend), cos(2 * trend) - mean(cos(2 * trend))),
       penalty = matrix(c(2, 0.6, 0.6, 1), 2), shape = 6, rate = rate)
}

# M prior draws of the penalized block: its variance, then its coefficients
# N(0, variance K^-1).
smoothPriorDraws <- function(pen, M) {
  v <- 1 / rgamma(M, pen$shape, rate = pen$rate)
  L <- t(chol(solve(pen$penalty)))
  coef <- t(L %*% matrix(rnorm(2 * M), 2)) * sqrt(v)
  cbind(penalizedVar = v, betaPenalized1 = coef[, 1], betaPenalized2 = coef[, 2])
}

# countJointTest with the penalized block: the prior's draws gain the
# block's, the chain starts from a draw of it, and its columns (after the
# fixed block's) are compared. `chainPen` stands for a faulty conditional.
smoothJointTest <- function(model, pen, sweeps, burnin = 1000, offset = NULL, options = NULL,
                            chainPen = pen, chains = 4, M = 2e5) {
  prior <- jointPriorDraws(model, M)
  prior$errorVar[] <- 1
  pm <- cbind(jointPriorMatrix(model, prior), smoothPriorDraws(pen, M))
  summaries <- lapply(seq_len(chains), function(i) {
    start <- jointPriorDraws(model, 1)
    args <- jointArguments(model, start, burnin, sweeps, 1)
    gam0 <- smoothPriorDraws(chainPen, 1)[, 2:3]
    args <- utils::modifyList(args, list(
      errorVar = 1, nPenalized = 2, penalizedDesign = chainPen$design,
      penaltyMatrix = chainPen$penalty, penalizedFit = drop(chainPen$design %*% gam0),
      penalizedVarShape = chainPen$shape, penalizedVarRate = chainPen$rate))
    eta <- args$fixedFit + args$penalizedFit + args$effectFit + if (is.null(offset)) 0 else offset
    opts <- c(list(poisson = as.double(rpois(length(eta), exp(eta)))),
              if (!is.null(offset)) list(poissonOffset = offset), options,
              jointPriorOptions(model), jointFactorOptions(model))
    raw <- jointCall(args, "components", opts)
    cols <- 1 + 3 * model$nFixed + 1:3
    draws <- cbind(jointChainMatrix(model, raw[, -cols, drop = FALSE]), raw[, cols[c(3, 1, 2)]])
    colnames(draws)[ncol(draws) - 2:0] <- colnames(pm)[ncol(pm) - 2:0]
    jointChainSummary(draws, 25)
  })
  jointZ(pm, summaries)
}

test_that("the penalized count step keeps the prior, alone and with the other steps and moves", {
  skipUnderSanitizer()
  moves <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                collapsedLabels = TRUE)
  shift <- list(shiftColumns = 1L, shiftLoadings = matrix(1, 6, 1))
  cases <- list(
    list(cfg = c(1, 1, 1)),
    # The offset's larger counts pin the fixed intercept against the unit
    # intercepts, which the chain then crosses slowly: a longer run.
    list(cfg = c(1, 2, 2), options = c(moves, shift), offset = seq(-0.6, 0.6, length.out = 18),
         sweeps = 60000),
    list(cfg = c(2, 1, 3), options = c(moves, list(threads = 2L)), factorDim = 1))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factorDim)) 0 else cs$factorDim)
    set.seed(9700 + i)
    z <- smoothJointTest(model, smoothBlock(model), if (is.null(cs$sweeps)) 15000 else cs$sweeps,
                         options = cs$options, offset = cs$offset)
    label <- sprintf("poisson smooth %s, %s", jointLabel(model), paste(names(cs$options), collapse = " "))
    expect_true(all(c("penalizedVar", "betaPenalized2^2") %in% z$quantity), label = label)
    expectPriorKept(z, label)
  }
  # The variance's conditional with its prior rate doubled: the chain's
  # penalized block then leaves the prior.
  model <- jointModel(1, 2, 2)
  pen <- smoothBlock(model)
  set.seed(9710)
  z <- smoothJointTest(model, pen, 8000, chainPen = smoothBlock(model, rate = 2 * pen$rate),
                       options = shift)
  expect_gt(max(abs(z$z[z$quantity %in% c("penalizedVar", "betaPenalized1^2")])), 4)
})

test_that("the count run options are checked, naming the option", {
  model <- jointModel(1, 2, 2)
  N <- model$nObs
  args <- jointArguments(model, jointPriorDraws(model, 1), 5, 5, 1)
  run <- function(opts) jointCall(args, "components", opts)
  y <- as.double(rep(0:2, length.out = N))
  cases <- list(
    list(list(poisson = replace(y, 2, 0.5)), "run option 'poisson' must hold whole numbers >= 0 only"),
    list(list(poisson = replace(y, 2, -1)), "run option 'poisson' must hold whole numbers >= 0 only"),
    list(list(poisson = as.integer(y)), "run option 'poisson' must be a double vector of one count"),
    list(list(poisson = y, poissonOffset = rep(0, 3)), "run option 'poissonOffset' has length 3 but nObs is 18"),
    list(list(poissonOffset = rep(0, N)), "run option 'poissonOffset' needs 'poisson'"),
    list(list(poisson = y, logit = as.integer(y > 0)), "run option 'poisson' cannot go with 'probit' or 'logit'"),
    list(list(poisson = y, translateComponents = TRUE), "run option 'poisson' cannot go with 'translateComponents'"),
    list(list(poisson = y, integratedLabels = TRUE), "run option 'poisson' cannot go with 'integratedLabels'"),
    list(list(poisson = y, integratedFixed = TRUE), "run option 'poisson' cannot go with 'integratedFixed'"),
    list(list(poisson = y, shiftColumns = 2L, shiftLoadings = matrix(0.1, 6, 1)),
         "run option 'poisson' takes shift columns in the units' spans only"))
  for (cs in cases) expect_error(run(cs[[1]]), cs[[2]], fixed = TRUE)
  out <- run(list(poisson = y))
  expect_true(all(out[, 1] == 1))
})

test_that("one-component poisson fits agree with glmer on grouseticks", {
  skipUnderSanitizer()
  skip_if_not_installed("lme4")
  tab <- binaryValidationTable("poisson", iter = 3000, chains = 4)
  failures <- tab[!tab$ok, , drop = FALSE]
  expect_true(nrow(failures) == 0, label = paste(capture.output(print(tab)), collapse = "\n"))
  expect_equal(sum(tab$what == "coef"), 4L)
})
