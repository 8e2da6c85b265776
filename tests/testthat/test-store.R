# What a fit keeps per chain: the units' effect sums formed from the raw draws, without every unit's draws.

# The sum as the former R code formed it from every unit's mapped draws:
# row after row added to `start`.
formerRunningSum <- function(M, start = NULL) {
  acc <- if (is.null(start)) numeric(ncol(M)) else as.vector(start)
  for (s in seq_len(nrow(M))) acc <- acc + M[s, ]
  acc
}

test_that("the units' effect sums are the sums of their mapped draws, whatever the fit keeps", {
  set.seed(8)
  n <- 40
  d <- data.frame(g = rep(sprintf("u%02d", 1:n), each = 4), x = rnorm(4 * n), w = rnorm(4 * n),
                  z = runif(4 * n))
  d$y <- rnorm(n, rep(c(-2, 2), n / 2))[match(d$g, unique(d$g))] + 0.5 * d$x + sin(3 * d$z) +
    rnorm(4 * n, sd = 0.4)
  cases <- list(
    # x only in the fixed design: centred, its centring lent to the unit intercepts
    list(name = "correlated effects", random = ~ w | g, smooth = NULL, lend = TRUE),
    list(name = "centred effects, a smooth term", random = ~ x || g, smooth = ~ s(z, k = 5),
         lend = FALSE))
  for (cs in cases) {
    fitKeep <- function(keep, iter = 30) {
      suppressWarnings(korvelin(y ~ x, random = cs$random, smooth = cs$smooth, data = d,
                                components = 4, iter = iter, burnin = 10, chains = 1, seed = 5,
                                progress = FALSE, keep = keep))
    }
    all <- fitKeep(TRUE)
    expect_identical(isTRUE(all$model$lend), cs$lend, label = cs$name)
    b <- all$draws[[1]][, startsWith(colnames(all$draws[[1]]), "b["), drop = FALSE]
    expect_identical(as.vector(all$effect_sum), unname(formerRunningSum(b)), label = cs$name)
    # The same sums when only some units' draws, or none, are kept.
    some <- fitKeep(c(3, 17, 40))
    expect_identical(some$effect_sum, all$effect_sum, label = cs$name)
    expect_identical(some$draws[[1]], all$draws[[1]][, c(colnames(some$draws[[1]])), drop = FALSE],
                     label = cs$name)
    expect_identical(fitKeep(FALSE)$effect_sum, all$effect_sum, label = cs$name)
    expect_identical(some$labels, all$labels, label = cs$name)
    expect_type(some$labels[[1]], "raw")
    # A chain that goes on adds to its sum so far, draw by draw.
    more <- korvelin_continue(all, iter = 10)
    bMore <- more$draws[[1]][-seq_len(nrow(b)), startsWith(colnames(all$draws[[1]]), "b["), drop = FALSE]
    expect_identical(as.vector(more$effect_sum), unname(formerRunningSum(bMore, all$effect_sum)),
                     label = cs$name)
  }
})

test_that("the fit rebuilds the sampler's arguments instead of keeping them", {
  real <- korvelin:::.dpm_run
  seen <- NULL
  utils::assignInNamespace(".dpm_run", function(args, ...) {
    seen <<- args
    real(args, ...)
  }, "korvelin")
  on.exit(utils::assignInNamespace(".dpm_run", real, "korvelin"), add = TRUE)
  for (thin in 1:2) {
    fit <- korvelin(distance ~ age + (age | Subject), data = nlme::Orthodont, components = 3,
                    iter = 40, burnin = 20, thin = thin, chains = 1, seed = 2, progress = FALSE)
    expect_false("args" %in% names(fit))
    # As the sampler had them, but for the start each chain drew.
    rebuilt <- fit$args
    start <- c("fixedFit", "centringFit", "penalizedFit", "effectFit", "errorVar")
    expect_identical(rebuilt[setdiff(names(rebuilt), start)], seen[setdiff(names(seen), start)])
    expect_identical(rebuilt$fixedFit, numeric(nrow(nlme::Orthodont)))
  }
})

