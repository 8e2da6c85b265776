# The compiled sampler against the plain-R reference, draw for draw: under one
# seed both consume R's random stream identically, so labels must agree exactly
# and every continuous draw up to the rounding of different linear algebra.

drawTolerance <- 1e-9

labelColumns <- function(a) {
  W <- refResultWidth(a)
  if (a$effectDim > 0) c(W - a$nUnits - 1, W - a$nUnits + seq_len(a$nUnits)) else integer(0)
}

expectSameDraws <- function(a, entry = "R_DPMmodel", base = "units", seed = 1,
                            info = "", options = NULL) {
  set.seed(seed)
  pkg <- callDPM(a, entry, options)
  pkgStream <- .Random.seed
  set.seed(seed)
  ref <- refDPM(a, base)
  refStream <- .Random.seed
  expect_true(is.matrix(pkg) && is.double(pkg), info = info)
  expect_identical(names(attributes(pkg)), "dim", info = info)
  expect_identical(dim(pkg), dim(ref), info = info)
  # Both must leave the generator where the last draw left it.
  # (identical() rather than expect_identical(): diffs of seed words overflow.)
  expect_true(identical(pkgStream, refStream),
              label = paste("same random-number state afterwards,", info))
  if (!identical(dim(pkg), dim(ref))) return(invisible(ref))
  lab <- labelColumns(a)
  expect_identical(pkg[, lab, drop = FALSE], ref[, lab, drop = FALSE], info = info)
  cont <- setdiff(seq_len(ncol(ref)), lab)
  scale <- pmax(abs(ref[, cont, drop = FALSE]), 1)
  worst <- max(c(0, abs(pkg[, cont] - ref[, cont]) / scale))
  expect_true(all(is.finite(ref)), info = info)
  expect_lt(worst, drawTolerance, label = paste("largest scaled difference,", info))
  invisible(ref)
}

occupied <- function(a, draws) draws[, refResultWidth(a) - a$nUnits - 1]

test_that("regression blocks without unit effects match the reference", {
  cases <- list(
    list(name = "error variance only", nFixed = 0L, nPenalized = 0L),
    list(name = "fixed alone", nFixed = 3L, nPenalized = 0L),
    list(name = "penalized alone", nFixed = 0L, nPenalized = 6L),
    list(name = "fixed and penalized", nFixed = 2L, nPenalized = 5L),
    list(name = "non-zero offsets", nFixed = 2L, nPenalized = 4L, fits = "random")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    a <- makeCase(nUnits = 5L, unitSizes = rep(6, 5), effectDim = 0L,
                  nFixed = cs$nFixed, nPenalized = cs$nPenalized,
                  fits = if (is.null(cs$fits)) "zero" else cs$fits,
                  nKeep = 40L, seed = i)
    expectSameDraws(a, seed = 100 + i, info = cs$name)
  }
})

test_that("penalty variants match the reference", {
  cases <- list(
    list(name = "rank deficiency equal to p", p = 5L, rankDef = 5L, K = NULL),
    list(name = "zero penalty matrix", p = 4L, rankDef = 4L, K = matrix(0, 4, 4)),
    list(name = "single penalized coefficient", p = 1L, rankDef = 0L, K = matrix(2, 1, 1)),
    list(name = "ridge penalty with unit effects", p = 3L, rankDef = 0L, K = diag(3), q = 1L)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    a <- makeCase(nUnits = 6L, unitSizes = rep(5, 6),
                  effectDim = if (is.null(cs$q)) 0L else cs$q, nFixed = 1L,
                  nPenalized = cs$p, penaltyMatrix = cs$K,
                  penaltyRankDeficiency = cs$rankDef, nKeep = 40L, seed = 10 + i)
    expectSameDraws(a, seed = 200 + i, info = cs$name)
  }
})

