# Single steps of the sampler from a given state, checked against the same step worked out in R: the scale move, the penalized count step's ratio, split-merge's launch.

# The arguments as the compiled entry points read them (jointCall's modes).
stepArgs <- function(args) {
  intArgs <- c("nUnits", "nObs", "nComponents", "nFixed", "effectDim", "nPenalized",
               "burnin", "nKeep", "thin", "printEvery", "penaltyRankDeficiency", "alphaMode")
  matrixArgs <- c("fixedDesign", "penalizedDesign", "effectDesign", "penaltyMatrix")
  args <- args[korvelin:::.dpm_arg_names]
  for (nm in names(args)) {
    x <- args[[nm]]
    storage.mode(x) <- if (nm %in% intArgs) "integer" else "double"
    if (!(nm %in% matrixArgs)) dim(x) <- NULL
    args[[nm]] <- x
  }
  unname(args)
}

# A chain's state after a short run of the interface's entry with `options`.
stepStart <- function(args, options) {
  raw <- do.call(.Call, c(list("R_korvelinRun"), stepArgs(args),
                          list(c(options, list(returnState = TRUE))), list(PACKAGE = "korvelin")))
  attr(raw, "state")
}

# `step` once from `state`: the state after it, the log ratio and proposal.
stepFrom <- function(args, options, state, step) {
  opts <- c(options, list(startState = state, lastIteration = state$iteration + 1L))
  args$nKeep <- 1
  do.call(.Call, c(list("R_korvelinTestStep"), stepArgs(args), list(opts, step),
                   list(PACKAGE = "korvelin")))
}

test_that("the scale move multiplies each dimension's deviations by c and its variance by c^2", {
  # The deviations from the units' locations after the move over before it
  # give c per dimension; the move is valid on its own only if the variance
  # (under a full covariance D's row and column) moves with them.
  cases <- list(list(prior = "inverse-gamma", cov = FALSE),
                list(prior = "half-t", cov = FALSE),
                list(prior = "half-t", cov = TRUE))
  for (cs in cases) {
    model <- jointModel(effectDim = 2, nFixed = 2, alphaMode = 2, effectPrior = cs$prior,
                        covariance = cs$cov)
    set.seed(8100)
    args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 0, nKeep = 50, thin = 1)
    options <- c(list(base = "components", scaleEffects = TRUE), jointPriorOptions(model))
    before <- stepStart(args, options)
    n <- model$nUnits
    q <- 2
    K <- model$nComponents
    loc <- matrix(before$locations, q, K, byrow = TRUE)
    means <- t(loc[, before$labels])
    what <- sprintf("%s%s", cs$prior, if (cs$cov) " covariance" else "")
    got <- expected <- NULL
    spread <- 0
    scales <- NULL
    for (rep in 1:5) {
      after <- stepFrom(args, options, before, "scaleEffects")$state
      dev0 <- matrix(before$unitEffects, n, q) - means
      dev1 <- matrix(after$unitEffects, n, q) - means
      ratio <- dev1 / dev0
      c <- ratio[1, ]
      spread <- max(spread, abs(ratio - rep(c, each = n)))
      scales <- c(scales, c)
      got <- c(got, after$effectVar)
      expected <- c(expected, before$effectVar * c^2)
      if (cs$cov) {
        D <- matrix(before$effectCov, q) * outer(c, c)
        got <- c(got, after$effectCov, after$effectCovInv)
        expected <- c(expected, D, solve(D))
      }
      # Nothing else moves.
      same <- setdiff(names(before), c("unitEffects", "effectVar", "effectCov", "effectCovInv",
                                       "iteration", "thinCounter"))
      expect_identical(after[same], before[same], label = sprintf("%s, repeat %d", what, rep))
      before$unitEffects <- after$unitEffects + 0
      before$effectVar <- after$effectVar + 0
      before$effectCov <- after$effectCov + 0
      before$effectCovInv <- after$effectCovInv + 0
    }
    expect_lt(spread, 1e-9, label = paste(what, "spread of c over the units"))
    expect_gt(max(abs(scales - 1)), 1e-3, label = paste(what, "largest |c - 1|"))
    expect_equal(got, expected, tolerance = 1e-9,
                 label = paste(what, "variances after five moves"))
  }
})