# Units in blocks of four rows, two groups of units apart, with a covariate
# for the fixed design only, one for the unit effects and one for a smooth.
storeData <- function(n = 40) {
  set.seed(8)
  d <- data.frame(g = rep(sprintf("u%02d", seq_len(n)), each = 4), x = rnorm(4 * n),
                  w = rnorm(4 * n), z = runif(4 * n))
  d$y <- rnorm(n, rep(c(-2, 2), n / 2))[match(d$g, unique(d$g))] + 0.5 * d$x + sin(3 * d$z) +
    rnorm(4 * n, sd = 0.4)
  d$yb <- as.integer(d$y > 0)
  d
}

test_that("the compact record gives the fit that every unit's raw draws give, on any thread count and across continue", {
  d <- storeData()
  cases <- list(
    list(name = "gaussian, correlated effects lent the centring", f = y ~ x, random = ~ w | g,
         smooth = NULL, family = gaussian(), chains = 2, keep = c(3, 17)),
    list(name = "gaussian, a smooth term, every unit kept", f = y ~ x, random = ~ x || g,
         smooth = ~ s(z, k = 5), family = gaussian(), chains = 1, keep = TRUE),
    list(name = "binomial, no unit kept", f = yb ~ x, random = ~ 1 | g, smooth = NULL,
         family = binomial(), chains = 1, keep = FALSE))
  real <- korvelin:::.dpm_run
  compactRuns <- logical(0)
  utils::assignInNamespace(".dpm_run", function(...) {
    raw <- real(...)
    compactRuns <<- c(compactRuns, !is.null(attr(raw, "labels")))
    raw
  }, "korvelin")
  on.exit(utils::assignInNamespace(".dpm_run", real, "korvelin"), add = TRUE)
  held <- function(fit) {
    list(draws = fit$draws, labels = fit$labels, effect_sum = fit$effect_sum, ranef = ranef(fit),
         state = fit$state)
  }
  fitWith <- function(cs, compact, threads) {
    old <- options(korvelin.compact_record = compact)
    on.exit(options(old))
    compactRuns <<- logical(0)
    fit <- suppressWarnings(korvelin(cs$f, random = cs$random, smooth = cs$smooth, data = d,
                                     family = cs$family, components = 4, iter = 30, burnin = 10,
                                     chains = cs$chains, seed = 5, progress = FALSE,
                                     keep = cs$keep, threads = threads))
    out <- list(fit = held(fit), more = held(korvelin_continue(fit, iter = 13)))
    # Every chain's run of the fit and of the continuation took the record asked for.
    expect_identical(compactRuns, rep(compact, 2 * cs$chains), label = cs$name)
    out
  }
  formers <- list()
  for (cs in cases) {
    former <- formers[[cs$name]] <- fitWith(cs, FALSE, 1)
    expect_type(former$fit$labels[[1]], "raw")
    for (threads in c(1, 3)) {
      expect_identical(fitWith(cs, TRUE, threads), former,
                       label = sprintf("%s, %d thread(s)", cs$name, threads))
    }
  }
  # A run in checkpointed pieces carries the sums from piece to piece.
  cs <- cases[[1]]
  inPieces <- function(compact) {
    old <- options(korvelin.compact_record = compact)
    on.exit(options(old))
    path <- tempfile(fileext = ".ckpt")
    on.exit(unlink(path), add = TRUE)
    held(suppressWarnings(korvelin(cs$f, random = cs$random, data = d, components = 4, iter = 30,
                                   burnin = 10, chains = cs$chains, seed = 5, progress = FALSE,
                                   keep = cs$keep, checkpoint = path, checkpoint_every = 7)))
  }
  expect_identical(inPieces(TRUE), inPieces(FALSE))
})