test_that("unit effects and the mixture match the reference", {
  twoClusters <- rbind(c(-6, -3, 2), c(6, 3, -2))
  cases <- list(
    list(name = "effects alone, q 1", nFixed = 0L, nPenalized = 0L),
    list(name = "all blocks, q 1, centring on", nFixed = 2L, nPenalized = 5L),
    list(name = "q 3, centring off", q = 3L, nPenalized = 0L, nFixed = 1L),
    list(name = "q 3, centring on", q = 3L, nPenalized = 4L, nFixed = 1L),
    # Beyond the unrolled sizes: the general factorisation and draw.
    list(name = "q 4, centring on", q = 4L, nPenalized = 4L, nFixed = 1L),
    list(name = "sizes 0 and 3.7", unitSizes = c(4, 0, 3.7, 5, 2.2, 6, 0.5, 3)),
    # The unrolled small systems, with units whose precision is D^-1 alone
    # or D^-1 plus a rank-one term.
    list(name = "q 2, sizes 0 and 1", q = 2L, unitSizes = c(4, 0, 1, 5, 1, 6, 0, 3)),
    list(name = "q 3, sizes 0 and 1, centring on", q = 3L, nPenalized = 4L,
         unitSizes = c(1, 0, 6, 1, 5, 0, 4, 3)),
    list(name = "non-zero centring fit, centring off", nPenalized = 0L,
         centringFit = "random"),
    list(name = "non-zero centring fit, centring on", nPenalized = 4L,
         centringFit = "random"),
    list(name = "random starting fits", nFixed = 2L, nPenalized = 4L, fits = "random"),
    list(name = "K = 1", K = 1L, alphaMode = 2L),
    list(name = "K > n", nUnits = 4L, K = 9L, alphaMode = 2L),
    list(name = "alpha fixed", alphaMode = 1L),
    list(name = "alpha gamma", alphaMode = 2L, K = 6L),
    list(name = "alpha grid", alphaMode = 3L, K = 6L),
    list(name = "alpha mode 0 keeps alpha", alphaMode = 0L, alpha = 0.7),
    list(name = "burn-in with thinning", burnin = 13L, thin = 3L, nKeep = 20L),
    list(name = "two well-separated clusters", nUnits = 30L, q = 2L, K = 5L,
         alphaMode = 2L, clusters = twoClusters, burnin = 20L, nKeep = 150L,
         multiCluster = TRUE),
    list(name = "two clusters, q 3, grid alpha", nUnits = 20L, q = 3L, K = 4L,
         alphaMode = 3L, clusters = twoClusters, nKeep = 80L, multiCluster = TRUE)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    get <- function(nm, default) if (is.null(cs[[nm]])) default else cs[[nm]]
    n <- get("nUnits", 8L)
    a <- makeCase(nUnits = n, unitSizes = get("unitSizes", rep(c(4, 6, 5), length.out = n)),
                  effectDim = get("q", 1L), nFixed = get("nFixed", 1L),
                  nPenalized = get("nPenalized", 0L), nComponents = get("K", 3L),
                  alphaMode = get("alphaMode", 1L), burnin = get("burnin", 0L),
                  thin = get("thin", 1L), nKeep = get("nKeep", 40L),
                  fits = get("fits", "zero"), clusterCentres = cs$clusters,
                  alpha = get("alpha", 1), seed = 20 + i)
    if (identical(cs$centringFit, "random")) {
      a$centringFit <- seq(-1, 1, length.out = a$nObs)
    }
    ref <- expectSameDraws(a, seed = 300 + i, info = cs$name)
    if (isTRUE(cs$multiCluster)) {
      expect_gt(max(occupied(a, ref)), 1, label = paste("occupied components,", cs$name))
    }
    if (a$alphaMode %in% c(0L, 1L)) {
      expect_true(all(ref[, refResultWidth(a) - n] == a$alpha), info = cs$name)
    }
  }
})

test_that("the component-based base distribution matches the reference", {
  cases <- list(
    list(name = "q 1, K 1", q = 1L, K = 1L),
    list(name = "q 1, K 5", q = 1L, K = 5L, alphaMode = 2L),
    list(name = "q 2, K 1", q = 2L, K = 1L, nPenalized = 4L),
    list(name = "q 2, K 5 with empty components", q = 2L, K = 5L, nUnits = 3L,
         alphaMode = 3L, needsEmpty = TRUE),
    list(name = "q 2, K 5, two clusters", q = 2L, K = 5L, nUnits = 24L,
         clusters = rbind(c(-6, 2), c(6, -2)), nKeep = 100L, nPenalized = 3L)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    get <- function(nm, default) if (is.null(cs[[nm]])) default else cs[[nm]]
    n <- get("nUnits", 8L)
    a <- makeCase(nUnits = n, effectDim = cs$q, nComponents = cs$K,
                  nFixed = 1L, nPenalized = get("nPenalized", 0L),
                  alphaMode = get("alphaMode", 1L), nKeep = get("nKeep", 40L),
                  burnin = 5L, thin = 2L, clusterCentres = cs$clusters,
                  seed = 40 + i)
    ref <- expectSameDraws(a, "R_DPMmodelComponents", "components",
                           seed = 400 + i, info = cs$name)
    if (isTRUE(cs$needsEmpty)) {
      expect_true(all(occupied(a, ref) < cs$K), info = cs$name)
    }
  }
  # The two hyperpriors differ once there is more than one unit per component.
  a <- makeCase(nUnits = 8L, effectDim = 1L, nComponents = 3L, nKeep = 5L)
  set.seed(9)
  units <- callDPM(a, "R_DPMmodel")
  set.seed(9)
  components <- callDPM(a, "R_DPMmodelComponents")
  expect_false(isTRUE(all.equal(units, components)))
})

test_that("a stick fraction that rounds to 1 keeps an accurate complement", {
  # With a small concentration and empty later components, Beta(1 + n, alpha)
  # returns exactly 1 in double precision often enough to hit under seed 9;
  # 1 - f is then 0, the gamma rate of alpha infinite and alpha stuck at 0.
  a <- makeCase(nUnits = 2L, unitSizes = c(3, 3), effectDim = 1L, nFixed = 0L,
                nComponents = 2L, alphaMode = 2L, alpha = 0.05, nKeep = 1L)
  set.seed(9)
  literal <- refRunChain(a, complements = "literal")
  expect_identical(literal$stickFractions[1], 1)
  expect_identical(literal$alpha, 0)
  set.seed(9)
  accurate <- refRunChain(a)
  expect_gt(accurate$stickComplements[1], 0)
  expect_gt(accurate$alpha, 0)
  expectSameDraws(a, seed = 9, info = "stick fraction of exactly 1")
  # Where no fraction rounds to 1 the literal subtraction gives the same chain.
  b <- makeCase(nUnits = 8L, effectDim = 1L, nComponents = 4L, alphaMode = 2L,
                nKeep = 30L, seed = 3L)
  set.seed(4); pkg <- callDPM(b)
  set.seed(4); lit <- refDPM(b, complements = "literal")
  expect_equal(pkg, lit, tolerance = 1e-9)
})