# The state of prior draw m of jointPriorDraws, on a template state.
jointState <- function(model, draws, m, template) {
  q <- model$effectDim
  K <- model$nComponents
  st <- template
  st$errorPrecision <- 1 / draws$errorVar[m]
  st$alpha <- draws$alpha[m]
  st$betaFixed <- draws$betaFixed[m, ]
  st$fixedMean <- draws$fixedMean[m, ]
  st$fixedVar <- draws$fixedVar[m, ]
  st$unitEffects <- as.vector(t(matrix(draws$effects[m, , ], q)))
  st$effectVar <- draws$effectVar[m, ]
  st$baseMean <- draws$baseMean[m, ]
  st$baseVar <- draws$baseVar[m, ]
  st$locations <- as.vector(t(matrix(draws$locations[m, , ], q)))
  st$labels <- as.integer(draws$labels[m, ])
  st$counts <- as.double(tabulate(st$labels, K))
  st$weights <- draws$weights[m, ]
  if (identical(model$effectPrior, "half-t")) {
    # The auxiliaries given the variances: IG((nu + 1) / 2, nu / d + 1 / A^2).
    nu <- model$effectSdDf
    st$effectAux <- 1 / rgamma(q, (nu + 1) / 2, rate = nu / st$effectVar + 1 / model$effectSdScale^2)
  }
  st
}

# What the move is checked on: per dimension the variance, its log and
# square, unit 1's deviation and its square, and the deviations' sum of
# squares over the variance.
scaleQuantities <- function(model, st) {
  q <- model$effectDim
  n <- model$nUnits
  loc <- matrix(st$locations, q, byrow = TRUE)
  dev <- matrix(st$unitEffects, n, q) - t(loc[, st$labels, drop = FALSE])
  d <- st$effectVar
  out <- c(d, log(d), d^2, dev[1, ], dev[1, ]^2, colSums(dev^2) / d)
  names(out) <- paste0(rep(c("effectVar", "logEffectVar", "effectVar^2", "unit1Deviation",
                             "unit1Deviation^2", "squares/effectVar"), each = q), seq_len(q))
  out
}

test_that("the scale move alone keeps the joint law of parameters and response", {
  skipUnderSanitizer()
  # One move from each of M joint draws of parameters and response: the move
  # keeps the posterior given each response, so the moved draws have the
  # joint law again, and each quantity's change has mean 0 (paired z-scores).
  # The deviations' squares over the variance, which a valid move leaves as
  # they are, stay chi-squared on n degrees of freedom.
  M <- 20000
  for (prior in c("inverse-gamma", "half-t")) {
    model <- jointModel(effectDim = 2, nFixed = 2, alphaMode = 2, effectPrior = prior)
    set.seed(8150)
    draws <- jointPriorDraws(model, M)
    args <- jointArguments(model, draws, burnin = 0, nKeep = 2, thin = 1)
    options <- c(list(base = "components", scaleEffects = TRUE), jointPriorOptions(model))
    template <- stepStart(args, options)
    pairs <- vapply(seq_len(M), function(m) {
      st <- jointState(model, draws, m, template)
      args$response <- draws$response(m)$response
      after <- stepFrom(args, options, st, "scaleEffects")$state
      cbind(scaleQuantities(model, st), scaleQuantities(model, after))
    }, matrix(0, 12, 2))
    before <- t(pairs[, 1, ])
    after <- t(pairs[, 2, ])
    change <- (after - before)[, 1:10]
    sds <- apply(change, 2, sd)
    expect_true(all(sds > 0), label = sprintf("%s: every quantity moves (%s)", prior,
                                              paste(colnames(change)[sds == 0], collapse = ", ")))
    z <- colMeans(change) / (sds / sqrt(M))
    squares <- after[, 11:12]
    n <- model$nUnits
    z <- c(z, (colMeans(squares) - n) / sqrt(2 * n / M))
    worst <- which.max(abs(z))
    expect_lt(abs(z[worst]), 4, label = sprintf("%s, worst %s", prior, names(z)[worst]))
  }
})