test_that("the compact record holds the full record's kept columns, its labels and the units' sums", {
  d <- storeData()
  fit <- suppressWarnings(korvelin(y ~ x, random = ~ w | g, data = d, components = 4, iter = 25,
                                   burnin = 10, chains = 1, seed = 3, progress = FALSE))
  a <- fit$args
  o <- fit$options
  n <- a$nUnits
  q <- a$effectDim
  K <- a$nComponents
  nF <- a$nFixed
  expect_true(isTRUE(fit$model$lend))
  run <- function(extra = NULL) {
    set.seed(11)
    korvelin:::.dpm_run(a, "components", c(o, extra))
  }
  full <- run()
  # The interface's full record: the fixed block, every unit's effects, five
  # quantities, the labels, the mixture, the covariance.
  pre <- 1L + 3L * nF
  effectCols <- pre + seq_len(q * n)
  labelCols <- pre + q * n + 3L * q + 2L + seq_len(n)
  wCols <- max(labelCols) + seq_len(K)
  locCols <- max(wCols) + seq_len(q * K)
  expect_identical(ncol(full), max(locCols) + 1L)
  map <- korvelin:::.record_options(fit$model, integer(0))$sumMap
  # A map with every term at work, the fixed shift too.
  other <- list(scale = c(0.5, 2), shift = c(-1, 0.25), fixedScale = 1.5, fixedShift = 0.75,
                fixedCross = -0.5, lendColumn = 2L)
  identity <- list(scale = c(1, 1), shift = c(0, 0), fixedScale = 1, fixedShift = 0, fixedCross = 0,
                   lendColumn = 0L)
  # The draws mapped with R's own arithmetic, less the mean of G: draws x
  # (q n), and the means.
  reference <- function(map) {
    beta <- sweep(full[, pre - 3L * nF + seq_len(nF), drop = FALSE] %*% matrix(map$fixedScale, nF),
                  2, map$fixedShift, "+")
    lent <- drop(beta %*% map$fixedCross)
    mapped <- function(cols, m) {
      out <- full[, cols, drop = FALSE]
      for (r in seq_len(q)) {
        j <- (r - 1L) * m + seq_len(m)
        out[, j] <- out[, j] * map$scale[r] + map$shift[r]
        if (r == map$lendColumn) out[, j] <- out[, j] - lent
      }
      out
    }
    loc <- mapped(locCols, K)
    gmean <- sapply(seq_len(q), function(r) rowSums(full[, wCols] * loc[, (r - 1L) * K + seq_len(K)]))
    list(effects = mapped(effectCols, n) - gmean[, rep(seq_len(q), each = n)], gmean = gmean,
         lent = if (map$lendColumn > 0) lent else numeric(nrow(full)))
  }
  start <- seq_len(q * n) / 7
  cases <- list(
    list(keep = integer(0), sumMap = NULL, sumStart = NULL),
    list(keep = c(2L, 5L, 40L), sumMap = map, sumStart = NULL),
    list(keep = 7L, sumMap = other, sumStart = start),
    list(keep = seq_len(n), sumMap = map, sumStart = start))
  for (cs in cases) {
    label <- sprintf("%d kept units%s%s", length(cs$keep), if (!is.null(cs$sumMap)) ", mapped" else "",
                     if (!is.null(cs$sumStart)) ", from a start" else "")
    extra <- list(compactRecord = TRUE, keptUnits = cs$keep, sumMap = cs$sumMap, sumStart = cs$sumStart)
    got <- run(extra[!vapply(extra, is.null, TRUE)])
    keptCols <- effectCols[as.vector(outer(cs$keep, (seq_len(q) - 1L) * n, "+"))]
    expect_identical(matrix(as.vector(got), nrow(got)), unname(full[, -c(effectCols[!effectCols %in% keptCols],
                                                                           labelCols)]), label = label)
    expect_identical(attr(got, "labels"), matrix(as.raw(full[, labelCols]), ncol = n), label = label)
    s0 <- if (is.null(cs$sumStart)) 0 else cs$sumStart
    m <- if (is.null(cs$sumMap)) identity else cs$sumMap
    ref <- reference(m)
    expect_equal(attr(got, "effectSums"), unname(s0 + colSums(ref$effects)), tolerance = 1e-12,
                 label = label)
    # Draw by draw, as the former record's sums are formed from every unit's draws.
    means <- .Call("R_korvelinDrawMeans", full[, pre - 3L * nF + seq_len(nF), drop = FALSE],
                   full[, wCols], full[, locCols], m$fixedScale, m$fixedShift, m$fixedCross,
                   m$scale, m$shift, m$lendColumn, PACKAGE = "korvelin")
    expect_equal(means$gmean, ref$gmean, tolerance = 1e-14, label = label)
    expect_equal(means$lent, ref$lent, tolerance = 1e-14, label = label)
    former <- .Call("R_korvelinEffectSums", full, effectCols, m$scale, m$shift,
                    if (m$lendColumn > 0) means$lent, m$lendColumn, means$gmean,
                    if (!is.null(cs$sumStart)) cs$sumStart, PACKAGE = "korvelin")
    expect_identical(attr(got, "effectSums"), former, label = label)
  }
})