test_that("sparse designs give the reference's draws", {
  # A cubic B-spline basis has four non-zeros per row and factor dummies one:
  # both take the products through their non-zeros.
  a <- makeCase(nUnits = 6L, unitSizes = rep(8, 6), effectDim = 1L, nFixed = 6L,
                nPenalized = 20L, nComponents = 3L, alphaMode = 2L, nKeep = 25L,
                seed = 11L)
  set.seed(12)
  x <- runif(a$nObs)
  a$penalizedDesign <- unclass(splines::bs(x, df = 20))[, ]
  a$fixedDesign <- 1 * outer(sample(6, a$nObs, replace = TRUE), 1:6, "==")
  a$response <- a$response + sin(6 * x)
  expect_lt(mean(a$penalizedDesign != 0), 0.25)
  expect_lt(mean(a$fixedDesign != 0), 0.25)
  for (entry in c("R_DPMmodel", "R_DPMmodelComponents")) {
    expectSameDraws(a, entry, if (entry == "R_DPMmodel") "units" else "components",
                    seed = 13, info = paste("sparse designs,", entry))
  }
})

test_that("non-zero prior means, alone or one per coefficient, match the reference", {
  # Tight priors far from 0: a prior mean weighed by the wrong variance moves
  # every draw of beta_mean and base_mean at once.
  scalar <- list(fixedMeanPriorMean = 2.5, fixedMeanPriorVar = 0.4,
                 baseMeanPriorMean = -1.5, baseMeanPriorVar = 0.3)
  perCoefficient <- list(fixedMeanPriorMeans = c(2, -3), fixedMeanPriorVars = c(0.5, 4),
                         fixedVarRates = c(1, 0.2), effectVarRates = c(0.5, 2),
                         baseVarRates = c(3, 0.4), baseMeanPriorMeans = c(-1.5, 0.8),
                         baseMeanPriorVars = c(0.3, 5))
  asScalar <- c(fixedMeanPriorMeans = "fixedMeanPriorMean", fixedMeanPriorVars = "fixedMeanPriorVar",
                fixedVarRates = "fixedVarRate", effectVarRates = "effectVarRate",
                baseVarRates = "baseVarRate", baseMeanPriorMeans = "baseMeanPriorMean",
                baseMeanPriorVars = "baseMeanPriorVar")
  cases <- list(
    list(name = "fixed alone", q = 0L, base = "units", priors = scalar),
    list(name = "q 1, units", q = 1L, base = "units", priors = scalar),
    list(name = "q 2, components", q = 2L, base = "components", priors = scalar),
    list(name = "q 2, per coefficient, units", q = 2L, base = "units", priors = perCoefficient),
    list(name = "q 2, per coefficient, components", q = 2L, base = "components",
         priors = perCoefficient))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    a <- makeCase(nUnits = 7L, effectDim = cs$q, nFixed = 2L, nComponents = 3L, alphaMode = 2L,
                  nKeep = 30L, seed = 60 + i)
    vectors <- !is.null(names(cs$priors)) && all(names(cs$priors) %in% names(asScalar))
    if (vectors) {
      ref <- a
      for (nm in names(cs$priors)) ref[[asScalar[[nm]]]] <- cs$priors[[nm]]
      set.seed(500 + i)
      pkg <- do.call(.Call, c(list("R_korvelinRun"), unname(a),
                              list(c(list(base = cs$base), cs$priors)), list(PACKAGE = "korvelin")))
      set.seed(500 + i)
      want <- refDPM(ref, cs$base)
      expect_equal(pkg, want, tolerance = 1e-9, info = cs$name)
      # The vectors are used: the scalars alone give other draws.
      set.seed(500 + i)
      expect_false(isTRUE(all.equal(callDPM(a, if (cs$base == "units") "R_DPMmodel"
                                               else "R_DPMmodelComponents"), want)), info = cs$name)
    } else {
      a[names(cs$priors)] <- cs$priors
      expectSameDraws(a, if (cs$base == "units") "R_DPMmodel" else "R_DPMmodelComponents",
                      cs$base, seed = 500 + i, info = cs$name)
      # The prior means pull the draws their way, against the same chain
      # with means of 0: the case cannot pass by ignoring them.
      set.seed(500 + i)
      d <- refDPM(a, cs$base)
      zero <- a
      zero$fixedMeanPriorMean <- 0
      zero$baseMeanPriorMean <- 0
      set.seed(500 + i)
      d0 <- refDPM(zero, cs$base)
      expect_gt(mean(d[, 4:5]) - mean(d0[, 4:5]), 0.5, label = paste("fixed prior means,", cs$name))
      if (cs$q > 0) {
        bm <- 7 + 2 * cs$q * a$nUnits + cs$q + seq_len(cs$q)
        expect_lt(mean(d[, bm]) - mean(d0[, bm]), -0.2, label = paste("base mean,", cs$name))
      }
    }
  }
})

