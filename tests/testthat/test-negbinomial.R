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
  cases <- list(
    list(cfg = c(1, 2, 2), options = NULL),
    list(cfg = c(2, 1, 3), options = c(moves, list(translateComponents = TRUE, scaleEffects = TRUE))),
    list(cfg = c(1, 2, 2), options = list(negbinomialOffset = seq(-0.8, 0.8, length.out = 18),
                                          threads = 2L), factor = 1))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3],
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor)
    set.seed(9500 + i)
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
  z <- nbJointTest(model, sweeps = 10000, chainSizePrior = c(6, 3))
  expect_gt(max(abs(z$z[z$quantity %in% c("size", "size^2")])), 4)
})