test_that("the compact record's options are checked with messages that name them", {
  d <- storeData()
  fit <- suppressWarnings(korvelin(y ~ x, random = ~ w | g, data = d, components = 4, iter = 12,
                                   burnin = 10, chains = 1, seed = 3, progress = FALSE))
  a <- fit$args
  o <- fit$options
  map <- korvelin:::.record_options(fit$model, integer(0))$sumMap
  on <- list(compactRecord = TRUE)
  cases <- list(
    list(list(keptUnits = 1L), "'keptUnits' needs 'compactRecord'"),
    list(list(sumStart = numeric(80)), "'sumStart' needs 'compactRecord'"),
    list(c(on, keptUnits = list(c(3L, 2L))), "'keptUnits' must hold units from 1 to nUnits in increasing order"),
    list(c(on, keptUnits = list(c(1L, 41L))), "'keptUnits' must hold units from 1 to nUnits"),
    list(c(on, keptUnits = list(c(2L, 2L))), "'keptUnits' must hold units from 1 to nUnits in increasing order"),
    list(c(on, keptUnits = list(2)), "'keptUnits' must be an integer vector"),
    list(c(on, sumStart = list(numeric(79))), "'sumStart' has length 79 but effectDim x nUnits is 80"),
    list(c(on, sumMap = list(map[names(map) != "fixedCross"])), "'sumMap\\$lendColumn' needs 'fixedCross'"),
    list(c(on, sumMap = list(c(map, other = 1))), "'sumMap' has an element that is not"),
    list(c(on, sumMap = list(replace(map, "scale", list(1)))), "'sumMap\\$scale' has length 1 but effectDim is 2"),
    list(c(on, sumMap = list(replace(map, "lendColumn", list(3L)))), "'sumMap\\$lendColumn' must be one integer from 0 to effectDim"),
    list(c(on, unitNames = list(letters)), "'unitNames' must have one name per unit"))
  for (cs in cases) {
    expect_error(korvelin:::.dpm_run(a, "components", c(o, cs[[1]])), cs[[2]], label = cs[[2]])
  }
  plain <- o[setdiff(names(o), c("omitUnitMeans", "recordMixture"))]
  expect_error(korvelin:::.dpm_run(a, "components", c(plain, on, recordMixture = TRUE)),
               "'compactRecord' needs 'omitUnitMeans'")
  expect_error(korvelin:::.dpm_run(a, "components", c(plain, on, omitUnitMeans = TRUE)),
               "'compactRecord' needs 'recordMixture'")
})

test_that("labels are bytes up to 255 components and integers above, and every reader gives the same", {
  set.seed(4)
  n <- 300
  d <- data.frame(g = rep(sprintf("u%03d", seq_len(n)), each = 2), x = rnorm(2 * n))
  d$y <- rnorm(n, rep(c(-3, 0, 3), length.out = n))[match(d$g, unique(d$g))] + rnorm(2 * n, sd = 0.3)
  for (K in c(255, 256)) {
    fit <- suppressWarnings(korvelin(y ~ x + (1 | g), data = d, components = K, iter = 14,
                                     burnin = 10, chains = 2, seed = 6, progress = FALSE))
    expect_type(fit$labels[[1]], if (K <= 255) "raw" else "integer")
    expect_identical(dimnames(fit$labels[[2]]), list(NULL, fit$model$units))
    # The same fit with integer labels, as former versions kept them.
    asInt <- fit
    asInt$labels <- lapply(fit$labels, function(l) { storage.mode(l) <- "integer"; l })
    expect_true(all(asInt$labels[[1]] >= 1L & asInt$labels[[1]] <= K))
    expect_identical(clusters(fit), clusters(asInt), label = K)
    v <- c("label[u001]", "label[u300]", "mu[u007,(Intercept)]", "alpha")
    expect_identical(posterior::as_draws_df(fit, variable = v), posterior::as_draws_df(asInt, variable = v),
                     label = K)
    expect_identical(coda::as.mcmc.list(fit, variable = v), coda::as.mcmc.list(asInt, variable = v),
                     label = K)
    expect_identical(korvelin:::.label_draws(fit, c(2L, 7L), c(1L, 300L)),
                     korvelin:::.label_draws(asInt, c(2L, 7L), c(1L, 300L)), label = K)
    more <- korvelin_continue(fit, iter = 2)
    expect_identical(more$labels[[1]][seq_len(4), ], fit$labels[[1]], label = K)
    expect_type(more$labels[[1]], typeof(fit$labels[[1]]))
  }
})