test_that("every number of threads gives the reference's draws, bit for bit the same", {
  # Large enough that every parallel loop runs on all its threads: 71,400
  # rows, 4,200 units. The second case's penalized design is sparse (one
  # bin indicator per row), which takes the sparse products.
  n <- 4200L
  dense <- makeCase(nUnits = n, unitSizes = rep(17, n), effectDim = 2L, nFixed = 3L,
                    nPenalized = 6L, nComponents = 8L, alphaMode = 2L, nKeep = 2L,
                    seed = 71)
  sparse <- dense
  bin <- pmin(floor(seq(0, 1, length.out = dense$nObs) * 6), 5)
  sparse$penalizedDesign <- outer(bin, 0:5, "==") * (1 + bin / 10)
  # With normalInversion the unit effects' normals come from their uniforms
  # and quantiles, computed apart: the same normals as norm_rand().
  settings <- expand.grid(threads = c(1L, 2L, 4L), normalInversion = c(FALSE, TRUE))
  for (cs in list(list(name = "dense designs", a = dense), list(name = "sparse penalized design", a = sparse))) {
    runs <- lapply(seq_len(nrow(settings)), function(i) {
      set.seed(77)
      callDPM(cs$a, options = list(base = "components", threads = settings$threads[i],
                                   normalInversion = settings$normalInversion[i]))
    })
    for (i in seq_along(runs)[-1])
      expect_identical(runs[[i]], runs[[1]], info = paste(cs$name, settings$threads[i], "threads,",
                                                         "normalInversion", settings$normalInversion[i]))
    ref <- expectSameDraws(cs$a, base = "components", seed = 77, info = cs$name,
                           options = list(base = "components", threads = 4L,
                                          normalInversion = TRUE))
    expect_gt(max(occupied(cs$a, ref)), 1, label = paste("occupied components,", cs$name))
  }
  # The labels drawn with the effects integrated out (which need uncentred
  # effects, so no spline): their uniforms come first in unit order, the
  # rest on any number of threads.
  plain <- makeCase(nUnits = n, unitSizes = rep(17, n), effectDim = 2L, nFixed = 3L,
                    nPenalized = 0L, nComponents = 8L, alphaMode = 2L, nKeep = 2L,
                    seed = 72)
  integrated <- lapply(c(1L, 2L, 4L), function(t) {
    set.seed(78)
    callDPM(plain, options = list(base = "components", integratedLabels = TRUE, threads = t))
  })
  expect_identical(integrated[[2]], integrated[[1]])
  expect_identical(integrated[[3]], integrated[[1]])
  set.seed(78)
  expect_false(identical(integrated[[1]], callDPM(plain, options = list(base = "components"))))
})

test_that("past the first iterations every number of threads carries the blocks' changes alike", {
  # The first iterations form the residual afresh after every block; later
  # the blocks' and the units' changes are carried through cross products,
  # in the unit effects' pipeline or in passes over all units, depending on
  # the threads and the normal kind. A pass in every iteration forms them
  # afresh: the same draws up to rounding.
  n <- 4200L
  a <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = 2L, nFixed = 3L,
                nPenalized = 6L, nComponents = 8L, alphaMode = 2L, burnin = 24L,
                nKeep = 2L, seed = 73)
  run <- function(threads, inversion, every = 16L) {
    set.seed(80)
    callDPM(a, options = list(base = "components", threads = threads,
                              normalInversion = inversion, residualEvery = every))
  }
  on.exit(toolkit("narrowLanes", 0L))
  for (inversion in c(TRUE, FALSE)) {
    one <- run(1L, inversion)
    for (t in c(2L, 4L))
      expect_identical(run(t, inversion), one, info = paste(t, "threads, inversion", inversion))
    # The loops compiled for four lanes against their two-lane code.
    toolkit("narrowLanes", 1L)
    narrow <- run(2L, inversion)
    toolkit("narrowLanes", 0L)
    expect_identical(narrow, one, info = paste("two lanes, inversion", inversion))
    fresh <- run(1L, inversion, every = 1L)
    expect_lt(max(abs(one - fresh) / pmax(abs(fresh), 1)), 1e-9,
              label = paste("largest scaled difference from a pass in every iteration, inversion", inversion))
  }
  # The labels drawn with the effects integrated out, which read the units'
  # projections before the effects' step (whether they read them after the
  # fixed block's change is left to the joint-distribution test).
  plain <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = 2L, nFixed = 3L,
                    nPenalized = 0L, nComponents = 8L, alphaMode = 2L, burnin = 24L,
                    nKeep = 2L, seed = 74)
  integrated <- function(threads, every) {
    set.seed(81)
    callDPM(plain, options = list(base = "components", integratedLabels = TRUE,
                                  threads = threads, residualEvery = every))
  }
  one <- integrated(1L, 16L)
  expect_identical(integrated(4L, 16L), one)
  fresh <- integrated(1L, 1L)
  expect_lt(max(abs(one - fresh) / pmax(abs(fresh), 1)), 1e-9,
            label = "integrated labels: largest scaled difference from a pass in every iteration")
})

