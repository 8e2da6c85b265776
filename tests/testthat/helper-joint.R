# Joint-distribution checks of the sampler: a prior-then-data simulator in R, the compiled successive-conditional simulator, and z-scores comparing them.
#
# If every full conditional of the sampler is right, a chain that alternates
# one sweep with a fresh response drawn given the sweep's state has the joint
# law of parameters and data as its stationary law, so the parameters it
# visits are distributed as the prior. Comparing their moments with those of
# independent prior draws tests all the conditionals at once. Only moments of
# the parameters are compared; the priors are kept proper and light-tailed
# (inverse-gamma shapes of 6) so that the second moments of the variances
# have a finite variance themselves and their z-scores can be trusted.

# A small model: nUnits units of unitSize observations, no penalized block and
# so no centring. Designs are fixed so that a seed alone decides a run.
# `effectPrior` "half-t" gives each effect sd a half-t prior (scales
# effectSdScale, effectSdDf degrees of freedom, large enough for the fourth
# moments of the variances to have a finite variance); `covariance` a full
# covariance under the hierarchical inverse-Wishart with the same marginals.
# `factorDim` > 0 adds a further grouping factor of three levels crossed
# with the units (row r of each unit in level r), of an intercept (and, for
# 2, a slope on the rows' trend), with prior `factorPrior` (a full
# covariance with `factorCovariance`).
jointModel <- function(effectDim = 1, nFixed = 2, alphaMode = 2,
                       nUnits = 6, unitSize = 3, nComponents = 4,
                       effectPrior = "inverse-gamma", covariance = FALSE,
                       factorDim = 0, factorPrior = "inverse-gamma",
                       factorCovariance = FALSE, factorNesting = "crossed",
                       factorParents = NULL) {
  N <- nUnits * unitSize
  trend <- seq(-1, 1, length.out = N)
  within <- rep(seq(-1, 1, length.out = unitSize), nUnits)
  # A fixed slope on the overall trend, with an intercept when there are two
  # coefficients: the random intercept then shares its direction with a fixed
  # one, so the slowly mixing, confounded case is covered too.
  fixedDesign <- switch(as.character(nFixed),
    "1" = matrix(trend, N, 1),
    "2" = cbind(1, trend),
    stop("jointModel: nFixed must be 1 or 2"))
  effectDesign <- switch(as.character(effectDim),
    "1" = matrix(1, N, 1),
    "2" = cbind(1, within),
    stop("jointModel: effectDim must be 1 or 2"))
  dimnames(fixedDesign) <- dimnames(effectDesign) <- NULL
  list(
    nUnits = nUnits, unitSize = unitSize, nObs = N,
    nComponents = nComponents, nFixed = nFixed, effectDim = effectDim,
    fixedDesign = fixedDesign, effectDesign = effectDesign,
    errorShape = 6, errorRate = 5,
    fixedVarShape = 6, fixedVarRate = 5,
    fixedMeanPriorMean = 0.5, fixedMeanPriorVar = 1,
    effectVarShape = 6, effectVarRate = 2.5,
    baseVarShape = 6, baseVarRate = 5,
    baseMeanPriorMean = -0.5, baseMeanPriorVar = 1,
    alphaMode = alphaMode, alphaFixed = 1.3,
    alphaShape = 3, alphaRate = 2.5,
    alphaGrid = c(0.25, 0.8, 2, 4), alphaGridProb = c(2, 3, 4, 1),
    effectPrior = effectPrior, covariance = covariance,
    effectSdScale = c(0.7, 0.5)[seq_len(effectDim)], effectSdDf = 12,
    factorDim = factorDim, factorPrior = factorPrior, factorCovariance = factorCovariance,
    # Crossed: row r of each unit in level r; in the units: two levels per
    # unit; units in levels: two units per level.
    factorLevels = switch(factorNesting, crossed = unitSize, "in-units" = 2 * nUnits,
                          "units-in" = nUnits / 2),
    factorIndex = switch(factorNesting, crossed = rep(seq_len(unitSize), nUnits),
                         "in-units" = rep(2 * seq_len(nUnits) - 1, each = unitSize) +
                           rep(c(rep(0, unitSize - 1), 1), nUnits),
                         "units-in" = rep(ceiling(seq_len(nUnits) / 2), each = unitSize)),
    factorDesign = if (factorDim > 0) cbind(1, trend)[, seq_len(factorDim), drop = FALSE],
    factorVarShape = 6, factorVarRates = c(2, 1.5)[seq_len(max(factorDim, 1))],
    factorSdScales = c(0.6, 0.4)[seq_len(max(factorDim, 1))],
    # A second factor of intercepts whose level factorParents[k] holds the
    # first factor's level k; its prior is the first factor's kind.
    factorParents = factorParents, parentVarShape = 6, parentVarRate = 1.2,
    parentSdScale = 0.5
  )
}

