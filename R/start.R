# Where the chains start: a cheap fit of the model, jittered chain by chain.

# The cheap fit on the sampler's scale, from the sampler's own arguments:
# least squares for the coefficients, each unit's own fit shrunk toward
# them (the mixed model's predictions given the variances) for the unit
# effects, the error variance of the units' own fits (the calibrated one the
# sampler starts from anyway) and per effect dimension the spread of those
# fits over the units less their sampling noise. With it, the standard
# errors that the jitter of `.start_chain` draws from.
.start_point <- function(args, options = NULL) {
  y <- args$response
  X <- args$fixedDesign
  B <- args$penalizedDesign
  Z <- args$effectDesign
  n <- args$nUnits
  q <- args$effectDim
  pF <- ncol(X)
  pP <- ncol(B)
  g <- rep.int(seq_len(n), args$unitSizes)
  # Centred unit effects (a smooth present, not under the poisson family)
  # have their mean in the fixed design; otherwise they carry it, and the
  # population fit has Z's columns.
  centred <- pP > 0 && is.null(options$poisson)
  D <- cbind(X, B, if (!centred) Z)
  if (!is.null(options$probit)) y <- .probit_start_response(D, options)
  if (!is.null(options$logit)) y <- .logit_start_response(D, options)
  if (!is.null(options$poisson)) y <- .count_start_response(D, options$poisson, options$poissonOffset)
  if (!is.null(options$negbinomial)) {
    y <- .count_start_response(D, options$negbinomial, options$negbinomialOffset)
  }
  coef <- numeric(ncol(D))
  se <- numeric(ncol(D))
  if (ncol(D)) {
    qd <- .least_squares(D, y)
    est <- qd$coef
    use <- !is.na(est)
    coef[use] <- est[use]
    r <- qd$resid
    R <- qd$R[seq_len(qd$rank), seq_len(qd$rank), drop = FALSE]
    Rinv <- backsolve(R, diag(1, qd$rank))
    se[qd$pivot[seq_len(qd$rank)]] <- sqrt(rowSums(Rinv^2))
  } else {
    r <- y
  }
  s2 <- if (is.null(attr(y, "errorVar"))) args$errorVar else attr(y, "errorVar")
  se <- se * sqrt(s2)
  # Each unit's least-squares deviations from the population fit and their
  # spread over the units, as the priors' calibration reads it.
  inv <- .unit_inverses(Z, g, n)
  zr <- .unit_products(Z, r, g, n)
  own <- .unit_apply(inv$A, zr)
  spread <- vapply(seq_len(q), function(l) {
    v <- if (sum(inv$ok) >= 2) stats::var(own[inv$ok, l]) else NA_real_
    if (!is.finite(v) || v <= 0) return(1)
    max(v - s2 * mean(inv$A[inv$ok, l, l]), v / 20)
  }, 0)
  # Shrunk toward the population: (Z_i'Z_i / s2 + D^-1)^-1 Z_i' r_i / s2,
  # whose inverse is also each unit's conditional variance.
  prec <- inv$cross / s2
  for (l in seq_len(q)) prec[, l, l] <- prec[, l, l] + 1 / spread[l]
  cond <- .invert_units(prec)
  dev <- .unit_apply(cond, zr) / s2
  mean0 <- if (centred) numeric(q) else coef[pF + pP + seq_len(q)]
  # Each unit's conditional sds, a column per unit (a vector for one effect);
  # apply(cond, 1, diag) would call diag() once per unit.
  condSd <- matrix(0, q, n)
  for (l in seq_len(q)) condSd[l, ] <- cond[, l, l]
  if (q == 1L) condSd <- condSd[1L, ]
  noise <- vapply(seq_len(q), function(l) if (any(inv$ok)) s2 * mean(inv$A[inv$ok, l, l]) else 0, 0)
  list(fixed = coef[seq_len(pF)], fixedSe = se[seq_len(pF)],
       penalized = coef[pF + seq_len(pP)], penalizedSe = se[pF + seq_len(pP)],
       mean = mean0, dev = dev, devSd = sqrt(condSd),
       errorVar = s2, effectVar = spread, centred = centred, group = g,
       own = own, ownOk = inv$ok, noise = noise)
}

