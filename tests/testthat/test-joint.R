# Joint-distribution tests: sweeps alternating with fresh responses must keep the prior when the base distribution is drawn from the component locations, and must not when it is drawn from the units' means.

# Closed-form prior moments of the quantities, to check the prior simulator
# before it is used as the yardstick for the sampler.
jointExactMoments <- function(model) {
  igMean <- function(a, b) b / (a - 1)
  igSecond <- function(a, b) b^2 / ((a - 1) * (a - 2))
  q <- model$effectDim
  alpha <- switch(as.character(model$alphaMode),
    "2" = c(model$alphaShape / model$alphaRate,
            model$alphaShape * (model$alphaShape + 1) / model$alphaRate^2),
    "3" = {
      w <- model$alphaGridProb / sum(model$alphaGridProb)
      c(sum(w * model$alphaGrid), sum(w * model$alphaGrid^2))
    },
    c(model$alphaFixed, model$alphaFixed^2))
  fm <- model$fixedMeanPriorMean
  fv <- model$fixedMeanPriorVar
  bm <- model$baseMeanPriorMean
  bv <- model$baseMeanPriorVar
  ev <- igMean(model$effectVarShape, model$effectVarRate)
  gv <- igMean(model$baseVarShape, model$baseVarRate)
  first <- c(
    errorVar = igMean(model$errorShape, model$errorRate),
    betaFixed1 = fm, fixedMean1 = fm,
    fixedVar1 = igMean(model$fixedVarShape, model$fixedVarRate),
    setNames(rep(ev, q), paste0("effectVar", seq_len(q))),
    setNames(rep(bm, q), paste0("baseMean", seq_len(q))),
    setNames(rep(gv, q), paste0("baseVar", seq_len(q))),
    alpha = alpha[1],
    setNames(rep(bm, q), paste0("unit1Effect", seq_len(q))))
  second <- c(
    errorVar = igSecond(model$errorShape, model$errorRate),
    betaFixed1 = fm^2 + fv + igMean(model$fixedVarShape, model$fixedVarRate),
    fixedMean1 = fm^2 + fv,
    fixedVar1 = igSecond(model$fixedVarShape, model$fixedVarRate),
    setNames(rep(igSecond(model$effectVarShape, model$effectVarRate), q),
             paste0("effectVar", seq_len(q))),
    setNames(rep(bm^2 + bv, q), paste0("baseMean", seq_len(q))),
    setNames(rep(igSecond(model$baseVarShape, model$baseVarRate), q),
             paste0("baseVar", seq_len(q))),
    alpha = alpha[2],
    # A unit's effect adds three independent spreads around the prior mean.
    setNames(rep(bm^2 + bv + gv + ev, q), paste0("unit1Effect", seq_len(q))))
  list(first = first, second = second)
}

test_that("the prior simulator has the model's prior moments", {
  skipUnderSanitizer()
  for (cfg in list(c(1, 2, 2), c(2, 1, 3), c(1, 1, 1))) {
    model <- jointModel(cfg[1], cfg[2], cfg[3])
    set.seed(8101 + sum(cfg))
    M <- 2e5
    draws <- jointPriorDraws(model, M)
    x <- jointPriorMatrix(model, draws)
    exact <- jointExactMoments(model)
    for (nm in names(exact$first)) {
      for (power in 1:2) {
        g <- x[, nm]^power
        target <- if (power == 1) exact$first[[nm]] else exact$second[[nm]]
        se <- sd(g) / sqrt(M)
        if (se == 0) {
          expect_equal(mean(g), target, label = paste(nm, power))
        } else {
          expect_lt(abs(mean(g) - target) / se, 4,
                    label = sprintf("%s, %s^%d", jointLabel(model), nm, power))
        }
      }
    }
    # Given the weights, n labels leave component k empty with probability
    # (1 - w_k)^n: this checks the labels against the weights they came from.
    expected <- rowSums(1 - (1 - draws$weights)^model$nUnits)
    d <- draws$nOccupied - expected
    expect_lt(abs(mean(d)) / (sd(d) / sqrt(M)), 4, label = jointLabel(model))
    expect_true(all(abs(rowSums(draws$weights) - 1) < 1e-12))
    expect_true(all(draws$labels >= 1 & draws$labels <= model$nComponents))
  }
})