# The run option of the model's further factor, if it has one.
jointFactorOptions <- function(model) {
  if (model$factorDim == 0) return(NULL)
  f <- list(levels = as.integer(model$factorLevels), index = as.integer(model$factorIndex),
            design = model$factorDesign, prior = model$factorPrior,
            covariance = isTRUE(model$factorCovariance))
  if (identical(model$factorPrior, "half-t")) {
    f$sdScales <- as.double(model$factorSdScales)
    f$sdDf <- as.double(model$effectSdDf)
  } else {
    f$varShape <- as.double(model$factorVarShape)
    f$varRates <- as.double(model$factorVarRates)
  }
  if (is.null(model$factorParents)) return(list(factors = list(f)))
  g <- list(levels = as.integer(max(model$factorParents)),
            index = as.integer(model$factorParents[model$factorIndex]),
            design = matrix(1, model$nObs, 1), prior = model$factorPrior, covariance = FALSE)
  if (identical(model$factorPrior, "half-t")) {
    g$sdScales <- as.double(model$parentSdScale)
    g$sdDf <- as.double(model$effectSdDf)
  } else {
    g$varShape <- as.double(model$parentVarShape)
    g$varRates <- as.double(model$parentVarRate)
  }
  list(factors = list(f, g))
}

# M draws of a covariance prior of q dimensions (variances M x q, the
# covariance of two dimensions or NULL).
jointCovarianceDraws <- function(M, q, prior, full, A, nu, shape, rates) {
  jointEffectPrior(list(effectDim = q, effectSdScale = A, effectSdDf = nu,
                        effectPrior = prior, covariance = full,
                        effectVarShape = shape, effectVarRate = rates), M)
}

# The run options of the model's effect prior.
jointPriorOptions <- function(model) {
  if (!identical(model$effectPrior, "half-t")) return(NULL)
  list(effectPrior = "half-t", effectSdScales = as.double(model$effectSdScale),
       effectSdDf = as.double(model$effectSdDf),
       effectCovariance = isTRUE(model$covariance))
}

# M draws of the effects' variances (M x q) and, for a full covariance of
# two dimensions, their covariance (M): half-t sds, or the hierarchical
# inverse-Wishart, as the inverse of a Wishart draw by Bartlett's
# decomposition.
jointEffectPrior <- function(model, M) {
  q <- model$effectDim
  A <- model$effectSdScale
  nu <- model$effectSdDf
  if (!identical(model$effectPrior, "half-t")) {
    rates <- rep(model$effectVarRate, length.out = q)
    return(list(var = matrix(1 / rgamma(M * q, model$effectVarShape,
                                         rate = rep(rates, each = M)), M, q),
                cov = NULL))
  }
  if (!isTRUE(model$covariance) || q == 1) {
    sd <- sapply(seq_len(q), function(l) A[l] * abs(rt(M, nu)))
    return(list(var = matrix(sd^2, M, q), cov = NULL))
  }
  stopifnot(q == 2)
  a <- matrix(sapply(1:2, function(l) 1 / rgamma(M, 0.5, rate = 1 / A[l]^2)), M, 2)
  df <- nu + q - 1
  # Psi^-1 = diag(a / (2 nu)) = L L', W = L T T' L' with T lower triangular.
  L <- sqrt(a / (2 * nu))
  t11 <- sqrt(rchisq(M, df)); t21 <- rnorm(M); t22 <- sqrt(rchisq(M, df - 1))
  w11 <- L[, 1]^2 * t11^2
  w21 <- L[, 1] * L[, 2] * t11 * t21
  w22 <- L[, 2]^2 * (t21^2 + t22^2)
  det <- w11 * w22 - w21^2
  list(var = cbind(w22 / det, w11 / det), cov = -w21 / det)
}