# The penalized count step's log acceptance ratio as documented: proposals
# t(8) around the working model's normal, Newton-stepped from the value
# they start at (up to four systems, until the mean moves by less than
# 1e-6), the reverse one from the proposal.
countPenalizedRatio <- function(y, B, K, tau, other, gam, x, df = 8) {
  system <- function(f) {
    eta <- other + f
    w <- exp(eta)
    P <- crossprod(B, w * B) + K / tau
    list(P = P, M = drop(solve(P, crossprod(B, w * f + y - w))))
  }
  proposal <- function(theta) {
    s <- system(drop(B %*% theta))
    at <- theta
    for (k in 2:4) {
      if (max(abs(s$M - at)) < 1e-6) break
      at <- s$M
      s <- system(drop(B %*% at))
    }
    s
  }
  logT <- function(s, v) {
    d <- v - s$M
    0.5 * determinant(s$P)$modulus[1] -
      0.5 * (df + length(v)) * log1p(drop(crossprod(d, s$P %*% d)) / df)
  }
  ll <- function(g) sum(y * (other + B %*% g) - exp(other + B %*% g))
  forward <- proposal(gam)
  reverse <- proposal(x)
  ll(x) - ll(gam) - 0.5 * (drop(x %*% K %*% x) - drop(gam %*% K %*% gam)) / tau +
    logT(reverse, gam) - logT(forward, x)
}

test_that("the penalized count step's ratio is the documented one, far from the mode as near it", {
  model <- jointModel(effectDim = 1, nFixed = 2, alphaMode = 2)
  N <- model$nObs
  trend <- seq(-1, 1, length.out = N)
  B <- cbind(trend^2 - mean(trend^2), sin(3 * trend))
  K <- matrix(c(2, 0.5, 0.5, 1), 2)
  set.seed(8200)
  args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 0, nKeep = 30, thin = 1)
  args <- utils::modifyList(args, list(
    errorVar = 1, nPenalized = 2, penalizedDesign = B, penaltyMatrix = K,
    penalizedFit = drop(B %*% c(0.4, -0.3)), penalizedVarShape = 3, penalizedVarRate = 2))
  eta <- args$fixedFit + args$penalizedFit + args$effectFit
  y <- as.double(rpois(N, exp(eta)))
  options <- list(base = "components", poisson = y)
  start <- stepStart(args, options)
  n <- model$nUnits
  unit <- rep(seq_len(n), each = model$unitSize)
  # Starting values of the coefficients: the chain's, near the mode, one a
  # little off it, where the ratio decides, then further away, where four
  # Newton steps from either end stop at different means.
  for (gam in list(NULL, start$betaPenalized + c(0.6, -0.6), c(2, -2), c(-4, 3), c(6, 5))) {
    state <- start
    if (!is.null(gam)) state$betaPenalized <- gam
    other <- drop(model$fixedDesign %*% state$betaFixed) +
      drop(model$effectDesign * state$unitEffects[unit])
    what <- sprintf("from (%s)", paste(signif(state$betaPenalized, 3), collapse = ", "))
    got <- expected <- numeric(0)
    for (rep in 1:3) {
      out <- stepFrom(args, options, state, "countPenalized")
      got <- c(got, out$logRatio)
      expected <- c(expected, countPenalizedRatio(y, B, K, state$penalizedVar, other,
                                                  state$betaPenalized, out$proposal))
      # Accepted, the proposal is the state; rejected, the state stays.
      kept <- if (isTRUE(all.equal(out$state$betaPenalized, out$proposal, tolerance = 0)))
        out$proposal else state$betaPenalized
      expect_identical(out$state$betaPenalized, kept, label = what)
    }
    expect_true(all(is.finite(expected)), label = what)
    expect_equal(got, expected, tolerance = 1e-8, label = paste(what, "log ratios of three proposals"))
  }
})