test_that("the chain's columns are picked where the sampler writes them", {
  model <- jointModel(effectDim = 2, nFixed = 2, alphaMode = 1)
  set.seed(8201)
  args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 50,
                         nKeep = 300, thin = 1)
  raw <- jointCall(args, "components")
  x <- jointChainMatrix(model, raw)
  n <- model$nUnits
  q <- model$effectDim
  labels <- raw[, ncol(raw) - n + seq_len(n)]
  distinct <- apply(labels, 1, function(l) length(unique(l)))
  expect_equal(x[, "nOccupied"], distinct)
  expect_true(all(x[, "alpha"] == model$alphaFixed))
  for (nm in c("errorVar", "fixedVar1", "effectVar1", "effectVar2",
               "baseVar1", "baseVar2")) {
    expect_true(all(x[, nm] > 0), label = nm)
  }
  # Units sharing a label share their means, and the means sit right after
  # the effects: this pins the effect block that unit 1's effect comes from.
  effectsStart <- 2 + 3 * model$nFixed
  unitMeans <- raw[, effectsStart + q * n - 1 + seq_len(q * n)]
  same <- which(labels[, 1] == labels[, 2])
  expect_gt(length(same), 0)
  expect_equal(unitMeans[same, 1], unitMeans[same, 2])
  expect_equal(unitMeans[same, n + 1], unitMeans[same, n + 2])
  expect_false(isTRUE(all.equal(x[, "unit1Effect1"], unitMeans[, 1])))
  expect_equal(unname(x[, "unit1Effect2"]), raw[, effectsStart + n])
})

test_that("the component form of the sampler keeps the prior", {
  skipUnderSanitizer()
  cases <- list(c(1, 2, 2), c(2, 1, 2), c(1, 1, 1), c(1, 2, 3))
  for (i in seq_along(cases)) {
    cfg <- cases[[i]]
    model <- jointModel(cfg[1], cfg[2], cfg[3])
    set.seed(7300 + i)
    z <- jointTest(model, "components", sweeps = 60000, chains = 4,
                   burnin = 2000, M = 2e5)
    expected <- 2 * length(jointQuantities(model)) -
      if (model$alphaMode == 1) 2 else 0
    expect_equal(nrow(z), expected, label = jointLabel(model))
    expect_false(anyNA(z$z), label = jointLabel(model))
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4,
              label = sprintf("%s, worst %s", jointLabel(model), worst$quantity))
  }
})

test_that("drawing the base distribution from the units' means is caught", {
  skipUnderSanitizer()
  cases <- list(c(1, 2, 2), c(2, 1, 3))
  for (i in seq_along(cases)) {
    cfg <- cases[[i]]
    model <- jointModel(cfg[1], cfg[2], cfg[3])
    set.seed(7400 + i)
    z <- jointTest(model, "units", sweeps = 30000, chains = 4,
                   burnin = 2000, M = 2e5)
    expect_gt(max(abs(z$z)), 4, label = jointLabel(model))
    # The fault sits in the mixture's base distribution, so the occupied
    # components must be among what gives it away.
    expect_gt(abs(z$z[z$quantity == "nOccupied"]), 4, label = jointLabel(model))
  }
})

test_that("a shape off by one count in another conditional is caught", {
  skipUnderSanitizer()
  model <- jointModel(effectDim = 1, nFixed = 2, alphaMode = 2)
  # The effect variances' shape as if n + 1 units were counted, and alpha's
  # as if all K fractions were: the faults an off-by-one in a count makes.
  faults <- list(effectVar1 = list(effectVarShape = model$effectVarShape + 0.5),
                 alpha = list(alphaShape = model$alphaShape + 1))
  for (i in seq_along(faults)) {
    wrong <- utils::modifyList(model, faults[[i]])
    set.seed(7500 + i)
    z <- jointTest(model, "components", sweeps = 20000, chains = 4,
                   burnin = 2000, M = 2e5, chainModel = wrong)
    target <- names(faults)[i]
    expect_gt(abs(z$z[z$quantity == target]), 4, label = target)
  }
})

# The fixed intercept of the joint model shares its direction with the unit
# intercepts: column 1 equals Z_i e_1 on every unit's rows.
interceptShift <- function(model, loading = 1) {
  g <- matrix(0, model$effectDim * model$nUnits, 1)
  g[seq_len(model$nUnits), 1] <- loading
  list(shiftColumns = 1L, shiftLoadings = g)
}

