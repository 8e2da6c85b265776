# A plain-R model of the compiled sampler, written for readability rather than
# speed. It takes its random numbers from R's own generators in the same order
# and number as the compiled code, so under one set.seed() both must return the
# same draws. Keep it literal: general inverses via solve(), raw density
# products, no rescaling of exponentials, complements by subtraction. Any
# "clever" rewrite here would hide exactly the faults these tests look for.

# ---------------------------------------------------------------------------
# Numerical toolkit

# Multivariate normal draw by sequential conditioning, last coordinate first.
# Each trailing covariance block is inverted afresh; the row part cov[i, tail]
# stands in for the column part as well, so an asymmetric cov is read the same
# way as by the compiled draw.
refRmvnorm <- function(mean, cov) {
  mean <- as.matrix(mean)
  cov <- as.matrix(cov)
  n <- nrow(mean)
  x <- numeric(n)
  x[n] <- rnorm(1, mean[n, 1], sqrt(cov[n, n]))
  if (n == 1) return(x)
  for (i in (n - 1):1) {
    tail <- (i + 1):n
    x2 <- x[tail]
    m2 <- mean[tail, 1]
    S22 <- cov[tail, tail, drop = FALSE]
    s12 <- cov[i, tail, drop = FALSE]
    W <- solve(S22)
    vc <- cov[i, i] - drop(s12 %*% W %*% t(s12))
    mc <- mean[i, 1] + drop(s12 %*% W %*% (x2 - m2))
    # A negative conditional variance yields NaN by design; keep R quiet.
    x[i] <- suppressWarnings(rnorm(1, mc, sqrt(vc)))
  }
  x
}

# Discrete draw proportional to unnormalised weights, one uniform per call.
# Sums are accumulated in plain double order (R's sum() would use long double).
refSample <- function(grid, prob) {
  if (length(grid) != length(prob)) {
    stop("Gridvektor und Wahrscheinlichkeitsvektor haben nicht dieselbe L\u00e4nge!")
  }
  s <- 0
  for (w in prob) s <- s + w
  p <- prob * (1 / s)
  u <- runif(1)
  j <- 1
  t <- p[1]
  # isTRUE: a NaN running sum ends the search, as an IEEE comparison would.
  while (isTRUE(u > t)) {
    if (j == length(grid)) return(grid[j])
    j <- j + 1
    t <- t + p[j]
  }
  grid[j]
}

refProd <- function(x) {
  r <- 1
  for (v in x) r <- r * v
  r
}

# Element k of a prior given once for all coefficients or once per coefficient.
refAt <- function(x, k) if (length(x) == 1L) x else x[k]

refSum <- function(x) {
  r <- 0
  for (v in x) r <- r + v
  r
}

# ---------------------------------------------------------------------------
# Sampler state

refInitState <- function(a) {
  s <- new.env(parent = emptyenv())
  s$a <- a
  n <- a$nUnits
  q <- a$effectDim
  K <- a$nComponents
  s$n <- n
  s$q <- q
  s$K <- K
  sizes <- trunc(a$unitSizes)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1
  # Rows of every observation vector owned by each unit (empty for size 0).
  s$unitRows <- lapply(seq_len(n), function(i) {
    if (sizes[i] > 0) starts[i]:ends[i] else integer(0)
  })

  s$fixedDesignT <- t(a$fixedDesign)
  s$fixedCross <- s$fixedDesignT %*% a$fixedDesign
  s$penalizedDesignT <- t(a$penalizedDesign)
  s$penalizedCross <- s$penalizedDesignT %*% a$penalizedDesign

  s$errorVar <- a$errorVar
  s$errorPrecision <- NA_real_
  s$fixedFit <- a$fixedFit
  s$centringFit <- a$centringFit
  s$penalizedFit <- a$penalizedFit
  s$effectFit <- a$effectFit

  s$betaFixed <- rep(NA_real_, a$nFixed)
  s$fixedMean <- rep(0, a$nFixed)
  s$fixedVar <- rep(1, a$nFixed)
  s$betaPenalized <- rep(0, a$nPenalized)
  s$penalizedVar <- 1

  s$unitEffects <- matrix(NA_real_, q, n)
  s$unitMeans <- matrix(0, q, n)
  s$effectAverage <- rep(NA_real_, q)
  s$effectVar <- rep(1, q)
  s$baseMean <- rep(0, q)
  s$baseVar <- rep(1, q)
  # Only the component-based hyperprior reads these before they are drawn.
  s$componentLocations <- matrix(0, q, K)

  s$labels <- rep(1, n)
  s$componentCounts <- c(n, rep(0, K - 1))
  s$stickFractions <- rep(1, K)
  s$stickComplements <- rep(0, K)
  s$complements <- "accurate"
  s$weights <- rep(1 / K, K)
  s$componentGrid <- as.numeric(seq_len(K))
  s$alpha <- a$alpha

  s$nIterations <- a$thin * a$nKeep + a$burnin
  s$draws <- matrix(NA_real_, a$nKeep, refResultWidth(a))
  s$recordedIterations <- integer(0)
  s
}