test_that("split-merge's launch puts each unit with the nearer of its anchors in the variances' metric", {
  # Side 1 is i's, side 0 j's; a tie goes to j.
  launch <- function(ue, ev, i, j, members, threads = 1) {
    drop(toolkit("launchSides", ue, as.double(ev), as.double(c(threads, i, j, members))))
  }
  nearer <- function(ue, ev, i, j, members) {
    toI <- colSums((ue[, members, drop = FALSE] - ue[, i])^2 / ev)
    toJ <- colSums((ue[, members, drop = FALSE] - ue[, j])^2 / ev)
    as.numeric(toI < toJ)
  }
  # Unit 3 sits nearer unit 1 in plain distance but nearer unit 2 once the
  # first dimension's variance is large; unit 4 is as far from both.
  ue <- rbind(c(0, 4, 1.5, 2, 3.9, -1), c(0, 1, 0.9, 0.5, 1.2, 0.1))
  cases <- list(
    list(ev = c(1, 1), i = 1, j = 2, members = 3:6, sides = c(1, 0, 0, 1)),
    list(ev = c(100, 1), i = 1, j = 2, members = 3:6, sides = c(0, 0, 0, 1)),
    list(ev = c(1, 1), i = 2, j = 1, members = 3:6, sides = c(0, 0, 1, 0)),
    list(ev = c(1, 1), i = 1, j = 2, members = c(6, 4), sides = c(1, 0)))
  for (cs in cases) {
    what <- sprintf("ev (%s), i %d, j %d", paste(cs$ev, collapse = ", "), cs$i, cs$j)
    expect_identical(launch(ue, cs$ev, cs$i, cs$j, cs$members), cs$sides, label = what)
    expect_identical(nearer(ue, cs$ev, cs$i, cs$j, cs$members), cs$sides, label = what)
  }
  # One dimension; and many units on several threads, as on one.
  expect_identical(launch(ue[1, , drop = FALSE], 1, 5, 1, c(2:4, 6)), c(1, 0, 1, 0))
  set.seed(8300)
  n <- 60000
  big <- matrix(rnorm(2 * n), 2)
  members <- sample(3:n, 40000)
  sides <- nearer(big, c(0.5, 2), 1, 2, members)
  for (threads in c(4, 1)) {
    wrong <- sum(launch(big, c(0.5, 2), 1, 2, members, threads) != sides)
    expect_identical(wrong, 0L, label = sprintf("units on the wrong side on %d threads", threads))
  }
  expect_gt(mean(sides), 0.2)
  expect_lt(mean(sides), 0.8)
})