jointLabel <- function(model) {
  sprintf("q=%d p=%d alphaMode=%d", model$effectDim, model$nFixed,
          model$alphaMode)
}

# M independent draws of every parameter from the prior, and of the response
# given them. Arrays are draw-first: effects[m, l, i] is dimension l of unit i.
jointPriorDraws <- function(model, M) {
  n <- model$nUnits
  q <- model$effectDim
  K <- model$nComponents
  p <- model$nFixed
  mat <- function(x, cols) matrix(x, M, cols)

  errorVar <- 1 / rgamma(M, model$errorShape, rate = model$errorRate)
  fixedVar <- mat(1 / rgamma(M * p, model$fixedVarShape,
                             rate = model$fixedVarRate), p)
  fixedMean <- mat(rnorm(M * p, model$fixedMeanPriorMean,
                         sqrt(model$fixedMeanPriorVar)), p)
  betaFixed <- mat(rnorm(M * p, fixedMean, sqrt(fixedVar)), p)
  effectPrior <- jointEffectPrior(model, M)
  effectVar <- effectPrior$var
  effectCov <- effectPrior$cov
  baseVar <- mat(1 / rgamma(M * q, model$baseVarShape,
                            rate = model$baseVarRate), q)
  baseMean <- mat(rnorm(M * q, model$baseMeanPriorMean,
                        sqrt(model$baseMeanPriorVar)), q)
  alpha <- switch(as.character(model$alphaMode),
    "2" = rgamma(M, model$alphaShape, rate = model$alphaRate),
    "3" = model$alphaGrid[sample.int(length(model$alphaGrid), M, TRUE,
                                     model$alphaGridProb)],
    rep(model$alphaFixed, M))

  # Truncated stick-breaking: K - 1 Beta(1, alpha) fractions, the last one 1.
  weights <- matrix(0, M, K)
  rest <- rep(1, M)
  for (k in seq_len(K - 1)) {
    v <- rbeta(M, 1, alpha)
    weights[, k] <- v * rest
    rest <- rest * (1 - v)
  }
  weights[, K] <- rest
  cumWeights <- weights
  for (k in seq_len(K)[-1]) cumWeights[, k] <- cumWeights[, k - 1] + weights[, k]
  labels <- matrix(0L, M, n)
  for (i in seq_len(n)) {
    u <- runif(M) * cumWeights[, K]
    labels[, i] <- 1L + rowSums(u > cumWeights[, -K, drop = FALSE])
  }
  occupied <- vapply(seq_len(K), function(k) rowSums(labels == k) > 0,
                     logical(M))
  nOccupied <- rowSums(matrix(occupied, M, K))

  # Every component gets a location, occupied or not: that is the prior the
  # base distribution's conditionals are meant to invert.
  locations <- array(rnorm(M * q * K, baseMean, sqrt(baseVar)), c(M, q, K))
  effects <- array(0, c(M, q, n))
  for (i in seq_len(n)) {
    for (l in seq_len(q)) {
      mu <- locations[cbind(seq_len(M), l, labels[, i])]
      effects[, l, i] <- rnorm(M, mu, sqrt(effectVar[, l]))
    }
    if (!is.null(effectCov)) {
      # Dimension 2 given dimension 1's deviation, through D's factor.
      dev1 <- effects[, 1, i] - locations[cbind(seq_len(M), 1, labels[, i])]
      mu2 <- locations[cbind(seq_len(M), 2, labels[, i])]
      effects[, 2, i] <- mu2 + effectCov / effectVar[, 1] * dev1 +
        sqrt(effectVar[, 2] - effectCov^2 / effectVar[, 1]) * rnorm(M)
    }
  }

  # The further factor's effects, mean zero, and its fit on the rows.
  factor <- NULL
  if (model$factorDim > 0) {
    qf <- model$factorDim
    L <- model$factorLevels
    fp <- jointCovarianceDraws(M, qf, model$factorPrior, isTRUE(model$factorCovariance),
                               model$factorSdScales, model$effectSdDf,
                               model$factorVarShape, model$factorVarRates)
    u <- array(0, c(M, qf, L))
    for (k in seq_len(L)) {
      u[, 1, k] <- rnorm(M, 0, sqrt(fp$var[, 1]))
      if (qf == 2) {
        u[, 2, k] <- if (is.null(fp$cov)) rnorm(M, 0, sqrt(fp$var[, 2])) else
          fp$cov / fp$var[, 1] * u[, 1, k] + sqrt(fp$var[, 2] - fp$cov^2 / fp$var[, 1]) * rnorm(M)
      }
    }
    factor <- list(var = fp$var, cov = fp$cov, effects = u)
  }
  parent <- NULL
  if (!is.null(model$factorParents)) {
    pv <- jointCovarianceDraws(M, 1, model$factorPrior, FALSE, model$parentSdScale,
                               model$effectSdDf, model$parentVarShape, model$parentVarRate)$var
    P <- max(model$factorParents)
    parent <- list(var = pv, effects = matrix(rnorm(M * P, 0, sqrt(pv)), M, P))
  }

  list(errorVar = errorVar, betaFixed = betaFixed, fixedMean = fixedMean, factor = factor,
       parent = parent,
       fixedVar = fixedVar, effectVar = effectVar, effectCov = effectCov,
       baseMean = baseMean,
       baseVar = baseVar, alpha = alpha, weights = weights,
       nOccupied = nOccupied, labels = labels, effects = effects, locations = locations,
       response = function(m) jointResponse(model, betaFixed[m, ],
                                            matrix(effects[m, , ], q, n),
                                            errorVar[m],
                                            if (!is.null(factor)) matrix(factor$effects[m, , ], model$factorDim),
                                            if (!is.null(parent)) parent$effects[m, ]))
}