test_that("the moves of the interface's runs keep the prior", {
  skipUnderSanitizer()
  # Each case: the model's q, p and alpha mode, and which moves are on.
  cases <- list(
    list(cfg = c(1, 2, 2), shift = TRUE, translate = FALSE, scale = FALSE),
    list(cfg = c(2, 1, 3), shift = FALSE, translate = TRUE, scale = FALSE),
    list(cfg = c(2, 1, 2), shift = FALSE, translate = FALSE, scale = TRUE),
    list(cfg = c(2, 2, 1), shift = TRUE, translate = TRUE, scale = TRUE),
    list(cfg = c(1, 2, 2), shift = TRUE, translate = TRUE, scale = TRUE),
    list(cfg = c(2, 2, 2), shift = TRUE, translate = FALSE, scale = FALSE, covariate = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3])
    loading <- 1
    if (isTRUE(cs$covariate)) {
      # A between-unit covariate in place of the intercept, of a different
      # value on every unit, so that the loadings' squares differ from them.
      loading <- seq(-1.5, 2, length.out = model$nUnits)
      model$fixedDesign[, 1] <- rep(loading, each = model$unitSize)
    }
    options <- c(list(translateComponents = cs$translate, scaleEffects = cs$scale),
                 if (cs$shift) interceptShift(model, loading))
    set.seed(7600 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, options = options)
    label <- sprintf("%s, shift %s, translate %s, scale %s", jointLabel(model),
                     cs$shift, cs$translate, cs$scale)
    expectPriorKept(z, label)
  }
})

# The joint model with its first fixed column a between-unit value plus a
# small part that no unit's effects can take up (the units' own trend on an
# intercept, its square on a slope), as age^2 against random slopes on age:
# the shift along it moves the fit by t times that part, and the mixture
# with the average loading. The options are the interface's own.
nearSpanModel <- function(effectDim, nFixed, alphaMode, part = 1, ...) {
  model <- jointModel(effectDim, nFixed, alphaMode, ...)
  n <- model$nUnits
  within <- rep(seq(-1, 1, length.out = model$unitSize), n)
  between <- rep(seq(-0.5, 3, length.out = n), each = model$unitSize)
  # On a slope, loadings on both effects that differ from unit to unit.
  x <- if (effectDim == 1) between + part * within else
    between + (2.5 - between) * within + part * (within^2 - mean(within^2))
  model$fixedDesign[, 1] <- x
  sh <- korvelin:::.between_unit_loadings(model$fixedDesign, model$effectDesign,
                                          rep(model$unitSize, n))
  list(model = model, shift = sh)
}

test_that("the shift along a column near the units' spans keeps the prior, alone and with the moves", {
  skipUnderSanitizer()
  # The default sampler's mixture moves, with uncorrelated and with
  # correlated effects.
  mixing <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "integratedLabels")
  mixingFull <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "collapsedLabels")
  # Each case: q, p, alpha mode, the effects' prior and covariance, and the
  # further moves. Loadings of 2 on the intercept, where the design has 1,
  # are a direction whose fit moves on every row alike.
  cases <- list(
    list(cfg = c(1, 2, 2)),
    list(cfg = c(2, 1, 3)),
    list(cfg = c(2, 2, 2), moves = mixing, translate = TRUE, scale = TRUE),
    list(cfg = c(2, 2, 1), prior = "half-t", cov = TRUE),
    list(cfg = c(2, 2, 2), prior = "half-t", cov = TRUE, moves = mixingFull,
         translate = TRUE, scale = TRUE),
    list(cfg = c(1, 2, 2), mismatch = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    prior <- if (is.null(cs$prior)) "inverse-gamma" else cs$prior
    if (isTRUE(cs$mismatch)) {
      model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3])
      shift <- interceptShift(model, 2)
    } else {
      near <- nearSpanModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = prior,
                            covariance = isTRUE(cs$cov))
      model <- near$model
      shift <- near$shift
      # Column 1 is found as near, not in, the span: its loadings leave a part.
      expect_true(1L %in% shift$shiftColumns)
      G <- matrix(shift$shiftLoadings[, match(1L, shift$shiftColumns)], model$nUnits)
      unit <- rep(seq_len(model$nUnits), each = model$unitSize)
      expect_gt(sum((model$fixedDesign[, 1] - rowSums(model$effectDesign * G[unit, ]))^2), 0.1)
    }
    options <- c(shift, list(translateComponents = isTRUE(cs$translate),
                             scaleEffects = isTRUE(cs$scale)))
    set.seed(7700 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4, burnin = 2000,
                   M = 2e5, moves = cs$moves, options = options)
    label <- sprintf("%s, %s, moves %s%s", jointLabel(model), prior,
                     paste(c(cs$moves, names(options)), collapse = " "),
                     if (isTRUE(cs$mismatch)) ", loadings of 2" else "")
    expectPriorKept(z, label)
  }
})