refResultWidth <- function(a) {
  n <- a$nUnits
  q <- a$effectDim
  1 + 3 * a$nFixed +
    (if (a$nPenalized > 0) a$nPenalized + 1 else 0) +
    (if (q > 0) 2 * q * n + 3 * q + 2 + n else 0)
}

# ---------------------------------------------------------------------------
# Regression and random-effect blocks

refUpdatePenalized <- function(s) {
  a <- s$a
  p <- a$nPenalized
  K <- a$penaltyMatrix
  r <- (a$response - s$fixedFit) - s$effectFit
  h <- s$penalizedDesignT %*% r
  P <- s$penalizedCross / s$errorVar + K / s$penalizedVar
  V <- solve(P)
  m <- (V %*% h) / s$errorVar
  beta <- refRmvnorm(m, V)
  s$betaPenalized <- beta
  s$penalizedFit <- drop(a$penalizedDesign %*% beta)
  shape <- (p - a$penaltyRankDeficiency) * 0.5 + a$penalizedVarShape
  quad <- drop(t(beta) %*% K %*% beta)
  rate <- 0.5 * quad + a$penalizedVarRate
  s$penalizedVar <- 1 / rgamma(1, shape, scale = 1 / rate)
  invisible(s)
}

refUpdateFixed <- function(s) {
  a <- s$a
  p <- a$nFixed
  r <- (a$response - s$penalizedFit) - s$effectFit
  h <- s$fixedDesignT %*% r
  Q <- solve(diag(s$fixedVar, nrow = p))
  P <- Q + s$fixedCross / s$errorVar
  V <- solve(P)
  mu <- V %*% (Q %*% s$fixedMean + h / s$errorVar)
  beta <- refRmvnorm(mu, V)
  s$betaFixed <- beta
  s$fixedFit <- drop(a$fixedDesign %*% beta)
  shape <- a$fixedVarShape + 0.5
  for (k in seq_len(p)) {
    pm <- refAt(a$fixedMeanPriorMean, k)
    pv <- refAt(a$fixedMeanPriorVar, k)
    d <- beta[k] - s$fixedMean[k]
    rate <- refAt(a$fixedVarRate, k) + 0.5 * d^2
    s$fixedVar[k] <- 1 / rgamma(1, shape, scale = 1 / rate)
    w <- 1 / (1 / pv + 1 / s$fixedVar[k])
    u <- w * (pm / pv + beta[k] / s$fixedVar[k])
    s$fixedMean[k] <- rnorm(1, u, sqrt(w))
  }
  invisible(s)
}