# Under the probit link, the latent response's mean given the outcomes at a
# probit glm without the unit effects, less the offset: least squares of it
# on the design give that glm's coefficients again (its score equations say
# so), and the rest of the start reads it as a normal response of error
# variance 1. A glm that fails leaves the latent means at a zero predictor.
.probit_start_response <- function(D, options) {
  yb <- options$probit
  off <- if (is.null(options$probitOffset)) numeric(length(yb)) else options$probitOffset
  fit <- if (ncol(D)) tryCatch(suppressWarnings(stats::glm.fit(
    D, yb, family = stats::binomial(link = "probit"), offset = off, intercept = FALSE,
    control = stats::glm.control(maxit = 25))), error = function(e) NULL)
  eta <- if (is.null(fit) || !all(is.finite(fit$linear.predictors))) off else fit$linear.predictors
  # Bounded away from the tails, where a separated glm puts its predictor.
  eta <- pmin(pmax(eta, -5), 5)
  ifelse(yb == 1, eta + exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE)),
         eta - exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))) - off
}

# Under the logit link, a response whose least squares on the design give a
# logit glm's coefficients without the unit effects: its predictor plus any
# multiple of y - mu, which the design's columns are orthogonal to by the
# score equations; 4 (y - mu) is the working residual at mu = 1/2. Less
# the offset; a glm that fails leaves a zero predictor.
.logit_start_response <- function(D, options) {
  yb <- options$logit
  off <- if (is.null(options$logitOffset)) numeric(length(yb)) else options$logitOffset
  fit <- if (ncol(D)) tryCatch(suppressWarnings(stats::glm.fit(
    D, yb, family = stats::binomial(), offset = off, intercept = FALSE,
    control = stats::glm.control(maxit = 25))), error = function(e) NULL)
  eta <- if (is.null(fit) || !all(is.finite(fit$linear.predictors))) off else fit$linear.predictors
  eta <- pmin(pmax(eta, -8), 8)
  eta + 4 * (yb - stats::plogis(eta)) - off
}

# Under the log link of counts, a response whose least squares on the
# design give a Poisson glm's coefficients without the unit effects: its
# predictor plus (y - mu) / c for one constant c, which the design's
# columns are orthogonal to by the score equations. With c the mean of mu
# the working residual's variance is about 1 / c, which the rest of the
# start reads as the error variance (attribute "errorVar"). Less the
# offset; a glm that fails leaves the predictor at the log of the mean
# count.
.count_start_response <- function(D, y, off = NULL) {
  if (is.null(off)) off <- numeric(length(y))
  fit <- if (ncol(D)) tryCatch(suppressWarnings(stats::glm.fit(
    D, y, family = stats::poisson(), offset = off, intercept = FALSE,
    control = stats::glm.control(maxit = 50))), error = function(e) NULL)
  eta <- if (is.null(fit) || !all(is.finite(fit$linear.predictors))) {
    off + log(mean(y) + 0.5) - mean(off)
  } else {
    fit$linear.predictors
  }
  eta <- pmin(pmax(eta, -20), 20)
  mu <- exp(eta)
  c <- max(mean(mu), 1e-3)
  structure(eta + (y - mu) / c - off, errorVar = 1 / c)
}

# Inverses of n positive definite q x q matrices (n x q x q).
.invert_units <- function(P) {
  q <- dim(P)[2]
  if (q <= 2L) return(.small_inverses(P)$A)
  if (all(is.finite(P))) return(.Call("R_korvelinUnitInverses", .as_double(P), FALSE, PACKAGE = "korvelin")$A)
  for (i in seq_len(dim(P)[1])) P[i, , ] <- solve(matrix(P[i, , ], q, q))
  P
}

# One chain's start: the cheap fit jittered from the chain's own random
# stream (so that each chain starts elsewhere and R-hat sees whether they
# meet), as the fits and error variance of the sampler's arguments and the
# run option `start` of the mixture. Coefficients move by a standard error,
# units' effects by their conditional standard deviation, the effects' mean
# by its spread over the units, variances by a factor around 1.
.start_chain <- function(point, args, options, groups = 0L) {
  q <- args$effectDim
  n <- args$nUnits
  wiggle <- function(v) v * exp(stats::rnorm(length(v), 0, 0.2))
  fixed <- point$fixed + stats::rnorm(length(point$fixed)) * point$fixedSe
  pen <- point$penalized + stats::rnorm(length(point$penalized)) * point$penalizedSe
  errorVar <- wiggle(point$errorVar)
  effectVar <- wiggle(point$effectVar)
  centre <- point$mean + stats::rnorm(q) * sqrt(point$effectVar / n)
  noise <- matrix(stats::rnorm(n * q), n, q) * t(matrix(point$devSd, q, n))
  b <- point$dev + noise
  b <- if (point$centred) sweep(b, 2, colMeans(b)) else sweep(b, 2, centre, "+")
  location <- colMeans(b)
  # A design of no columns keeps its fit of zeros, not a copy of it.
  if (ncol(args$fixedDesign)) args$fixedFit <- drop(args$fixedDesign %*% fixed)
  if (ncol(args$penalizedDesign)) args$penalizedFit <- drop(args$penalizedDesign %*% pen)
  args$effectFit <- .unit_fit(args$effectDesign, b, point$group)
  args$errorVar <- errorVar
  options$start <- list(location = location, effectVar = effectVar,
                        baseMean = location, baseVar = wiggle(point$effectVar))
  if (groups > 1L) {
    split <- .start_split(b, point, groups, args$nComponents)
    options$startLabels <- split$labels
    options$startComponents <- split[c("locations", "weights")]
    options$start$effectVar <- wiggle(split$effectVar)
  }
  list(args = args, options = options)
}