test_that("each mixture move keeps the prior, in every alpha mode", {
  skipUnderSanitizer()
  # Unit 1's label is among the quantities: the label-switching moves change
  # only the components' order, which nothing else monitored depends on.
  moves <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "integratedLabels")
  cases <- list(c(1, 2, 2), c(1, 1, 1), c(2, 2, 3))
  for (mv in moves) {
    for (i in seq_along(cases)) {
      cfg <- cases[[i]]
      model <- jointModel(cfg[1], cfg[2], cfg[3])
      set.seed(7600 + 10 * match(mv, moves) + i)
      z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                     burnin = 2000, M = 2e5, moves = mv)
      expect_false(anyNA(z$z), label = paste(mv, jointLabel(model)))
      expect_true("unit1Label" %in% z$quantity)
      worst <- z[which.max(abs(z$z)), ]
      expect_lt(abs(worst$z), 4, label = sprintf("%s, %s, worst %s", mv,
                                                 jointLabel(model), worst$quantity))
    }
  }
})

test_that("the labels drawn with the locations and fractions integrated out keep the prior", {
  skipUnderSanitizer()
  # Eight components for six units: most draws leave an empty tail after the
  # last occupied component, which the draw sums in closed form.
  cases <- list(list(cfg = c(1, 2, 2), moves = "collapsedLabels"),
                list(cfg = c(2, 2, 3), moves = "collapsedLabels"),
                list(cfg = c(1, 1, 1), moves = c("alphaGivenLabels", "labelSwaps",
                                                 "splitMerge", "collapsedLabels")))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], nComponents = 8)
    set.seed(7650 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, moves = cs$moves)
    label <- paste(paste(cs$moves, collapse = "+"), jointLabel(model))
    expectPriorKept(z, label)
  }
})

test_that("the splits and merges around a proposed location keep the prior", {
  skipUnderSanitizer()
  # Alone beside the blocked sweep, with eight components (the split's empty
  # component drawn among many) and four; then with the default sampler's
  # moves, whose label draws and scans it follows; and under a full
  # covariance, where it runs in the basis that makes D diagonal.
  cases <- list(list(cfg = c(1, 2, 2), K = 8, moves = "satelliteMoves"),
                list(cfg = c(2, 1, 3), K = 4, moves = "satelliteMoves"),
                list(cfg = c(2, 2, 1), K = 8, moves = c("alphaGivenLabels", "labelSwaps", "splitMerge",
                                                        "collapsedLabels", "satelliteMoves")),
                list(cfg = c(2, 2, 2), K = 8, moves = "satelliteMoves", cov = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    cov <- isTRUE(cs$cov)
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], nComponents = cs$K,
                        effectPrior = if (cov) "half-t" else "inverse-gamma", covariance = cov)
    set.seed(7720 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, moves = cs$moves)
    label <- paste(paste(cs$moves, collapse = "+"), jointLabel(model), "K", cs$K,
                   if (cov) "full covariance")
    expectPriorKept(z, label)
  }
})

test_that("the labels drawn within ranges of components keep the prior", {
  skipUnderSanitizer()
  # The scan that large data take, here on six units: eight components in
  # ranges of two (the first of one or two), and three, whose last range
  # holds the last component alone or with the one before it.
  toolkit("rangedScan", 4L)
  on.exit(toolkit("rangedScan", 0L))
  cases <- list(list(cfg = c(1, 2, 2), K = 8, moves = "collapsedLabels"),
                list(cfg = c(2, 2, 3), K = 3, moves = "collapsedLabels"),
                list(cfg = c(1, 1, 1), K = 8, moves = c("alphaGivenLabels", "labelSwaps",
                                                        "splitMerge", "collapsedLabels")))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], nComponents = cs$K)
    set.seed(7670 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, moves = cs$moves)
    label <- paste("ranged", paste(cs$moves, collapse = "+"), jointLabel(model))
    expectPriorKept(z, label)
  }
})