# The response given the coefficients, with its fits, for one prior draw.
jointResponse <- function(model, beta, effects, errorVar, factorEffects = NULL,
                          parentEffects = NULL) {
  unit <- rep(seq_len(model$nUnits), each = model$unitSize)
  fixedFit <- drop(model$fixedDesign %*% beta)
  effectFit <- rowSums(model$effectDesign * t(effects[, unit, drop = FALSE]))
  factorFit <- if (is.null(factorEffects)) 0 else
    rowSums(model$factorDesign * t(factorEffects[, model$factorIndex, drop = FALSE]))
  if (!is.null(parentEffects))
    factorFit <- factorFit + parentEffects[model$factorParents[model$factorIndex]]
  list(response = fixedFit + effectFit + factorFit + rnorm(model$nObs, 0, sqrt(errorVar)),
       fixedFit = fixedFit, effectFit = effectFit)
}

# The quantities compared, as columns of a draws matrix: a fixed coefficient,
# its prior mean and variance, every dimension's variances and base mean, the
# concentration, the number of occupied components, unit 1's effect and its
# label. The label is the one quantity that depends on the components' order,
# which the label-switching moves change and the others cannot see.
jointQuantities <- function(model) {
  q <- model$effectDim
  c("errorVar", "betaFixed1", "fixedMean1", "fixedVar1",
    paste0("effectVar", seq_len(q)), paste0("baseMean", seq_len(q)),
    paste0("baseVar", seq_len(q)), "alpha", "nOccupied",
    paste0("unit1Effect", seq_len(q)), "unit1Label",
    if (jointHasCov(model)) "effectCov12",
    if (model$factorDim > 0) c(paste0("factorVar", seq_len(model$factorDim)),
                               if (jointFactorHasCov(model)) "factorCov12",
                               paste0("level1Effect", seq_len(model$factorDim))),
    if (!is.null(model$factorParents)) c("parentVar", "parent1Effect"))
}