test_that("the fixed coefficients drawn with the effects integrated out are the closed form's draw", {
  # From a chain's state, one iteration: under the normal the fixed step
  # draws first, its p normals coordinate p first, so its draw is mean +
  # U^-1 z for the marginal precision U'U and mean of beta with every unit's
  # b_i ~ N(mu_i, D) integrated out, formed here from the state. Neither
  # depends on the state's coefficients or effects, which the step starts
  # from. Cases: one effect, and two with a strongly correlated full D.
  for (q in 1:2) {
    model <- jointModel(q, 2, 2, effectPrior = "half-t", covariance = q == 2)
    set.seed(40 + q)
    a <- jointArguments(model, jointPriorDraws(model, 1), 0, 20, 1)
    prior <- c(jointPriorOptions(model), list(integratedFixed = TRUE))
    st <- attr(korvelin:::.dpm_run(a, "components", c(prior, list(returnState = TRUE))), "state")
    n <- a$nUnits
    D <- if (q == 2) matrix(c(0.6, 0.45, 0.45, 0.5), 2) else matrix(st$effectVar, 1)
    st$effectVar <- diag(D)
    if (q == 2) {
      st$effectCov <- as.vector(D)
      st$effectCovInv <- as.vector(solve(D))
    }
    one <- function(state, seed) {
      set.seed(seed)
      out <- korvelin:::.dpm_run(replace(a, "nKeep", list(1L)), "components",
                                 c(prior, list(startState = state, lastIteration = state$iteration + 1L)))
      out[1, 1 + seq_len(a$nFixed)]
    }
    X <- a$fixedDesign
    Z <- a$effectDesign
    s2 <- 1 / st$errorPrecision
    unit <- rep(seq_len(n), a$unitSizes)
    loc <- matrix(st$locations, q, byrow = TRUE)
    Dinv <- solve(D)
    prec <- diag(1 / st$fixedVar, 2) + crossprod(X) / s2
    lin <- st$fixedMean / st$fixedVar + crossprod(X, a$response) / s2
    for (i in seq_len(n)) {
      rows <- unit == i
      Zi <- Z[rows, , drop = FALSE]
      Pi <- Dinv + crossprod(Zi) / s2
      ZX <- crossprod(Zi, X[rows, , drop = FALSE]) / s2
      prec <- prec - t(ZX) %*% solve(Pi, ZX)
      lin <- lin - t(ZX) %*% solve(Pi, Dinv %*% loc[, st$labels[i]] + crossprod(Zi, a$response[rows]) / s2)
    }
    U <- chol(prec)
    moved <- st
    moved$betaFixed <- st$betaFixed + c(1.5, -2)
    moved$unitEffects <- st$unitEffects + 3
    for (seed in 1:3) {
      set.seed(seed)
      z <- rev(rnorm(a$nFixed))
      expected <- drop(solve(prec, lin)) + backsolve(U, z)
      expect_equal(one(st, seed), expected, tolerance = 1e-10, info = paste("q", q, "seed", seed))
      expect_equal(one(moved, seed), expected, tolerance = 1e-10,
                   info = paste("q", q, "seed", seed, "another state's coefficients and effects"))
    }
  }
})

test_that("the fixed coefficients drawn with the effects integrated out give the same draws on any number of threads", {
  # 4,200 units of 3 rows: the units' sums run in 13 chunks on every
  # thread. The draw reads the units' projections after the mixture and the
  # other blocks have carried their changes to them, and after it the
  # effects' step carries its own change; a pass in every iteration forms
  # them afresh instead, the same draws up to rounding. Under the logit the
  # cross products are the weighted ones of each iteration.
  n <- 4200L
  a <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = 2L, nFixed = 3L,
                nPenalized = 0L, nComponents = 8L, alphaMode = 2L, burnin = 24L,
                nKeep = 2L, seed = 75)
  links <- list(normal = list(), logit = list(logit = as.integer(a$response > 0)))
  # The shift along column 1 against the effects' first dimension leaves a
  # change of the fixed coefficients for the next iteration's draw to carry.
  shift <- list(shiftColumns = 1L, shiftLoadings = matrix(rep(c(1, 0), each = n), 2 * n, 1))
  for (link in names(links)) {
    run <- function(threads, every = 16L, on = TRUE) {
      set.seed(82)
      callDPM(a, options = c(list(base = "components", integratedFixed = on, threads = threads,
                                  residualEvery = every, translateComponents = TRUE,
                                  integratedLabels = TRUE), shift, links[[link]]))
    }
    one <- run(1L)
    for (t in c(2L, 4L)) expect_identical(run(t), one, info = paste(link, t, "threads"))
    fresh <- run(1L, every = 1L)
    expect_lt(max(abs(one - fresh) / pmax(abs(fresh), 1)), 1e-9,
              label = paste(link, "largest scaled difference from a pass in every iteration"))
    expect_false(identical(run(1L, on = FALSE), one), info = link)
  }
  # Without unit effects there is nothing to integrate out: the plain draws.
  none <- makeCase(nUnits = 6L, effectDim = 0L, nFixed = 2L, nKeep = 5L, seed = 76)
  for (on in c(FALSE, TRUE)) {
    set.seed(83)
    got <- callDPM(none, options = list(base = "units", integratedFixed = on))
    set.seed(83)
    expect_identical(got, callDPM(none), info = paste("integratedFixed", on))
  }
})