refUpdateUnitEffects <- function(s) {
  a <- s$a
  q <- s$q
  Z <- a$effectDesign
  r <- a$response - s$fixedFit - s$penalizedFit
  Dinv <- solve(diag(s$effectVar, nrow = q))
  for (i in seq_len(s$n)) {
    rows <- s$unitRows[[i]]
    Zi <- Z[rows, , drop = FALSE]
    ri <- r[rows]
    ev <- s$errorVar
    P <- Dinv + (t(Zi) %*% Zi) / ev
    V <- solve(P)
    m <- V %*% (Dinv %*% s$unitMeans[, i] + (t(Zi) %*% ri) / ev)
    s$unitEffects[, i] <- refRmvnorm(m, V)
  }
  if (a$nPenalized > 0) {
    for (l in seq_len(q)) {
      s$effectAverage[l] <- refSum(s$unitEffects[l, ]) / s$n
      s$unitEffects[l, ] <- s$unitEffects[l, ] - s$effectAverage[l]
    }
    s$centringFit <- drop(Z %*% s$effectAverage)
  }
  for (i in seq_len(s$n)) {
    rows <- s$unitRows[[i]]
    if (length(rows) > 0) {
      s$effectFit[rows] <- drop(Z[rows, , drop = FALSE] %*% s$unitEffects[, i])
    }
  }
  invisible(s)
}

refUpdateErrorVariance <- function(s) {
  a <- s$a
  e <- a$response - s$fixedFit - s$penalizedFit - s$centringFit - s$effectFit
  ss <- refSum(e^2)
  shape <- a$nObs * 0.5 + a$errorShape
  rate <- a$errorRate + 0.5 * ss
  s$errorPrecision <- rgamma(1, shape, scale = 1 / rate)
  invisible(s)
}

# The base distribution learns from one value per unit: a component's location
# counts once for every unit it holds, and empty components do not count.
refUpdateEffectHyperparametersUnits <- function(s) {
  a <- s$a
  n <- s$n
  for (l in seq_len(s$q)) {
    means <- s$unitMeans[l, ]
    pm <- refAt(a$baseMeanPriorMean, l)
    pv <- refAt(a$baseMeanPriorVar, l)
    ssm <- refSum((means - s$baseMean[l])^2)
    s$baseVar[l] <- 1 / rgamma(1, a$baseVarShape + n * 0.5,
                               scale = 1 / (refAt(a$baseVarRate, l) + 0.5 * ssm))
    v <- 1 / (1 / pv + n / s$baseVar[l])
    S <- refSum(means)
    s$baseMean[l] <- rnorm(1, v * (S / s$baseVar[l] + pm / pv), sqrt(v))
    refDrawEffectVar(s, l)
  }
  invisible(s)
}

# The base distribution learns from the K component locations of the previous
# iteration, which is its proper full conditional in the truncated mixture.
refUpdateEffectHyperparametersComponents <- function(s) {
  a <- s$a
  K <- s$K
  for (l in seq_len(s$q)) {
    locs <- s$componentLocations[l, ]
    pm <- refAt(a$baseMeanPriorMean, l)
    pv <- refAt(a$baseMeanPriorVar, l)
    ssm <- refSum((locs - s$baseMean[l])^2)
    s$baseVar[l] <- 1 / rgamma(1, a$baseVarShape + K * 0.5,
                               scale = 1 / (refAt(a$baseVarRate, l) + 0.5 * ssm))
    v <- 1 / (1 / pv + K / s$baseVar[l])
    S <- refSum(locs)
    s$baseMean[l] <- rnorm(1, v * (S / s$baseVar[l] + pm / pv), sqrt(v))
    refDrawEffectVar(s, l)
  }
  invisible(s)
}

refDrawEffectVar <- function(s, l) {
  a <- s$a
  ssb <- refSum((s$unitEffects[l, ] - s$unitMeans[l, ])^2)
  s$effectVar[l] <- 1 / rgamma(1, a$effectVarShape + s$n * 0.5,
                               scale = 1 / (refAt(a$effectVarRate, l) + 0.5 * ssb))
  invisible(s)
}

# ---------------------------------------------------------------------------
# Dirichlet-process mixture

refUpdateComponentLocations <- function(s) {
  for (k in seq_len(s$K)) {
    if (s$componentCounts[k] == 0) {
      for (d in seq_len(s$q)) {
        s$componentLocations[d, k] <- rnorm(1, s$baseMean[d], sqrt(s$baseVar[d]))
      }
    } else {
      members <- s$unitEffects[, s$labels == k, drop = FALSE]
      nk <- s$componentCounts[k]
      for (d in seq_len(s$q)) {
        v <- 1 / (1 / s$baseVar[d] + nk / s$effectVar[d])
        sm <- refSum(members[d, ])
        m <- v * (sm / s$effectVar[d] + s$baseMean[d] / s$baseVar[d])
        s$componentLocations[d, k] <- rnorm(1, m, sqrt(v))
      }
    }
  }
  invisible(s)
}