# The most groups init = "clusters" starts in (0: one component). Centred
# effects are left in one: there the effects' mean is the fixed design's.
.start_groups <- function(init, args) {
  if (init != "clusters" || args$effectDim == 0L || args$nPenalized > 0L) return(0L)
  as.integer(min(args$nComponents, 8L, args$nUnits - 1L))
}

# The units' start effects b (n x q) split by k-means, each column in units
# of its sd, into 1 to `most` groups, the number that minimises BIC of
# normal groups with one diagonal covariance. Labels by decreasing size,
# each group's mean as its component's location, the rest of the K at the
# mean of all; weights by size (the empty components share one unit's);
# per dimension the variance of the units' own fits within the groups less
# their sampling variance, floored as the one-group start's spread.
.start_split <- function(b, point, most, K) {
  n <- nrow(b)
  q <- ncol(b)
  sds <- apply(b, 2, stats::sd)
  sds[!is.finite(sds) | sds <= 0] <- 1
  x <- sweep(b, 2, sds, "/")
  best <- list(bic = Inf)
  for (k in seq_len(most)) {
    fit <- if (k == 1L) list(cluster = rep.int(1L, n)) else
      tryCatch(suppressWarnings(stats::kmeans(x, k, iter.max = 50L, nstart = 10L)), error = function(e) NULL)
    if (is.null(fit)) break
    sizes <- tabulate(fit$cluster, k)
    within <- vapply(seq_len(q), function(l) {
      sum((x[, l] - (rowsum(x[, l], fit$cluster, reorder = TRUE) / sizes)[fit$cluster])^2) / n
    }, 0)
    loglik <- -0.5 * n * sum(log(pmax(within, 1e-12))) + sum(sizes * log(sizes / n))
    bic <- -2 * loglik + (k * q + k - 1 + q) * log(n)
    if (bic < best$bic) best <- list(bic = bic, cluster = fit$cluster, k = k)
  }
  k <- best$k
  # k-means' spheres cut groups of unequal spreads by the wrong borders: a
  # few rounds of the normal groups' own assignment, each unit to the group
  # of the highest density, move the units near a border.
  cluster <- best$cluster
  for (round in seq_len(if (k > 1L) 10L else 0L)) {
    sizes <- tabulate(cluster, k)
    if (any(sizes == 0L)) break
    means <- rowsum(x, cluster, reorder = TRUE) / sizes
    within <- pmax(colSums((x - means[cluster, , drop = FALSE])^2) / n, 1e-12)
    score <- vapply(seq_len(k), function(j) {
      log(sizes[j] / n) - 0.5 * colSums((t(x) - means[j, ])^2 / within)
    }, numeric(n))
    moved <- max.col(score, ties.method = "first")
    if (identical(moved, cluster)) break
    cluster <- moved
  }
  if (any(tabulate(cluster, k) == 0L)) cluster <- best$cluster
  best$cluster <- cluster
  sizes <- tabulate(best$cluster, k)
  relabel <- integer(k)
  relabel[order(sizes, decreasing = TRUE)] <- seq_len(k)
  labels <- relabel[best$cluster]
  sizes <- tabulate(labels, k)
  means <- rowsum(b, labels, reorder = TRUE) / sizes
  locations <- matrix(colMeans(b), q, K)
  locations[, seq_len(k)] <- t(means)
  weights <- c(sizes, rep(0, K - k)) + 1 / K
  ok <- point$ownOk
  effectVar <- vapply(seq_len(q), function(l) {
    own <- point$own[ok, l]
    g <- labels[ok]
    m <- numeric(k)
    sums <- rowsum(own, g, reorder = TRUE)
    at <- as.integer(rownames(sums))
    m[at] <- sums / tabulate(g, k)[at]
    v <- if (length(own) > k) sum((own - m[g])^2) / (length(own) - k) else NA_real_
    if (!is.finite(v) || v <= 0) return(point$effectVar[l])
    max(v - point$noise[l], v / 20)
  }, 0)
  list(labels = as.integer(labels), locations = as.double(locations),
       weights = weights / sum(weights), effectVar = effectVar, k = k)
}