# Split-merge's two attempts as documented, worked out in R with the
# uniforms and normals drawn in the order the move draws them: the pair
# through an occupied component, a split into an empty component drawn
# uniformly, the merge's bound before the scans, the launch by the nearer
# anchor, three restricted scans and the final one, the ratio with the
# stick fractions and locations integrated out, the locations drawn on
# acceptance. Units and components are 0-based inside.
splitMergeR <- function(st, n, q, K) {
  ue <- matrix(st$unitEffects, q, n, byrow = TRUE)
  ev <- st$effectVar; bm <- st$baseMean; bv <- st$baseVar; alpha <- st$alpha
  lab <- st$labels - 1L
  loc <- matrix(st$locations, q, K, byrow = TRUE)
  unifIndex <- function(m) min(floor(m * runif(1)), m - 1)
  logMarg <- function(count, s) {
    sum(-0.5 * log1p(count * bv / ev)) - sum(0.5 * bm^2 / bv) +
      sum(0.5 * (bm / bv + s / ev)^2 / (1 / bv + count / ev))
  }
  log1pExp <- function(x) if (x > 0) x + log1p(exp(-x)) else log1p(exp(x))
  logSticks <- function(counts, lo, hi, nLo, nHi) {
    after <- if (hi + 1 <= K - 1) sum(counts[(hi + 2):K]) else 0
    t <- 0
    for (k in hi:lo) {
      nk <- if (k == hi) nHi else if (k == lo) nLo else counts[k + 1]
      if (k < K - 1) t <- t + lgamma(1 + nk) + lgamma(alpha + after) - lgamma(1 + alpha + nk + after)
      after <- after + nk
    }
    t
  }
  # The sides' counts and sums: j and the members on side 0, i and those
  # on side 1 (a member on side -1 is out of both).
  stats <- function(side) {
    on1 <- c(i, members[side == 1])
    on0 <- c(j, members[side == 0])
    list(count = c(length(on0), length(on1)),
         sum = cbind(rowSums(ue[, on0 + 1, drop = FALSE]), rowSums(ue[, on1 + 1, drop = FALSE])))
  }
  drawLocation <- function(k, count, s) {
    v <- 1 / (1 / bv + count / ev)
    m <- v * (s / ev + bm / bv)
    for (d in seq_len(q)) loc[d, k + 1] <<- rnorm(1, m[d], sqrt(v[d]))
  }
  i <- j <- 0
  members <- integer(0)
  for (attempt in 1:2) {
    counts <- tabulate(lab + 1L, K)
    empty <- sum(counts == 0)
    occupied <- K - empty
    a <- which(counts > 0)[unifIndex(occupied) + 1] - 1
    i <- which(lab == a)[unifIndex(counts[a + 1]) + 1] - 1
    j <- unifIndex(n - 1)
    if (j >= i) j <- j + 1
    cc <- lab[j + 1]
    split <- a == cc
    e <- lab[i + 1]
    if (split) {
      if (empty == 0) next
      e <- which(counts == 0)[unifIndex(empty) + 1] - 1
    }
    lo <- min(cc, e); hi <- max(cc, e)
    sticks <- function(nc, ne) if (cc < e) logSticks(counts, lo, hi, nc, ne) else logSticks(counts, lo, hi, ne, nc)
    stickTogether <- sticks(counts[cc + 1] + counts[e + 1], 0)
    members <- which(lab %in% c(cc, e) & !(seq_len(n) - 1) %in% c(i, j)) - 1
    side <- as.integer(lab[members + 1] == e)
    h <- stats(side)
    whole <- rowSums(h$sum)
    total <- sum(h$count)
    together <- logMarg(total, whole)
    nOther <- if (split) 0 else h$count[2]
    logU <- log(runif(1))
    if (!split) {
      apart <- logMarg(h$count[1], h$sum[, 1]) + logMarg(h$count[2], h$sum[, 2]) +
        sticks(h$count[1], h$count[2]) - stickTogether
      bound <- together - apart - log(empty + 1) + log(occupied * nOther / ((occupied - 1) * total))
      if (!(bound >= 0 || logU < bound)) next
    }
    # The launch: with the nearer of i and j.
    toI <- colSums((ue[, members + 1, drop = FALSE] - ue[, i + 1])^2 / ev)
    toJ <- colSums((ue[, members + 1, drop = FALSE] - ue[, j + 1])^2 / ev)
    side <- as.integer(toI < toJ)
    scan <- function(t, to, wantLog) {
      side[t] <<- -1L
      h <- stats(side)
      u <- members[t] + 1
      left <- c(logMarg(h$count[1], h$sum[, 1]), logMarg(h$count[2], h$sum[, 2]))
      joined <- c(logMarg(h$count[1] + 1, h$sum[, 1] + ue[, u]), logMarg(h$count[2] + 1, h$sum[, 2] + ue[, u]))
      diff <- log(h$count[2] / h$count[1]) + (joined[2] - left[2]) - (joined[1] - left[1])
      s <- if (to >= 0) to else as.integer(runif(1) * (1 + exp(-diff)) < 1)
      side[t] <<- s
      if (wantLog) (if (s == 1) -log1pExp(-diff) else -log1pExp(diff)) else 0
    }
    for (sc in 1:3) for (t in seq_along(members)) scan(t, -1, FALSE)
    logProposal <- 0
    for (t in seq_along(members)) {
      to <- if (split) -1 else as.integer(lab[members[t] + 1] == e)
      logProposal <- logProposal + scan(t, to, TRUE)
    }
    h <- stats(side)
    apart <- logMarg(h$count[1], h$sum[, 1]) + logMarg(h$count[2], h$sum[, 2]) +
      sticks(h$count[1], h$count[2]) - stickTogether
    pair <- if (split) log(occupied * total / ((occupied + 1) * h$count[2])) else
      log(occupied * h$count[2] / ((occupied - 1) * total))
    logRatio <- if (split) apart - together + log(empty) - logProposal + pair else
      together - apart + logProposal - log(empty + 1) + pair
    if (!(logRatio >= 0 || logU < logRatio)) next
    if (split) {
      lab[i + 1] <- e
      lab[members[side == 1] + 1] <- e
      drawLocation(cc, h$count[1], h$sum[, 1])
      drawLocation(e, h$count[2], h$sum[, 2])
    } else {
      lab[c(i, members) + 1] <- cc
      drawLocation(cc, total, whole)
      drawLocation(e, 0, rep(0, q))
    }
  }
  list(labels = as.integer(lab + 1L), locations = as.vector(t(loc)))
}

# A small model of 8 units and 5 components for one mixture move, its
# arguments from one prior draw under `seed`, and the step hook's start.
moveCase <- function(q, seed, options) {
  model <- jointModel(effectDim = q, nFixed = 2, alphaMode = 2, nUnits = 8, nComponents = 5)
  set.seed(seed)
  args <- jointArguments(model, jointPriorDraws(model, 1), burnin = 0, nKeep = 20, thin = 1)
  list(model = model, args = args, options = options, start = stepStart(args, options))
}