jointFactorHasCov <- function(model) {
  model$factorDim == 2 && identical(model$factorPrior, "half-t") && isTRUE(model$factorCovariance)
}

jointHasCov <- function(model) {
  identical(model$effectPrior, "half-t") && isTRUE(model$covariance) &&
    model$effectDim == 2
}

jointPriorMatrix <- function(model, draws) {
  q <- model$effectDim
  out <- cbind(draws$errorVar, draws$betaFixed[, 1], draws$fixedMean[, 1],
               draws$fixedVar[, 1], draws$effectVar, draws$baseMean,
               draws$baseVar, draws$alpha, draws$nOccupied,
               matrix(draws$effects[, , 1], ncol = q), draws$labels[, 1],
               draws$effectCov,
               if (!is.null(draws$factor)) cbind(draws$factor$var, draws$factor$cov,
                                                 matrix(draws$factor$effects[, , 1], nrow(draws$factor$var))),
               if (!is.null(draws$parent)) cbind(draws$parent$var, draws$parent$effects[, 1]))
  colnames(out) <- jointQuantities(model)
  out
}

# The same quantities picked out of the compiled sampler's result, whose
# columns run: errorVar; betaFixed, fixedMean, fixedVar; unitEffects (all
# units' dimension 1, then dimension 2); unitMeans; effectVar; baseMean;
# baseVar; nOccupied; alpha; labels.
jointChainMatrix <- function(model, result) {
  n <- model$nUnits
  q <- model$effectDim
  p <- model$nFixed
  effectsStart <- 2 + 3 * p
  varStart <- effectsStart + 2 * q * n
  # A full covariance of two dimensions ends each draw with D[1, 2], then
  # the further factor's variances, covariance and effects.
  extra <- if (jointHasCov(model)) 1 else 0
  qf <- model$factorDim
  factorCols <- if (qf > 0) qf + jointFactorHasCov(model) + qf * model$factorLevels else 0
  parentCols <- if (is.null(model$factorParents)) 0 else 1 + max(model$factorParents)
  stopifnot(ncol(result) == varStart + 3 * q + 2 + n - 1 + extra + factorCols + parentCols)
  f0 <- varStart + 3 * q + 2 + n - 1 + extra
  factorPicks <- if (qf > 0) c(f0 + seq_len(qf + jointFactorHasCov(model)),
                               f0 + qf + jointFactorHasCov(model) +
                                 (seq_len(qf) - 1) * model$factorLevels + 1,
                               if (parentCols) f0 + factorCols + 1:2)
  cols <- c(1, 2, 2 + p, 2 + 2 * p,
            varStart + seq_len(q) - 1,
            varStart + q + seq_len(q) - 1,
            varStart + 2 * q + seq_len(q) - 1,
            varStart + 3 * q + 1, varStart + 3 * q,
            effectsStart + (seq_len(q) - 1) * n, varStart + 3 * q + 2,
            if (extra) varStart + 3 * q + 2 + n, factorPicks)
  out <- result[, cols, drop = FALSE]
  colnames(out) <- jointQuantities(model)
  out
}