refAllocateUnits <- function(s) {
  for (i in seq_len(s$n)) {
    p <- s$weights
    for (d in seq_len(s$q)) {
      # Elementwise over components; dnorm itself draws nothing.
      p <- dnorm(s$unitEffects[d, i], s$componentLocations[d, ],
                 sqrt(s$effectVar[d])) * p
    }
    s$labels[i] <- refSample(s$componentGrid, p)
  }
  invisible(s)
}

refUpdateWeights <- function(s) {
  K <- s$K
  for (k in seq_len(K)) s$componentCounts[k] <- sum(s$labels == k)
  for (k in seq_len(K - 1)) {
    tail <- refSum(s$componentCounts[(k + 1):K])
    a1 <- 1 + s$componentCounts[k]
    a2 <- s$alpha + tail
    if (s$complements == "accurate" && a1 != a2) {
      # The swapped shapes give the complement from the same uniforms, without
      # the cancellation of 1 - f when f rounds to 1.
      s$stickComplements[k] <- rbeta(1, a2, a1)
      s$stickFractions[k] <- 1 - s$stickComplements[k]
    } else {
      s$stickFractions[k] <- rbeta(1, a1, a2)
      s$stickComplements[k] <- 1 - s$stickFractions[k]
    }
  }
  s$weights[1] <- s$stickFractions[1]
  for (k in seq_len(K)[-1]) {
    s$weights[k] <- s$stickFractions[k] * refProd(s$stickComplements[1:(k - 1)])
  }
  invisible(s)
}

refUpdateAlpha <- function(s) {
  a <- s$a
  K <- s$K
  if (a$alphaMode == 1) return(invisible(s))
  logStickSum <- refSum(log(s$stickComplements[seq_len(K - 1)]))
  if (a$alphaMode == 2) {
    s$alpha <- rgamma(1, a$alphaShape + K - 1,
                      scale = 1 / (a$alphaRate - logStickSum))
  } else if (a$alphaMode == 3) {
    g <- a$alphaGrid
    tj <- (K - 1) * log(g) + (g - 1) * logStickSum
    p <- exp(tj) * a$alphaGridProb
    s$alpha <- refSample(g, p)
  }
  invisible(s)
}

refUpdateUnitMeans <- function(s) {
  for (i in seq_len(s$n)) {
    s$unitMeans[, i] <- s$componentLocations[, trunc(s$labels[i])]
  }
  invisible(s)
}

# ---------------------------------------------------------------------------
# Driver

refRecordDraw <- function(s, row, e) {
  a <- s$a
  out <- e
  if (a$nFixed > 0) out <- c(out, s$betaFixed, s$fixedMean, s$fixedVar)
  if (a$nPenalized > 0) out <- c(out, s$betaPenalized, s$penalizedVar)
  if (s$q > 0) {
    out <- c(out, as.vector(t(s$unitEffects)), as.vector(t(s$unitMeans)),
             s$effectVar, s$baseMean, s$baseVar,
             length(unique(s$labels)), s$alpha, s$labels)
  }
  s$draws[row, ] <- out
  invisible(s)
}

refIterate <- function(s, base = "units") {
  a <- s$a
  if (a$nPenalized > 0) refUpdatePenalized(s)
  if (a$nFixed > 0) refUpdateFixed(s)
  if (a$effectDim > 0) refUpdateUnitEffects(s)
  refUpdateErrorVariance(s)
  if (a$effectDim > 0) {
    if (base == "units") {
      refUpdateEffectHyperparametersUnits(s)
    } else {
      refUpdateEffectHyperparametersComponents(s)
    }
    refUpdateComponentLocations(s)
    refAllocateUnits(s)
    refUpdateWeights(s)
    refUpdateAlpha(s)
    refUpdateUnitMeans(s)
  }
  invisible(s)
}

