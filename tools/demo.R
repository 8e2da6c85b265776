# The demo fit: the full model on simulated data with two clusters of units.
library(korvelin)
set.seed(20261222)
n <- 60; ni <- 8; N <- n * ni
unit <- rep(seq_len(n), each = ni)
x <- runif(N)
time <- rep(seq(0, 1, length.out = ni), n)
group <- ifelse(seq_len(n) <= n / 2, -2, 2)            # two clusters of intercepts
b <- cbind(group + rnorm(n, sd = 0.3), rnorm(n, sd = 0.2))
X <- cbind(1, x)
Z <- cbind(1, time)
B <- splines::bs(time, df = 10, intercept = FALSE)[, ]
Pen <- crossprod(diff(diag(10), differences = 2))
y <- drop(X %*% c(1, 0.5)) + rowSums(Z * b[unit, ]) + sin(2 * pi * time) + rnorm(N, sd = 0.5)
zeros <- rep(0, N)
t0 <- proc.time()[["elapsed"]]
iter <- 3000
draws <- korvelin_call(
  nUnits = n, nObs = N, nComponents = 10, nFixed = 2, effectDim = 2,
  unitSizes = rep(ni, n), response = y, fixedFit = zeros, centringFit = zeros,
  penalizedFit = zeros, effectFit = zeros, fixedDesign = X, penalizedDesign = B,
  effectDesign = Z, nPenalized = 10, penaltyMatrix = Pen, burnin = 1000,
  nKeep = 1000, thin = 2, printEvery = 1000, errorShape = 1, errorRate = 1,
  fixedVarShape = 1, fixedVarRate = 1, fixedMeanPriorMean = 0,
  fixedMeanPriorVar = 100, penaltyRankDeficiency = 2, penalizedVarShape = 1,
  penalizedVarRate = 0.001, effectVarShape = 1, effectVarRate = 0.1,
  baseVarShape = 1, baseVarRate = 1, baseMeanPriorMean = 0,
  baseMeanPriorVar = 100, alpha = 1, alphaMode = 2, alphaShape = 2,
  alphaRate = 2, alphaGrid = 1, alphaGridProb = 1, errorVar = 1)
elapsed <- proc.time()[["elapsed"]] - t0
W <- ncol(draws)
occupied <- draws[, W - n - 1]
cat(sprintf("\n%d units, %d observations, %d iterations in %.2f s (%.3f ms per iteration)\n",
            n, N, iter, elapsed, 1000 * elapsed / iter))
cat("\nPosterior means\n")
est <- c(sigma2 = mean(draws[, 1]), "beta[x]" = mean(draws[, 3]),
         "effectVar[1]" = mean(draws[, 1 + 6 + 11 + 2 * 2 * n + 1]),
         alpha = mean(draws[, W - n]))
print(round(est, 3))
cat("\nNumber of occupied components\n")
print(round(table(occupied) / length(occupied), 3))