# The 42 arguments for one run, started from a prior draw: the response, the
# error variance, alpha and the fits come from that draw. The state that the
# arguments cannot set (effects' means, labels, hyperparameters) starts at
# the sampler's own fixed values, which is why runs discard a burn-in.
jointArguments <- function(model, start, burnin, nKeep, thin) {
  N <- model$nObs
  data <- start$response(1)
  alpha <- if (model$alphaMode %in% 2:3) start$alpha[1] else model$alphaFixed
  list(
    nUnits = model$nUnits, nObs = N, nComponents = model$nComponents,
    nFixed = model$nFixed, effectDim = model$effectDim,
    unitSizes = rep(model$unitSize, model$nUnits),
    response = data$response, fixedFit = data$fixedFit,
    centringFit = rep(0, N), penalizedFit = rep(0, N),
    effectFit = data$effectFit,
    fixedDesign = model$fixedDesign, penalizedDesign = matrix(0, N, 1),
    effectDesign = model$effectDesign, nPenalized = 0,
    penaltyMatrix = matrix(0, 1, 1),
    burnin = burnin, nKeep = nKeep, thin = thin, printEvery = .Machine$integer.max,
    errorShape = model$errorShape, errorRate = model$errorRate,
    fixedVarShape = model$fixedVarShape, fixedVarRate = model$fixedVarRate,
    fixedMeanPriorMean = model$fixedMeanPriorMean,
    fixedMeanPriorVar = model$fixedMeanPriorVar,
    penaltyRankDeficiency = 0, penalizedVarShape = 1, penalizedVarRate = 1,
    effectVarShape = model$effectVarShape, effectVarRate = model$effectVarRate,
    baseVarShape = model$baseVarShape, baseVarRate = model$baseVarRate,
    baseMeanPriorMean = model$baseMeanPriorMean,
    baseMeanPriorVar = model$baseMeanPriorVar,
    alpha = alpha, alphaMode = model$alphaMode,
    alphaShape = model$alphaShape, alphaRate = model$alphaRate,
    alphaGrid = model$alphaGrid, alphaGridProb = model$alphaGridProb,
    errorVar = start$errorVar[1])
}

# Storage modes as the compiled entry points read them (integer sizes and
# switches, doubles elsewhere, dims only on the four matrices), then the
# test-only entry that redraws the response after every sweep, given run
# options as the interface's entry takes them where there are any.
jointCall <- function(args, base, options = NULL) {
  intArgs <- c("nUnits", "nObs", "nComponents", "nFixed", "effectDim",
               "nPenalized", "burnin", "nKeep", "thin", "printEvery",
               "penaltyRankDeficiency", "alphaMode")
  matrixArgs <- c("fixedDesign", "penalizedDesign", "effectDesign",
                  "penaltyMatrix")
  argNames <- korvelin:::.dpm_arg_names
  stopifnot(setequal(names(args), argNames))
  args <- args[argNames]
  for (nm in argNames) {
    x <- args[[nm]]
    if (nm %in% intArgs) {
      storage.mode(x) <- "integer"
    } else {
      storage.mode(x) <- "double"
      if (nm %in% matrixArgs) stopifnot(is.matrix(x)) else dim(x) <- NULL
    }
    args[[nm]] <- x
  }
  if (!is.null(options)) base <- c(list(base = base), options)
  do.call(.Call, c(list("R_DPMmodelJoint"), unname(args), list(base),
                   list(PACKAGE = "korvelin")))
}

# One successive-conditional chain: nKeep draws kept every thin sweeps.
# `moves` names mixture moves to switch on (run options such as
# "labelSwaps"); `options` are further run options.
jointChain <- function(model, base, burnin, nKeep, thin = 1, moves = NULL,
                       options = NULL) {
  start <- jointPriorDraws(model, 1)
  args <- jointArguments(model, start, burnin, nKeep, thin)
  options <- c(options, stats::setNames(as.list(rep(TRUE, length(moves))), moves),
               jointPriorOptions(model), jointFactorOptions(model))
  jointChainMatrix(model, jointCall(args, base, if (length(options)) options))
}

# Test functions: every quantity and its square.
jointFunctions <- function(x) {
  sq <- x^2
  colnames(sq) <- paste0(colnames(x), "^2")
  cbind(x, sq)[, order(rep(seq_len(ncol(x)), 2)), drop = FALSE]
}

# Mean and squared standard error of each column of a chain's draws by batch
# means: nBatches consecutive batches, whose means are close to independent
# once a batch is much longer than the chain's autocorrelation time.
jointBatchMeans <- function(g, nBatches) {
  L <- nrow(g) %/% nBatches
  stopifnot(L >= 2)
  g <- g[seq_len(L * nBatches), , drop = FALSE]
  batch <- rep(seq_len(nBatches), each = L)
  means <- rowsum(g, batch) / L
  list(mean = colMeans(g),
       var = apply(means, 2, stats::var) / nBatches)
}