# Runs the whole chain and returns the final state, whose $draws holds the
# result matrix and $recordedIterations the iteration number of every row.
# complements = "literal" forms every 1 - f by subtraction, as written; the
# default draws them with swapped beta shapes, as the package does.
refRunChain <- function(a, base = c("units", "components"),
                        complements = c("accurate", "literal")) {
  base <- match.arg(base)
  s <- refInitState(a)
  s$complements <- match.arg(complements)
  if (s$nIterations <= 0) return(s)
  keepRow <- 1
  for (iteration in seq_len(s$nIterations)) {
    refIterate(s, base)
    e <- 1 / s$errorPrecision
    thinCounter <- iteration - a$burnin
    if (iteration > a$burnin && thinCounter %% a$thin == 0) {
      refRecordDraw(s, keepRow, e)
      s$recordedIterations <- c(s$recordedIterations, iteration)
      keepRow <- keepRow + 1
    }
    s$errorVar <- e
  }
  s
}

refDPM <- function(a, base = c("units", "components"),
                   complements = c("accurate", "literal")) {
  refRunChain(a, match.arg(base), match.arg(complements))$draws
}

# ---------------------------------------------------------------------------
# Test cases

dpmArgNames <- get(".dpm_arg_names", asNamespace("korvelin"))

dpmIntArgs <- get(".dpm_int_args", asNamespace("korvelin"))

# Penalty of a second-order difference on p coefficients (zero for p < 3).
secondDifferencePenalty <- function(p) {
  if (p < 3) return(matrix(0, p, p))
  D <- matrix(0, p - 2, p)
  for (j in seq_len(p - 2)) D[j, j:(j + 2)] <- c(1, -2, 1)
  t(D) %*% D
}