test_that("split-merge proposals with their scans in parallel keep the prior", {
  skipUnderSanitizer()
  # The scans that large proposals take, here on every proposal of six or
  # eight units: each unit drawn given the scan before.
  toolkit("parallelScans", 1L)
  on.exit(toolkit("parallelScans", 0L))
  cases <- list(list(cfg = c(1, 2, 2), K = 8, moves = c("alphaGivenLabels", "splitMerge")),
                list(cfg = c(2, 1, 3), K = 4, moves = c("alphaGivenLabels", "labelSwaps",
                                                        "splitMerge", "collapsedLabels")))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], nComponents = cs$K)
    set.seed(7690 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, moves = cs$moves)
    label <- paste("parallel scans", paste(cs$moves, collapse = "+"), jointLabel(model))
    expectPriorKept(z, label)
  }
})

test_that("the moves handle one or two components and every alpha mode", {
  cases <- expand.grid(K = c(1, 2, 5, 600), mode = c(1, 2, 3, 4), integrated = c(FALSE, TRUE))
  for (r in seq_len(nrow(cases))) {
    moves <- list(base = "components", alphaGivenLabels = TRUE, labelSwaps = TRUE,
                  splitMerge = TRUE, collapsedLabels = TRUE,
                  integratedLabels = cases$integrated[r])
    K <- cases$K[r]
    mode <- cases$mode[r]
    model <- jointModel(effectDim = 2, nFixed = 1, alphaMode = mode, nComponents = K)
    # A grid value of prior probability zero must never be drawn.
    model$alphaGrid <- c(0.25, 0.8, 2, 4, 9)
    model$alphaGridProb <- c(2, 3, 4, 1, 0)
    set.seed(7700 + r)
    args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 20, nKeep = 300,
                           thin = 1)
    raw <- jointCall(args, moves)
    n <- model$nUnits
    labels <- raw[, ncol(raw) - n + seq_len(n)]
    x <- jointChainMatrix(model, raw)
    what <- sprintf("K=%d alphaMode=%d integrated %s", K, mode, cases$integrated[r])
    expect_true(all(labels %in% seq_len(K)), label = what)
    expect_equal(unname(x[, "nOccupied"]), apply(labels, 1, function(l) length(unique(l))),
                 label = what)
    alpha <- x[, "alpha"]
    if (mode %in% c(1, 4)) {
      expect_true(all(alpha == args$alpha), label = what)
    } else if (mode == 3) {
      expect_true(all(alpha %in% model$alphaGrid[1:4]), label = what)
      expect_gt(length(unique(alpha)), 1)
    } else {
      expect_true(all(is.finite(alpha) & alpha > 0), label = what)
      expect_gt(length(unique(alpha)), 100)
    }
  }
})

test_that("the labels drawn with the effects integrated out keep the prior with every move", {
  skipUnderSanitizer()
  # All moves of the default sampler together, the integrated labels among
  # them, on both effect dimensions.
  moves <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "integratedLabels")
  options <- list(translateComponents = TRUE, scaleEffects = TRUE)
  for (i in 1:2) {
    model <- jointModel(effectDim = i, nFixed = 2, alphaMode = 2)
    set.seed(7800 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4, burnin = 2000,
                   M = 2e5, moves = moves, options = c(options, interceptShift(model)))
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", jointLabel(model), worst$quantity))
  }
})

test_that("the half-t and inverse-Wishart prior draws have half-t marginal sds", {
  skipUnderSanitizer()
  # E[s^2] = A^2 nu / (nu - 2) and E[s^4] = 3 A^4 nu^2 / ((nu - 2)(nu - 4))
  # for s half-t(nu, A); the hierarchical inverse-Wishart keeps them.
  for (cov in c(FALSE, TRUE)) {
    model <- jointModel(effectDim = 2, effectPrior = "half-t", covariance = cov)
    set.seed(8201 + cov)
    M <- 2e5
    v <- jointEffectPrior(model, M)$var
    nu <- model$effectSdDf
    for (l in 1:2) {
      A <- model$effectSdScale[l]
      targets <- c(A^2 * nu / (nu - 2), 3 * A^4 * nu^2 / ((nu - 2) * (nu - 4)))
      for (power in 1:2) {
        g <- v[, l]^power
        expect_lt(abs(mean(g) - targets[power]) / (sd(g) / sqrt(M)), 4,
                  label = sprintf("covariance %s, dimension %d, power %d", cov, l, power))
      }
    }
  }
})

