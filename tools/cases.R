# Small valid argument lists for the sampler, shared by the tools' scripts.

argNames <- get(".dpm_arg_names", asNamespace("korvelin"))

# A small model; sizes of 0 give a unit without observations.
dpmModel <- function(sizes = c(3, 4, 2, 3), q = 1L, pF = 1L, pP = 0L, K = 3L,
                     nKeep = 4L, burnin = 1L, alphaMode = 2L, seed = 1L, ...) {
  set.seed(seed)
  n <- length(sizes)
  N <- as.integer(sum(trunc(sizes)))
  X <- matrix(rnorm(N * pF), N, pF)
  if (pF > 0) X[, 1] <- 1
  Z <- matrix(runif(N * pP), N, pP)
  E <- matrix(rnorm(N * q), N, q)
  if (q > 0) E[, 1] <- 1
  Kp <- if (pP >= 3) crossprod(diff(diag(pP), differences = 2)) + diag(0.1, pP) else diag(1, pP)
  a <- list(
    nUnits = n, nObs = N, nComponents = K, nFixed = pF, effectDim = q,
    unitSizes = as.double(sizes), response = rnorm(N, 1), fixedFit = numeric(N),
    centringFit = numeric(N), penalizedFit = numeric(N), effectFit = numeric(N),
    fixedDesign = X, penalizedDesign = Z, effectDesign = E, nPenalized = pP,
    penaltyMatrix = Kp, burnin = burnin, nKeep = nKeep, thin = 1L,
    printEvery = 1000000L, errorShape = 2, errorRate = 1, fixedVarShape = 2,
    fixedVarRate = 1, fixedMeanPriorMean = 0, fixedMeanPriorVar = 10,
    penaltyRankDeficiency = 0L, penalizedVarShape = 2, penalizedVarRate = 1,
    effectVarShape = 2, effectVarRate = 1, baseVarShape = 2, baseVarRate = 1,
    baseMeanPriorMean = 0, baseMeanPriorVar = 10, alpha = 1,
    alphaMode = alphaMode, alphaShape = 2, alphaRate = 2,
    alphaGrid = c(0.5, 1, 2), alphaGridProb = c(1, 2, 1), errorVar = 1)
  extra <- list(...)
  a[names(extra)] <- extra
  for (nm in c("nUnits", "nObs", "nComponents", "nFixed", "effectDim",
               "nPenalized", "burnin", "nKeep", "thin", "printEvery",
               "penaltyRankDeficiency", "alphaMode"))
    if (is.numeric(a[[nm]])) storage.mode(a[[nm]]) <- "integer"
  a[argNames]
}

# Calls an entry point with a list made by dpmModel; symbols and calls among
# the arguments are passed as they are, not evaluated.
dpmFit <- function(a, entry = "R_DPMmodel") {
  do.call(.Call, c(list(entry), unname(a), list(PACKAGE = "korvelin")), quote = TRUE)
}