# What a chain contributes to the comparison: the means of the test functions
# along it and their batch-means squared standard errors. Kept small so that
# long chains need not be held in memory together.
jointChainSummary <- function(draws, nBatches = 25) {
  jointBatchMeans(jointFunctions(draws), nBatches)
}

# z-scores of prior moments against the moments along independent chains,
# given as chain summaries: the chains' means are averaged, so their squared
# standard errors add up divided by the number of chains squared.
jointZ <- function(prior, summaries) {
  gp <- jointFunctions(prior)
  priorMean <- colMeans(gp)
  priorSe2 <- apply(gp, 2, stats::var) / nrow(gp)
  C <- length(summaries)
  chainMean <- Reduce(`+`, lapply(summaries, `[[`, "mean")) / C
  chainSe2 <- Reduce(`+`, lapply(summaries, `[[`, "var")) / C^2
  se <- sqrt(priorSe2 + chainSe2)
  # A quantity held fixed in both (alpha in mode 1) tells nothing.
  keep <- se > 0
  data.frame(quantity = names(priorMean)[keep],
             prior = unname(priorMean[keep]),
             chain = unname(chainMean[keep]),
             se = unname(se[keep]),
             z = unname((priorMean - chainMean)[keep] / se[keep]),
             stringsAsFactors = FALSE)
}

# The whole comparison for one model and one form of the base-distribution
# step: M prior draws against `chains` chains of `sweeps` sweeps each after
# the burn-in, every thin-th one kept. A chainModel that differs from model
# in one hyperparameter stands for a conditional with that fault, to show
# the comparison would see it.
jointTest <- function(model, base, sweeps, chains = 4, burnin = 2000,
                      thin = 1, M = 2e5, nBatches = 25, chainModel = model,
                      moves = NULL, options = NULL) {
  prior <- jointPriorMatrix(model, jointPriorDraws(model, M))
  summaries <- lapply(seq_len(chains), function(i)
    jointChainSummary(jointChain(chainModel, base, burnin, sweeps %/% thin,
                                 thin, moves, options), nBatches))
  jointZ(prior, summaries)
}

# The long statistical runs (the joint-distribution tests, the validations)
# are left out of the run under the sanitizers, which would take several
# times as long for code paths that tools/sanitize-cases.R runs there: every
# step and move, through both entry points and the interface's.
skipUnderSanitizer <- function() {
  testthat::skip_if(identical(Sys.getenv("KORVELIN_SANITIZE"), "1"),
                    "long statistical runs; the sanitizer run takes their steps from tools/sanitize-cases.R")
}

# A joint-distribution run of a family whose error variance is 1 in both the
# prior and the chain: the successive-conditional chain draws the responses
# afresh given the state, and `linkOptions(args)` gives the family's run
# options (its first outcomes) from the chain's starting arguments.
# `unitStart` fixes the start's error variance at 1 before the arguments are
# formed, so that the first outcomes come from it too.
familyJointTest <- function(model, sweeps, linkOptions, chains = 4, burnin = 2000, M = 2e5,
                            options = NULL, chainModel = model, unitStart = FALSE) {
  prior <- jointPriorDraws(model, M)
  prior$errorVar[] <- 1
  pm <- jointPriorMatrix(model, prior)
  summaries <- lapply(seq_len(chains), function(i) {
    start <- jointPriorDraws(chainModel, 1)
    if (unitStart) start$errorVar[] <- 1
    args <- jointArguments(chainModel, start, burnin, sweeps, 1)
    if (!unitStart) args$errorVar <- 1
    opts <- c(linkOptions(args), options, jointPriorOptions(chainModel),
              jointFactorOptions(chainModel))
    raw <- jointCall(args, "components", opts)
    jointChainSummary(jointChainMatrix(chainModel, raw), 25)
  })
  jointZ(pm, summaries)
}

# A joint-distribution run keeps the prior: every quantity's z finite and
# below 4 in size, the worst named in the failure.
expectPriorKept <- function(z, label) {
  expect_false(anyNA(z$z), label = label)
  worst <- z[which.max(abs(z$z)), ]
  expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
}