test_that("under another normal kind the interface's threaded run keeps R's own normals", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind(normal.kind = "Box-Muller")
  a <- makeCase(nUnits = 3000L, unitSizes = rep(3, 3000), effectDim = 2L, nFixed = 2L,
                nComponents = 4L, alphaMode = 2L, nKeep = 2L, seed = 72)
  set.seed(78)
  plain <- callDPM(a, "R_DPMmodelComponents")
  set.seed(78)
  threaded <- korvelin:::.dpm_run(a, "components", list(threads = 4L))
  expect_identical(threaded, plain)
  expect_identical(RNGkind()[2], "Box-Muller")
  # Large enough for the unit effects' pipeline, where thread 0 draws each
  # unit whole while the others solve, and with a spline, whose centring
  # reads every unit's draw.
  n <- 4200L
  big <- makeCase(nUnits = n, unitSizes = rep(17, n), effectDim = 2L, nFixed = 3L,
                  nPenalized = 6L, nComponents = 8L, alphaMode = 2L, nKeep = 2L, seed = 71)
  set.seed(79)
  plain <- callDPM(big, "R_DPMmodelComponents")
  for (t in c(2L, 4L)) {
    set.seed(79)
    expect_identical(callDPM(big, options = list(base = "components", threads = t)), plain,
                     info = paste(t, "threads"))
  }
})

test_that("the unit effects' pipeline keeps the stream at a failing unit and around a unit drawn on the spot", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  # No fixed or penalized block: the unit effects draw first in the stream.
  n <- 4200L
  a <- makeCase(nUnits = n, unitSizes = rep(17, n), effectDim = 2L, nFixed = 0L,
                nPenalized = 0L, nComponents = 8L, alphaMode = 2L, nKeep = 2L, seed = 71)
  unitRows <- function(k) 17L * k + 1:17
  run <- function(a, threads, inversion) {
    set.seed(77)
    out <- tryCatch(callDPM(a, options = list(base = "components", threads = threads,
                                              normalInversion = inversion)),
                    error = conditionMessage)
    list(out = out, seed = .Random.seed)
  }
  for (kind in c("Inversion", "Box-Muller")) {
    RNGkind(normal.kind = kind)
    settings <- expand.grid(threads = c(1L, 2L, 4L),
                            inversion = if (kind == "Inversion") c(FALSE, TRUE) else FALSE)
    # An infinite design value makes unit k's precision fail: the error, and
    # the stream stopped right after the k units before it, two normals
    # each (Inversion: two uniforms a normal; Box-Muller: two a pair). The
    # units: the first, inside a piece, the first of a piece, the last.
    for (k in c(0L, 3000L, 3072L, n - 1L)) {
      bad <- a
      bad$effectDesign[unitRows(k)[1], 1] <- Inf
      set.seed(77)
      invisible(runif(if (kind == "Inversion") 4 * k else 2 * k))
      want <- .Random.seed
      for (i in seq_len(nrow(settings))) {
        r <- run(bad, settings$threads[i], settings$inversion[i])
        info <- paste(kind, "unit", k, settings$threads[i], "threads, inversion", settings$inversion[i])
        expect_identical(r$out, "the posterior precision of a unit's effects is not positive definite at iteration 1",
                         info = info)
        expect_identical(r$seed, want, info = info)
      }
    }
    # A unit whose response is NaN has a NaN mean: its draw takes no
    # normal, which only the draw itself finds out, so the unit is drawn on
    # the spot in stream order and every unit after it keeps its normals.
    # One iteration: the NaN reaches the error variance, whose precision then
    # fails in the next.
    odd <- a
    odd$nKeep <- 1L
    odd$response[unitRows(3000L)] <- NaN
    runs <- lapply(seq_len(nrow(settings)), function(i) run(odd, settings$threads[i], settings$inversion[i]))
    expect_true(is.matrix(runs[[1]]$out), info = kind)
    expect_true(any(is.nan(runs[[1]]$out[1, ])), info = kind)
    expect_false(all(is.nan(runs[[1]]$out[1, ])), info = kind)
    for (i in seq_along(runs)[-1])
      expect_identical(runs[[i]], runs[[1]],
                       info = paste(kind, settings$threads[i], "threads, inversion", settings$inversion[i]))
  }
})

