# The same model in JAGS, as a peer for effective samples per second.
#
# Sourced by run.R (jags_peer), or run alone: Rscript bench/jags.R [iterations]
# fits the S1 data set. The penalized block uses the mixed-model form of the
# spline: with penaltyMatrix = U diag(d) U', the coefficients are
# U0 a + U1 diag(d1)^-1/2 u, where U0 spans the penalty's null space and U1 the
# rest; u ~ N(0, penalizedVar I) is then exactly the rank-deficient prior, and
# the null-space coefficients a, flat in korvelin, get N(0, 1e6).

jags_model_text <- "
model {
  for (j in 1:N) {
    mu[j] <- inprod(X[j, ], beta) + inprod(BX[j, ], a) + inprod(BZ[j, ], u) +
             inprod(Z[j, ], b[unit[j], ])
    y[j] ~ dnorm(mu[j], tau)
  }
  tau ~ dgamma(errorShape, errorRate)
  errorVar <- 1 / tau

  for (k in 1:nFixed) {
    beta[k] ~ dnorm(fixedMean[k], fixedPrec[k])
    fixedPrec[k] ~ dgamma(fixedVarShape, fixedVarRate)
    fixedMean[k] ~ dnorm(fixedMeanPriorMean, 1 / fixedMeanPriorVar)
  }

  for (k in 1:nNull) { a[k] ~ dnorm(0, 1.0E-6) }
  for (k in 1:nRanked) { u[k] ~ dnorm(0, penalizedPrec) }
  penalizedPrec ~ dgamma(penalizedVarShape, penalizedVarRate)

  for (i in 1:n) {
    for (d in 1:q) { b[i, d] ~ dnorm(loc[label[i], d], effectPrec[d]) }
    label[i] ~ dcat(w[1:K])
  }
  for (d in 1:q) {
    effectPrec[d] ~ dgamma(effectVarShape, effectVarRate)
    baseMean[d] ~ dnorm(baseMeanPriorMean, 1 / baseMeanPriorVar)
    basePrec[d] ~ dgamma(baseVarShape, baseVarRate)
    for (k in 1:K) { loc[k, d] ~ dnorm(baseMean[d], basePrec[d]) }
  }

  for (k in 1:(K - 1)) { V[k] ~ dbeta(1, alpha) }
  w[1] <- V[1]
  rest[1] <- 1 - V[1]
  for (k in 2:(K - 1)) {
    w[k] <- V[k] * rest[k - 1]
    rest[k] <- rest[k - 1] * (1 - V[k])
  }
  w[K] <- rest[K - 1]
  alpha ~ dgamma(alphaShape, alphaRate)
}
"

# JAGS data from the sampler's argument list.
jags_data <- function(sc) {
  a <- sc$args
  e <- eigen(a$penaltyMatrix, symmetric = TRUE)
  rank <- a$nPenalized - a$penaltyRankDeficiency
  U1 <- e$vectors[, seq_len(rank), drop = FALSE]
  U0 <- e$vectors[, rank + seq_len(a$penaltyRankDeficiency), drop = FALSE]
  c(list(
    N = length(a$response), n = a$nUnits, q = a$effectDim, K = a$nComponents,
    nFixed = a$nFixed, nNull = ncol(U0), nRanked = rank,
    y = a$response, X = a$fixedDesign,
    BX = a$penalizedDesign %*% U0,
    BZ = a$penalizedDesign %*% sweep(U1, 2, sqrt(e$values[seq_len(rank)]), "/"),
    Z = a$effectDesign, unit = sc$unit),
    a[names(bench_priors)])
}

# Starting values as korvelin's: every unit in component 1, variances 1.
jags_inits <- function(sc, seed) {
  a <- sc$args
  list(tau = 1, beta = rep(0, a$nFixed), fixedPrec = rep(1, a$nFixed),
       fixedMean = rep(0, a$nFixed), penalizedPrec = 1,
       label = rep(1L, a$nUnits), effectPrec = rep(1, a$effectDim),
       baseMean = rep(0, a$effectDim), basePrec = rep(1, a$effectDim),
       alpha = a$alpha,
       .RNG.name = "base::Mersenne-Twister", .RNG.seed = seed)
}

# Fit with JAGS: `burnin` iterations unmonitored, then `nKeep` monitored.
# Returns seconds of the monitored part and the bulk ESS of the quantities
# that run.R reports for korvelin.
jags_peer <- function(sc, burnin, nKeep, seed = 1L, quiet = TRUE) {
  suppressPackageStartupMessages(library(rjags))
  dat <- jags_data(sc)
  tCompile <- elapsed(m <- jags.model(textConnection(jags_model_text), data = dat,
                                      inits = jags_inits(sc, seed), n.chains = 1,
                                      n.adapt = 0, quiet = quiet))
  tBurn <- elapsed(if (burnin > 0) update(m, burnin, progress.bar = "none"))
  tKeep <- elapsed(s <- coda.samples(m, c("errorVar", "beta", "alpha", "label"),
                                     n.iter = nKeep, progress.bar = "none"))
  x <- as.matrix(s[[1]])
  labels <- x[, grep("^label\\[", colnames(x)), drop = FALSE]
  occupied <- apply(labels, 1, function(l) length(unique(l)))
  betaCols <- grep("^beta\\[", colnames(x))
  fixed <- vapply(betaCols, function(j) ess(x[, j]), 0)
  list(compile = tCompile, burnin = tBurn, seconds = tKeep,
       msPerIter = 1000 * tKeep / nKeep, nKeep = nKeep,
       ess = c(errorVar = ess(x[, "errorVar"]), betaFixedMin = min(fixed),
               alpha = ess(x[, "alpha"]), nOccupied = ess(occupied),
               betaOtherMin = {
                 k <- centred_fixed(sc$args$nFixed, sc$args$nPenalized, sc$args$effectDim)
                 if (k > 0) min(fixed[-seq_len(k)]) else NA_real_
               }),
       means = c(errorVar = mean(x[, "errorVar"]), betaFixedMin = mean(x[, betaCols[which.min(fixed)]]),
                 alpha = mean(x[, "alpha"]), nOccupied = mean(occupied), betaOtherMin = NA),
       samplers = tryCatch(table(names(list.samplers(m))), error = function(e) NULL))
}

if (sys.nframe() == 0L) {
  here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
    if (length(f)) dirname(normalizePath(f[1])) else "bench"
  })
  library(korvelin)
  source(file.path(here, "scenarios.R"))
  it <- commandArgs(TRUE)
  nIter <- if (length(it)) as.integer(it[1]) else 500L
  sc <- simulate_scenario(1000, 10, 2, 5, 20, 20, seed = 101)
  r <- jags_peer(sc, burnin = nIter %/% 5, nKeep = nIter - nIter %/% 5, quiet = FALSE)
  cat(sprintf("JAGS on S1: %.1f ms per iteration; compile %.1f s\n", r$msPerIter, r$compile))
  print(r$ess)
  print(r$ess / r$seconds)
  print(r$samplers)
}