test_that("split-merge's two attempts are the move worked out in R, draw for draw", {
  # From states of random labels and jittered effects, so that splits and
  # merges are both proposed and accepted; the launch decides the scans'
  # sides, and so the labels and the ratio, whatever the uniforms.
  for (q in 1:2) {
    case <- moveCase(q, 8400 + q, list(base = "components", splitMerge = TRUE))
    model <- case$model; args <- case$args; options <- case$options; start <- case$start
    n <- model$nUnits
    wrong <- 0
    moved <- c(split = 0, merge = 0)
    for (rep in 1:150) {
      st <- start
      st$labels <- sample.int(3, n, TRUE)
      st$unitEffects <- st$unitEffects + rnorm(q * n, 0, 0.5)
      seed <- .Random.seed
      out <- stepFrom(args, options, st, "splitMerge")$state
      assign(".Random.seed", seed, envir = globalenv())
      r <- splitMergeR(st, n, q, model$nComponents)
      if (!identical(out$labels, r$labels) ||
          !isTRUE(all.equal(out$locations, r$locations, tolerance = 1e-10))) wrong <- wrong + 1
      change <- length(unique(out$labels)) - length(unique(st$labels))
      if (change > 0) moved["split"] <- moved["split"] + 1
      if (change < 0) moved["merge"] <- moved["merge"] + 1
    }
    expect_identical(wrong, 0, label = sprintf("q = %d: states of 150 where the move and R differ", q))
    expect_true(all(moved >= 10), label = sprintf("q = %d: splits %d, merges %d accepted", q,
                                                   moved["split"], moved["merge"]))
  }
})

test_that("the located splits and merges move whole components both ways and keep the counts", {
  # From states of random labels and jittered effects: both directions are
  # accepted, a merge empties a whole component into another, a split moves
  # part of one into an empty one, and the counts and locations follow.
  for (q in 1:2) {
    case <- moveCase(q, 8450 + q, list(base = "components", satelliteMoves = TRUE))
    model <- case$model; args <- case$args; options <- case$options; start <- case$start
    n <- model$nUnits
    K <- model$nComponents
    moved <- c(split = 0, merge = 0)
    bad <- character()
    for (rep in 1:400) {
      st <- start
      st$labels <- sample.int(3, n, TRUE)
      st$counts <- as.double(tabulate(st$labels, K))
      st$unitEffects <- st$unitEffects + rnorm(q * n, 0, 0.5)
      out <- stepFrom(args, options, st, "satelliteMerge")$state
      before <- split(seq_len(n), st$labels)
      after <- split(seq_len(n), out$labels)
      if (!identical(as.numeric(out$counts), as.numeric(tabulate(out$labels, K))))
        bad <- c(bad, sprintf("rep %d: counts", rep))
      if (!all(is.finite(out$locations))) bad <- c(bad, sprintf("rep %d: locations", rep))
      # Two attempts: fewer components are one or two merges, each component
      # after a union of components before; more are one or two splits, each
      # a part of one before (a split and a merge leave as many).
      unions <- all(vapply(after, function(a) {
        any(vapply(before, function(b) all(b %in% a), NA)) &&
          all(vapply(before, function(b) all(b %in% a) || !any(b %in% a), NA))
      }, NA))
      parts <- all(vapply(after, function(a) any(vapply(before, function(b) all(a %in% b), NA)), NA))
      if (length(after) < length(before)) {
        moved["merge"] <- moved["merge"] + 1
        if (!unions) bad <- c(bad, sprintf("rep %d: a merge that is not of whole components", rep))
      }
      if (length(after) > length(before)) {
        moved["split"] <- moved["split"] + 1
        if (!parts) bad <- c(bad, sprintf("rep %d: a split across components", rep))
      }
    }
    expect_identical(bad, character(), label = sprintf("q = %d", q))
    expect_true(all(moved >= 10), label = sprintf("q = %d: splits %d, merges %d accepted", q,
                                                   moved["split"], moved["merge"]))
    # Without the run option its scratch is not there: refused, not read.
    expect_error(stepFrom(args, list(base = "components"), start, "satelliteMerge"),
                 "needs run option 'satelliteMoves'", fixed = TRUE)
  }
})