# Builds the 42 arguments for a small simulated data set. Every other argument
# of the sampler may be overridden through `...` by its own name.
#   clusterCentres: one row per cluster of true unit effects (q columns);
#     units are dealt to the clusters in turn.
#   fits: "zero" or "random" starting fits; explicit fixedFit etc. win.
makeCase <- function(nUnits = 6L, unitSizes = NULL, effectDim = 1L,
                     nFixed = 1L, nPenalized = 0L, nComponents = 3L,
                     alpha = 1, alphaMode = 1L, alphaGrid = c(0.25, 1, 4),
                     alphaGridProb = c(1, 2, 1),
                     burnin = 0L, nKeep = 5L, thin = 1L,
                     penaltyMatrix = NULL, penaltyRankDeficiency = NULL,
                     fixedFit = NULL, centringFit = NULL, penalizedFit = NULL,
                     effectFit = NULL, fits = c("zero", "random"),
                     clusterCentres = NULL, effectSd = 0.5, errorSd = 0.5,
                     seed = 1L, ...) {
  fits <- match.arg(fits)
  extra <- list(...)
  bad <- setdiff(names(extra), dpmArgNames)
  if (length(extra) && (is.null(names(extra)) || length(bad) || any(names(extra) == ""))) {
    stop("unknown arguments to makeCase: ", paste(bad, collapse = ", "))
  }

  oldSeed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(oldSeed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", oldSeed, envir = globalenv()))
  set.seed(seed)

  n <- as.integer(nUnits)
  q <- as.integer(effectDim)
  pF <- as.integer(nFixed)
  pP <- as.integer(nPenalized)
  if (is.null(unitSizes)) unitSizes <- rep(4, n)
  sizes <- trunc(unitSizes)
  N <- as.integer(sum(sizes))
  unitOf <- rep(seq_len(n), times = sizes)

  fixedDesign <- matrix(0, N, pF)
  if (pF > 0) {
    fixedDesign[, 1] <- 1
    if (pF > 1) fixedDesign[, -1] <- rnorm(N * (pF - 1))
  }
  x <- runif(N)
  penalizedDesign <- matrix(0, N, pP)
  if (pP > 0) {
    knots <- seq(0, 1, length.out = pP)
    # Narrow enough bumps keep the cross-product well conditioned even without
    # a penalty, so rounding differences in the inverse stay tiny.
    width <- if (pP > 1) 0.7 / (pP - 1) else 1
    for (j in seq_len(pP)) penalizedDesign[, j] <- exp(-0.5 * ((x - knots[j]) / width)^2)
  }
  effectDesign <- matrix(0, N, q)
  if (q > 0) {
    effectDesign[, 1] <- 1
    if (q > 1) effectDesign[, -1] <- rnorm(N * (q - 1))
  }

  if (is.null(clusterCentres)) clusterCentres <- matrix(0, 1, max(q, 1))
  clusterCentres <- as.matrix(clusterCentres)
  cluster <- (seq_len(n) - 1) %% nrow(clusterCentres) + 1
  trueEffects <- matrix(0, q, n)
  for (i in seq_len(n)) {
    trueEffects[, i] <- clusterCentres[cluster[i], seq_len(q)] + rnorm(q, 0, effectSd)
  }
  eta <- fixedDesign %*% rnorm(pF, 1, 0.5) + sin(2 * pi * x) * (pP > 0)
  if (q > 0) eta <- eta + rowSums(effectDesign * t(trueEffects)[unitOf, , drop = FALSE])
  response <- drop(eta) + rnorm(N, 0, errorSd)

  startFit <- function(given) {
    if (!is.null(given)) return(given)
    if (fits == "random") rnorm(N, 0, 0.3) else rep(0, N)
  }
  if (is.null(penaltyMatrix)) penaltyMatrix <- secondDifferencePenalty(pP)
  if (is.null(penaltyRankDeficiency)) penaltyRankDeficiency <- min(2L, pP)

  a <- list(
    nUnits = n, nObs = N, nComponents = nComponents, nFixed = pF,
    effectDim = q, unitSizes = unitSizes, response = response,
    fixedFit = startFit(fixedFit), centringFit = startFit(centringFit),
    penalizedFit = startFit(penalizedFit), effectFit = startFit(effectFit),
    fixedDesign = fixedDesign, penalizedDesign = penalizedDesign,
    effectDesign = effectDesign, nPenalized = pP,
    penaltyMatrix = penaltyMatrix, burnin = burnin, nKeep = nKeep,
    thin = thin, printEvery = 1000000L,
    errorShape = 2, errorRate = 1,
    fixedVarShape = 2, fixedVarRate = 1,
    fixedMeanPriorMean = 0, fixedMeanPriorVar = 10,
    penaltyRankDeficiency = penaltyRankDeficiency,
    penalizedVarShape = 2, penalizedVarRate = 1,
    effectVarShape = 2, effectVarRate = 1,
    baseVarShape = 2, baseVarRate = 1,
    baseMeanPriorMean = 0, baseMeanPriorVar = 10,
    alpha = alpha, alphaMode = alphaMode, alphaShape = 2, alphaRate = 2,
    alphaGrid = alphaGrid, alphaGridProb = alphaGridProb, errorVar = 1)
  a[names(extra)] <- extra
  normaliseArgs(a)
}

# Integer scalars as integer, everything else double; vectors lose any dim,
# matrices keep theirs.
normaliseArgs <- function(a) {
  a <- a[dpmArgNames]
  matrixArgs <- c("fixedDesign", "penalizedDesign", "effectDesign", "penaltyMatrix")
  for (nm in dpmArgNames) {
    x <- a[[nm]]
    if (nm %in% dpmIntArgs) {
      x <- as.integer(x)
    } else if (nm %in% matrixArgs) {
      storage.mode(x) <- "double"
    } else {
      x <- as.double(x)
    }
    a[[nm]] <- x
  }
  a
}

# With `options` (a named list), the interface's entry point and its run
# options.
callDPM <- function(a, entry = "R_DPMmodel", options = NULL) {
  if (!is.null(options)) {
    return(do.call(.Call, c(list("R_korvelinRun"), unname(a), list(options),
                            list(PACKAGE = "korvelin"))))
  }
  do.call(.Call, c(list(entry), unname(a), list(PACKAGE = "korvelin")))
}