test_that("the half-t and full-covariance steps keep the prior, alone and with the moves", {
  skipUnderSanitizer()
  # Each case: q, p, alpha mode, a full covariance or not, and further moves.
  cases <- list(
    list(cfg = c(1, 2, 2), cov = FALSE, options = list()),
    list(cfg = c(2, 1, 3), cov = FALSE, options = list(scaleEffects = TRUE)),
    list(cfg = c(2, 2, 2), cov = TRUE, options = list()),
    list(cfg = c(2, 1, 1), cov = TRUE, options = list(scaleEffects = TRUE, translateComponents = TRUE)),
    list(cfg = c(2, 2, 3), cov = TRUE, options = list(alphaGivenLabels = TRUE, labelSwaps = TRUE),
         shift = TRUE),
    list(cfg = c(2, 2, 2), cov = TRUE, options = list(scaleEffects = TRUE, alphaGivenLabels = TRUE,
                                                      labelSwaps = TRUE, translateComponents = TRUE),
         shift = TRUE),
    list(cfg = c(2, 1, 3), cov = TRUE, options = list(collapsedLabels = TRUE)),
    list(cfg = c(2, 2, 2), cov = TRUE, options = list(integratedLabels = TRUE)),
    list(cfg = c(2, 2, 1), cov = TRUE, options = list(splitMerge = TRUE)),
    list(cfg = c(2, 2, 2), cov = TRUE, options = list(alphaGivenLabels = TRUE, labelSwaps = TRUE,
                                                      splitMerge = TRUE, collapsedLabels = TRUE,
                                                      scaleEffects = TRUE, translateComponents = TRUE),
         shift = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = "half-t",
                        covariance = cs$cov)
    options <- c(cs$options, if (isTRUE(cs$shift)) interceptShift(model))
    set.seed(8300 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, options = options)
    label <- sprintf("%s, covariance %s, %s", jointLabel(model), cs$cov,
                     paste(names(options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    if (jointHasCov(model)) expect_true("effectCov12" %in% z$quantity, label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
})

test_that("a wrong degree of freedom in the covariance's conditionals is caught", {
  skipUnderSanitizer()
  for (cov in c(FALSE, TRUE)) {
    model <- jointModel(effectDim = 2, nFixed = 1, alphaMode = 1,
                        effectPrior = "half-t", covariance = cov)
    wrong <- utils::modifyList(model, list(effectSdDf = model$effectSdDf + 4))
    set.seed(8400 + cov)
    z <- jointTest(model, "components", sweeps = 20000, chains = 4,
                   burnin = 2000, M = 2e5, chainModel = wrong)
    expect_gt(max(abs(z$z[grepl("^effectVar", z$quantity)])), 4, label = paste("covariance", cov))
  }
})

test_that("a further grouping factor's effects, covariance and translation keep the prior", {
  skipUnderSanitizer()
  # Each case: q, p, alpha mode, the mixture's prior and covariance, the
  # factor's dimension, prior and covariance, and further moves. The factor
  # crosses the units; its intercept translates against the mixture's
  # wherever the mixture has one.
  cases <- list(
    list(cfg = c(1, 2, 2), prior = "inverse-gamma", cov = FALSE, qf = 1, fprior = "inverse-gamma",
         fcov = FALSE, options = list()),
    list(cfg = c(1, 1, 3), prior = "half-t", cov = FALSE, qf = 1, fprior = "half-t",
         fcov = FALSE, options = list(alphaGivenLabels = TRUE, labelSwaps = TRUE)),
    list(cfg = c(2, 2, 1), prior = "half-t", cov = TRUE, qf = 2, fprior = "half-t",
         fcov = TRUE, options = list(scaleEffects = TRUE, translateComponents = TRUE)),
    list(cfg = c(2, 1, 2), prior = "inverse-gamma", cov = FALSE, qf = 2, fprior = "half-t",
         fcov = FALSE, options = list(splitMerge = TRUE, collapsedLabels = TRUE)),
    list(cfg = c(1, 2, 2), prior = "half-t", cov = FALSE, qf = 1, fprior = "half-t",
         fcov = FALSE, options = list(), nesting = "in-units"),
    list(cfg = c(2, 1, 3), prior = "half-t", cov = TRUE, qf = 1, fprior = "inverse-gamma",
         fcov = FALSE, options = list(scaleEffects = TRUE, translateComponents = TRUE),
         nesting = "in-units"),
    list(cfg = c(1, 1, 1), prior = "inverse-gamma", cov = FALSE, qf = 1, fprior = "half-t",
         fcov = FALSE, options = list(alphaGivenLabels = TRUE, labelSwaps = TRUE),
         nesting = "units-in"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = cs$prior,
                        covariance = cs$cov, factorDim = cs$qf, factorPrior = cs$fprior,
                        factorCovariance = cs$fcov,
                        factorNesting = if (is.null(cs$nesting)) "crossed" else cs$nesting)
    set.seed(8500 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4,
                   burnin = 2000, M = 2e5, options = cs$options)
    label <- sprintf("%s, factor of %d (%s, covariance %s), %s", jointLabel(model), cs$qf,
                     cs$fprior, cs$fcov, paste(names(cs$options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    expect_true(all(c("factorVar1", "level1Effect1") %in% z$quantity), label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
})

test_that("the further factors' effects drawn jointly with the mixture's level keep the prior", {
  skipUnderSanitizer()
  # The joint draw integrates the factor's effects out of the translation's
  # conditional: crossed and nested factors, of one and two columns, with
  # and without the other moves, every prior; and a factor nested in
  # another, translated against it.
  cases <- list(
    list(cfg = c(1, 2, 2), prior = "inverse-gamma", qf = 1, fprior = "inverse-gamma",
         fcov = FALSE, options = list()),
    list(cfg = c(2, 1, 3), prior = "half-t", qf = 2, fprior = "half-t", fcov = TRUE,
         options = list(scaleEffects = TRUE, translateComponents = TRUE)),
    list(cfg = c(1, 1, 1), prior = "half-t", qf = 2, fprior = "inverse-gamma", fcov = FALSE,
         options = list(splitMerge = TRUE, collapsedLabels = TRUE)),
    list(cfg = c(1, 2, 2), prior = "inverse-gamma", qf = 1, fprior = "half-t", fcov = FALSE,
         options = list(), nesting = "in-units"),
    list(cfg = c(1, 1, 3), prior = "half-t", qf = 1, fprior = "inverse-gamma", fcov = FALSE,
         options = list(alphaGivenLabels = TRUE, labelSwaps = TRUE), nesting = "units-in"),
    # A second factor holding the first's levels, its intercepts translated
    # against theirs.
    list(cfg = c(1, 2, 2), prior = "inverse-gamma", qf = 1, fprior = "inverse-gamma",
         fcov = FALSE, options = list(translateFactors = TRUE), parents = c(1, 1, 2)),
    list(cfg = c(2, 1, 3), prior = "half-t", qf = 2, fprior = "half-t", fcov = TRUE,
         options = list(translateFactors = TRUE, scaleEffects = TRUE), parents = c(1, 2, 2)),
    list(cfg = c(1, 1, 2), prior = "half-t", qf = 1, fprior = "half-t", fcov = FALSE,
         options = list(translateFactors = TRUE), nesting = "in-units",
         parents = rep(1:3, each = 4)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = cs$prior,
                        factorDim = cs$qf, factorPrior = cs$fprior, factorCovariance = cs$fcov,
                        factorNesting = if (is.null(cs$nesting)) "crossed" else cs$nesting,
                        factorParents = cs$parents)
    set.seed(8700 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4, burnin = 2000, M = 2e5,
                   options = c(cs$options, list(collapsedFactors = TRUE)))
    label <- sprintf("%s, factor of %d (%s), %s %s", jointLabel(model), cs$qf, cs$fprior,
                     if (is.null(cs$nesting)) "crossed" else cs$nesting,
                     paste(names(cs$options), collapse = " "))
    expect_false(anyNA(z$z), label = label)
    expect_true(all(c("baseMean1", "factorVar1", "level1Effect1",
                      if (!is.null(cs$parents)) "parentVar") %in% z$quantity), label = label)
    worst <- z[which.max(abs(z$z)), ]
    expect_lt(abs(worst$z), 4, label = sprintf("%s, worst %s", label, worst$quantity))
  }
})

test_that("a further factor's variance with a wrong shape is caught", {
  skipUnderSanitizer()
  model <- jointModel(effectDim = 1, nFixed = 2, alphaMode = 1, factorDim = 1)
  wrong <- utils::modifyList(model, list(factorVarShape = model$factorVarShape + 1))
  set.seed(8600)
  z <- jointTest(model, "components", sweeps = 20000, chains = 4,
                 burnin = 2000, M = 2e5, chainModel = wrong)
  expect_gt(abs(z$z[z$quantity == "factorVar1"]), 4)
})

test_that("the fixed coefficients drawn with the unit effects integrated out keep the prior, alone and with the moves", {
  skipUnderSanitizer()
  # The joint model's fixed intercept shares its direction with the unit
  # intercepts, the case the integrated draw is for. Each case: q, p, alpha
  # mode, the effects' prior and covariance, a further factor, and the other
  # moves: the interface's default sampler (the labels integrated as well,
  # or collapsed under a full covariance), the shift, translation and scale
  # moves, and threads.
  mixing <- list(alphaGivenLabels = TRUE, labelSwaps = TRUE, splitMerge = TRUE,
                 collapsedLabels = TRUE)
  cases <- list(
    list(cfg = c(1, 2, 2)),
    list(cfg = c(2, 2, 3)),
    list(cfg = c(1, 2, 1), options = list(integratedLabels = TRUE, alphaGivenLabels = TRUE,
                                           labelSwaps = TRUE, splitMerge = TRUE), shift = TRUE),
    list(cfg = c(2, 2, 2), prior = "half-t", cov = TRUE,
         options = c(mixing, list(translateComponents = TRUE, scaleEffects = TRUE)), shift = TRUE),
    list(cfg = c(1, 2, 2), factor = 1, options = c(mixing, list(threads = 2L))))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    prior <- if (is.null(cs$prior)) "inverse-gamma" else cs$prior
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = prior,
                        covariance = isTRUE(cs$cov),
                        factorDim = if (is.null(cs$factor)) 0 else cs$factor)
    options <- c(list(integratedFixed = TRUE), cs$options,
                 if (isTRUE(cs$shift)) interceptShift(model))
    set.seed(8700 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4, burnin = 2000,
                   M = 2e5, options = options)
    label <- sprintf("%s, %s, factor %d, %s", jointLabel(model), prior, model$factorDim,
                     paste(names(options), collapse = " "))
    expectPriorKept(z, label)
  }
})

test_that("the default sampler's moves on a schedule by iteration keep the prior", {
  skipUnderSanitizer()
  # Every move of korvelin()'s default sampler, the scales on their own
  # schedule: the moves every third iteration and the scales every second
  # meet in every sixth, so every pairing of the two runs.
  moves <- c("alphaGivenLabels", "labelSwaps", "splitMerge", "collapsedLabels")
  # Each case: q, p, alpha mode, and the effects' prior with or without a
  # full covariance (which the moves map to a diagonal basis).
  cases <- list(
    list(cfg = c(2, 2, 2), prior = "inverse-gamma", cov = FALSE),
    list(cfg = c(1, 2, 3), prior = "inverse-gamma", cov = FALSE),
    list(cfg = c(2, 2, 1), prior = "half-t", cov = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    model <- jointModel(cs$cfg[1], cs$cfg[2], cs$cfg[3], effectPrior = cs$prior,
                        covariance = cs$cov)
    options <- c(interceptShift(model),
                 list(translateComponents = TRUE, scaleEffects = TRUE, movesEvery = 3L,
                      scaleEvery = 2L))
    set.seed(9100 + i)
    z <- jointTest(model, "components", sweeps = 40000, chains = 4, burnin = 2000,
                   M = 2e5, moves = moves, options = options)
    label <- sprintf("%s, %s, covariance %s, scheduled", jointLabel(model), cs$prior, cs$cov)
    expectPriorKept(z, label)
  }
})