test_that("a response near 1e6 and large design values keep the reference's draws", {
  # The blocks hand their changes on through cross products; a chain that
  # settles from zero onto a response of 1e6 with residual sd 1 shrinks the
  # residual by twelve orders of magnitude, which changes carried as sums
  # would lose to cancellation.
  vague <- list(fixedVarRate = 1e12, fixedMeanPriorVar = 1e12)
  cases <- list(
    list(name = "response near 1e6, settling from zero", shift = 1e6, scale = 1,
         q = 1L, pP = 0L, priors = list()),
    list(name = "response near 1e6, q 2, vague priors", shift = 1e6, scale = 1,
         q = 2L, pP = 0L, priors = vague),
    list(name = "response near 1e6, design values near 1e3", shift = 1e6, scale = 1e3,
         q = 2L, pP = 0L, priors = list()),
    list(name = "all blocks, centring, design values near 1e3", shift = 1e4, scale = 1e3,
         q = 2L, pP = 4L, priors = list()))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    a <- do.call(makeCase, c(list(nUnits = 8L, unitSizes = rep(6, 8), effectDim = cs$q,
                                  nFixed = if (cs$q == 1L) 2L else 3L, nPenalized = cs$pP,
                                  errorSd = 1, nKeep = 60L, seed = 40 + i,
                                  clusterCentres = matrix(c(-3, 3), 2, cs$q)),
                             cs$priors))
    a$response <- a$response + cs$shift
    a$fixedDesign[, -1] <- a$fixedDesign[, -1] * cs$scale
    if (cs$q > 1) a$effectDesign[, -1] <- a$effectDesign[, -1] * cs$scale
    ref <- expectSameDraws(a, seed = 1, info = cs$name)
    if (cs$pP == 0L) {
      expect_lt(median(ref[-(1:20), 1]), 10, label = paste("settled error variance,", cs$name))
    }
  }
})

test_that("every loop forced onto the threads keeps the draws of one thread", {
  # The loops below a parallel region's cost run on one thread; the hook runs
  # them on all, so that small cases reach every parallel path: the label
  # counts, the ranged scan's sort by range over several pieces and its
  # labels written back, the unit effects' pipeline, the split-merge scans,
  # the members' sums and the effects' squared deviations by dimension, and
  # a kept draw's effects written by the ranged scan's threads in pieces
  # (with one thread recordDraw writes them).
  # Settings: the default sampler's moves with the ranged scan and the
  # parallel scans, with three ranges and R's own normals, with three
  # dimensions, so that one of two threads sums two of them, with every
  # second draw kept, so that the scan's threads write only in some sweeps,
  # and with a full covariance, whose basis moves the effects after they
  # could be written.
  n <- 9000L
  makeBase <- function(q, centres, thin = 1L)
    makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = q, nFixed = 2L,
             nComponents = 8L, alphaMode = 2L, burnin = 3L, nKeep = 3L, thin = thin,
             seed = 91, clusterCentres = centres)
  base <- makeBase(2L, matrix(c(-2, 0, 2, 0.5, -0.5, 0), 3, 2))
  moves <- list(base = "components", alphaGivenLabels = TRUE, labelSwaps = TRUE,
                splitMerge = TRUE, collapsedLabels = TRUE, normalInversion = TRUE)
  settings <- list(
    list(name = "default moves, ranged", ranged = 1L, options = moves, case = base),
    list(name = "default moves, three ranges, no inversion", ranged = 3L,
         options = modifyList(moves, list(normalInversion = FALSE)), case = base),
    list(name = "default moves, ranged, three dimensions", ranged = 1L, options = moves,
         case = makeBase(3L, matrix(c(-2, 0, 2, 0.5, -0.5, 0, 1, 0, -1), 3, 3))),
    list(name = "default moves, ranged, every second draw kept", ranged = 1L,
         options = moves, case = makeBase(2L, matrix(c(-2, 0, 2, 0.5, -0.5, 0), 3, 2), 2L)),
    list(name = "default moves, ranged, full covariance", ranged = 1L,
         options = modifyList(moves, list(effectPrior = "half-t", effectSdScales = c(1, 1),
                                           effectSdDf = 3, effectCovariance = TRUE)),
         case = base))
  toolkit("parallelScans", 1L)
  on.exit(toolkit("parallelScans", 0L))
  on.exit(toolkit("rangedScan", 0L), add = TRUE)
  on.exit(toolkit("parallelLoops", 0L), add = TRUE)
  for (st in settings) {
    toolkit("rangedScan", st$ranged)
    run <- function(threads) {
      set.seed(5)
      callDPM(st$case, options = c(st$options, list(threads = threads)))
    }
    toolkit("parallelLoops", 0L)
    plain <- run(1L)
    toolkit("parallelLoops", 1L)
    forced <- lapply(c(2L, 4L, 3L), run)
    for (i in seq_along(forced))
      expect_identical(forced[[i]], plain, info = paste(st$name, "run", i))
    # The labels moved between the kept draws: the scan ran.
    labels <- plain[, ncol(plain) - n + seq_len(n)]
    expect_gt(mean(labels[1, ] != labels[3, ]), 0.01, label = st$name)
  }
})

test_that("the translations and scales give the same draws on any number of threads and carry their changes as a pass forms them", {
  # Each sums by component or dimension in unit order on the threads, and
  # carries every unit's change there, the terms of the sum of squares
  # added after in unit order; the hook runs every such loop on the threads
  # at this size. A pass in every iteration forms the projections and the
  # sum of squares afresh: the same draws up to rounding. Cases: two
  # dimensions, and three under a full covariance (half-t prior), where the
  # scale also moves D. 9,000 units: the units' changes in three pieces.
  n <- 9000L
  cases <- list(
    list(name = "two dimensions", q = 2L, extra = list(),
         centres = matrix(c(-2, 0, 2, 0.5, -0.5, 0), 3, 2)),
    list(name = "three dimensions, full covariance", q = 3L,
         extra = list(effectPrior = "half-t", effectSdScales = c(1, 1, 1), effectSdDf = 3,
                      effectCovariance = TRUE),
         centres = matrix(c(-2, 0, 2, 0.5, -0.5, 0, 1, 0, -1), 3, 3)))
  on.exit(toolkit("parallelLoops", 0L))
  for (cs in cases) {
    a <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = cs$q, nFixed = 2L,
                  nComponents = 8L, alphaMode = 2L, burnin = 20L, nKeep = 4L, seed = 93,
                  clusterCentres = cs$centres)
    run <- function(threads, every = 16L, moves = TRUE) {
      set.seed(84)
      callDPM(a, options = c(list(base = "components", threads = threads, normalInversion = TRUE,
                                  residualEvery = every, translateComponents = moves,
                                  scaleEffects = moves), cs$extra))
    }
    toolkit("parallelLoops", 0L)
    one <- run(1L)
    fresh <- run(1L, every = 1L)
    toolkit("parallelLoops", 1L)
    for (t in c(2L, 4L, 3L))
      expect_identical(run(t), one, info = paste(cs$name, t, "threads"))
    expect_lt(max(abs(one - fresh) / pmax(abs(fresh), 1)), 1e-9,
              label = paste(cs$name, "largest scaled difference from a pass in every iteration"))
    expect_false(identical(run(4L, moves = FALSE), one), info = cs$name)
  }
})

test_that("the ranged scan's table of predictive terms gives the terms formed afresh", {
  # 6,000 units in 4 components: counts past 1,024, so that the default
  # table's slots are shared by counts 1,024 apart, and 4 slots, where every
  # move lands on a slot another count held; 600 units in 40 components,
  # where the small counts' terms with one member fewer differ most. Either
  # way the draws are those of the terms formed afresh for every move, as
  # the plain scan forms them.
  cases <- list(list(n = 6000L, K = 4L, largest = 1024), list(n = 600L, K = 40L, largest = 0))
  moves <- list(base = "components", alphaGivenLabels = TRUE, collapsedLabels = TRUE)
  toolkit("rangedScan", 1L)
  on.exit(toolkit("rangedScan", 0L))
  on.exit(toolkit("countSlots", 1024L), add = TRUE)
  for (cs in cases) {
    n <- cs$n
    a <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = 2L, nFixed = 2L,
                  nComponents = cs$K, alphaMode = 2L, burnin = 2L, nKeep = 3L, seed = 17,
                  clusterCentres = matrix(c(-2, 0, 2, 0.5, -0.5, 0), 3, 2))
    run <- function() {
      set.seed(23)
      callDPM(a, options = c(moves, list(threads = 2L)))
    }
    toolkit("countSlots", 0L)
    fresh <- run()
    for (slots in c(1024L, 4L)) {
      toolkit("countSlots", slots)
      expect_identical(run(), fresh, info = paste(n, "units,", slots, "slots"))
    }
    labels <- fresh[, ncol(fresh) - n + seq_len(n)]
    expect_gt(mean(labels[1, ] != labels[3, ]), 0.01, label = paste(n, "units"))
    expect_gt(max(tabulate(labels[3, ])), cs$largest, label = paste(n, "units"))
  }
})

test_that("the collapsed labels drawn within ranges give the same draws on any number of threads", {
  # 12,000 units, eight components in ranges of four or fewer: enough work for the
  # ranges to run in parallel. The scan takes its uniforms in unit order on
  # R's thread while the ranges run.
  n <- 12000L
  a <- makeCase(nUnits = n, unitSizes = rep(3, n), effectDim = 2L, nFixed = 2L,
                nComponents = 8L, alphaMode = 2L, burnin = 3L, nKeep = 3L, seed = 73,
                clusterCentres = matrix(c(-2, 0, 2, 0.5, -0.5, 0), 3, 2))
  moves <- list(base = "components", alphaGivenLabels = TRUE, labelSwaps = TRUE,
                splitMerge = TRUE, collapsedLabels = TRUE, normalInversion = TRUE)
  run <- function(threads) {
    set.seed(81)
    callDPM(a, options = c(moves, list(threads = threads)))
  }
  whole <- run(4L)
  toolkit("rangedScan", 1L)
  on.exit(toolkit("rangedScan", 0L))
  ranged <- lapply(c(1L, 2L, 4L, 3L), run)
  for (i in 2:4) expect_identical(ranged[[i]], ranged[[1]], info = paste("run", i))
  # The hook reached the scan, and its labels moved.
  expect_false(identical(ranged[[1]], whole))
  labels <- ranged[[1]][, ncol(whole) - n + seq_len(n)]
  expect_gt(mean(labels[1, ] != labels[3, ]), 0.01)
  # With the split-merge proposals' scans in parallel too (whether a
  # proposal is accepted then reads sums over the threads' pieces).
  toolkit("parallelScans", 1L)
  on.exit(toolkit("parallelScans", 0L), add = TRUE)
  both <- lapply(c(1L, 2L, 4L, 3L), run)
  for (i in 2:4) expect_identical(both[[i]], both[[1]], info = paste("parallel scans, run", i))
})
