# Population-level answers: the random-effects distribution, new units,
# offsets, aliased columns and bad input.

ortho <- as.data.frame(nlme::Orthodont)

fitQuick <- function(...) {
  args <- list(formula = distance ~ age, random = ~ 1 | Subject, data = ortho,
               components = 3, iter = 200, burnin = 100, chains = 1, seed = 1,
               progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(korvelin, args)
}

test_that("bad input stops with a message that names it", {
  d <- ortho
  d$const <- 5
  d$inf <- d$age
  d$inf[3] <- Inf
  d$yconst <- 1
  cases <- list(
    list(args = list(formula = yconst ~ age, data = d), msg = "'formula' response is constant"),
    list(args = list(formula = distance ~ inf, data = d), msg = "variable 'inf' has infinite values"),
    list(args = list(weights = rep(1, nrow(d))), msg = "'weights' are not supported"),
    list(args = list(subset = rep(TRUE, 3)), msg = "'subset' must have one value per row"),
    list(args = list(formula = distance ~ age + (1 | Subject)),
         msg = "'random' is given and 'formula' has the random-effects term (1 | Subject)"),
    list(args = list(random = ~ age + I(2 * age) | Subject), msg = "'random' has aliased columns"),
    list(args = list(seed = 1.5), msg = "'seed' must be a whole number (got 1.5)"),
    list(args = list(components = 1e10), msg = "'components' must be at most 2147483647 (got 1e+10)"),
    list(args = list(random = ~ 1 | Sex/Subject),
         msg = "'mixture' is needed: the random-effects terms have the grouping factors 'Sex', 'Sex:Subject'"),
    list(args = list(random = ~ 1 | Sex + Subject),
         msg = "'random' term (1 | Sex + Subject) has crossed grouping factors (Sex + Subject)"),
    list(args = list(random = ~ (1 | Subject) + (age | Subject:age), mixture = ~ Subject),
         msg = "'random' term (age | Subject:age) has random slopes, but every level of 'Subject:age' has one observation"),
    list(args = list(formula = distance ~ age + (1 | Subject) + (1 | Sex:Sex), random = NULL,
                     mixture = "Subject", data = ortho[ortho$Sex == "Male", ]),
         msg = "'formula' term (1 | Sex:Sex) has grouping factor 'Sex:Sex' with one level only"))
  for (cs in cases) {
    expect_error(do.call(fitQuick, cs$args), cs$msg, fixed = TRUE, label = cs$msg)
  }
})

test_that("aliased fixed columns are dropped with a message and reported as NA", {
  d <- ortho
  d$age2 <- 2 * d$age
  d$const <- 5
  expect_message(fit <- fitQuick(formula = distance ~ age + age2 + Sex, data = d),
                 "dropping aliased column of the fixed design: age2")
  cf <- fixef(fit)
  expect_identical(names(cf), c("(Intercept)", "age", "age2", "SexFemale"))
  expect_true(is.na(cf[["age2"]]))
  expect_true(all(is.finite(cf[-3])))
  expect_false("beta[age2]" %in% colnames(fit$draws[[1]]))
  expect_length(predict(fit, d[1:3, ]), 3L)
  # A constant covariate is aliased with the intercept.
  expect_message(fit2 <- fitQuick(formula = distance ~ age + const, data = d), "const")
  expect_true(is.na(fixef(fit2)[["const"]]))
})

test_that("offset() is subtracted from the response and added back, as lm does", {
  d <- ortho
  d$off <- 100
  fit <- fitQuick(formula = distance ~ age + offset(off), data = d, iter = 600, burnin = 200)
  base <- fitQuick(iter = 600, burnin = 200)
  ref <- stats::lm(distance ~ age + offset(off), data = d)
  expect_lt(abs(fixef(fit)[["(Intercept)"]] - coef(ref)[["(Intercept)"]]), 1)
  expect_equal(unname(fitted(fit)), unname(fitted(base)), tolerance = 0.05)
  expect_equal(unname(predict(fit, d[1:4, ])), unname(predict(base, d[1:4, ])), tolerance = 0.05)
  nd <- d[c(1, 1), ]
  nd$off <- c(0, 10)
  p <- predict(fit, nd)
  expect_equal(unname(p[2] - p[1]), 10, tolerance = 1e-8)
})

test_that("subset selects rows as in lm", {
  a <- korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho, subset = Sex == "Male",
                components = 3, iter = 100, chains = 1, seed = 1, progress = FALSE)
  b <- korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho[ortho$Sex == "Male", ],
                components = 3, iter = 100, chains = 1, seed = 1, progress = FALSE)
  expect_identical(a$draws, b$draws)
})

test_that("a random column that is not in formula has its own population coefficient", {
  fit <- fitQuick(formula = distance ~ age, random = ~ age + I(age^2) | Subject,
                  components = 1, alpha = 1, iter = 3000, burnin = 1000)
  cf <- fixef(fit)
  expect_true("I(age^2)" %in% names(cf))
  ref <- nlme::lme(distance ~ age + I(age^2), random = list(Subject = nlme::pdDiag(~ age + I(age^2))),
                   data = ortho)
  p <- predict(fit, data.frame(age = c(8, 14)), re.form = NA)
  pr <- predict(ref, data.frame(age = c(8, 14)), level = 0)
  expect_equal(unname(p), as.vector(pr), tolerance = 0.03)
  expect_equal(unname(fitted(fit, level = "population")),
               as.vector(predict(ref, level = 0)), tolerance = 0.03)
})

# Units whose intercepts come from two well-separated groups, a common slope.
bimodalData <- function(n = 60, ni = 8, gap = 3, seed = 21) {
  set.seed(seed)
  grp <- rep(1:2, length.out = n)
  b <- ifelse(grp == 1, -gap, gap) + rnorm(n, sd = 0.4)
  unit <- rep(seq_len(n), each = ni)
  x <- rnorm(n * ni)
  data.frame(y = 2 + 0.5 * x + b[unit] + rnorm(n * ni, sd = 0.5), x = x,
             unit = factor(sprintf("u%02d", unit)))
}

test_that("the random-effects distribution of two groups of units is bimodal at the truth", {
  d <- bimodalData()
  fit <- korvelin(y ~ x, random = ~ 1 | unit, data = d, components = 10, iter = 3000,
                  chains = 2, seed = 3, progress = FALSE)
  dens <- density(fit, n = 400)
  g <- dens$marginal[["(Intercept)"]]
  peaks <- g$x[which(diff(sign(diff(g$density))) < 0) + 1L]
  peaks <- peaks[g$density[match(peaks, g$x)] > 0.2 * max(g$density)]
  expect_length(peaks, 2L)
  # Truth: modes at 2 - 3 and 2 + 3; effect sd 0.4.
  expect_lt(max(abs(sort(peaks) - c(-1, 5))), 0.5 * 0.4)
  expect_true(all(g$lower <= g$upper))
  s <- summary(fit)$table
  truth <- 2
  expect_true(s["beta[(Intercept)]", "2.5%"] < truth && truth < s["beta[(Intercept)]", "97.5%"])
  # The population intercept's interval is that of a mean of two groups,
  # much wider than the units' average would give.
  expect_gt(s["beta[(Intercept)]", "sd"], 0.25)
  # G's variance counts the spread between the groups.
  expect_gt(VarCorr(fit)$cov[1, 1], 8)
  expect_equal(sum(g$density) * diff(g$x[1:2]), 1, tolerance = 0.02)
})

test_that("prediction intervals draw new units from G; known units keep their own effects", {
  d <- bimodalData(n = 40, ni = 6, seed = 5)
  fit <- korvelin(y ~ x, random = ~ 1 | unit, data = d, components = 10, iter = 1500,
                  chains = 1, seed = 4, progress = FALSE)
  nd <- data.frame(x = c(0, 0), unit = c("u01", "new"))
  set.seed(1)
  p <- predict(fit, nd, allow.new.levels = TRUE, interval = "prediction", probs = c(0.05, 0.5, 0.95))
  set.seed(1)
  expect_identical(predict(fit, nd, allow.new.levels = TRUE, interval = "prediction",
                           probs = c(0.05, 0.5, 0.95)), p)
  width <- p[, "95%"] - p[, "5%"]
  # A known unit: about +-1.64 error sd; a new unit spans both groups.
  expect_lt(width[1], 2.5)
  expect_gt(width[2], 6)
  cr <- predict(fit, nd[1, ], interval = "credible")
  expect_lt(cr[1, 3] - cr[1, 2], width[1])
  pop <- predict(fit, nd, level = "population", interval = "prediction")
  expect_gt(pop[1, 3] - pop[1, 2], 6)
})

test_that("a convergence warning names the quantities that have not converged", {
  old <- options(korvelin.check_convergence = TRUE)
  on.exit(options(old))
  # Three components and 40 draws: the truncation's own warning may come too.
  quiet <- function(expr) withCallingHandlers(expr, korvelin_truncation = function(w) invokeRestart("muffleWarning"))
  expect_warning(quiet(fitQuick(iter = 40, burnin = 20, chains = 2)), class = "korvelin_convergence")
  w <- tryCatch(quiet(fitQuick(iter = 40, burnin = 20, chains = 2)), korvelin_convergence = function(w) conditionMessage(w))
  expect_match(w, "sigma2")
  expect_match(w, "Run longer chains")
  expect_warning(fitQuick(formula = distance ~ age + Sex, iter = 4000, burnin = 1000, chains = 2,
                          components = 1, alpha = 1), NA)
})

test_that("fixed columns in or near the units' spans are found with their loadings", {
  sizes <- c(3L, 2L, 4L, 1L)
  n <- length(sizes)
  g <- rep(seq_len(n), sizes)
  time <- c(0, 1, 2, 0, 3, 1, 2, 3, 4, 5)
  covariate <- c(2, -1, 0.5, 3)
  intercept <- matrix(1, length(g), 1)
  slope <- cbind(1, time)
  # Wholly outside every unit's span of (1, time): the units' own residuals.
  within <- unsplit(lapply(split(data.frame(w = sin(seq_along(g)), time), g), function(d)
    if (nrow(d) > 2) stats::residuals(stats::lm(w ~ time, d)) else 0 * d$w), g)
  # Each case: the designs, the column found, whether it lies in the span
  # exactly (then its loadings for the units of one solution) or near it.
  cases <- list(
    list(name = "covariate on an intercept", X = cbind(covariate[g] - 1), Z = intercept,
         found = 1L, loading = cbind(covariate - 1)),
    list(name = "within-unit covariate", X = cbind(within), Z = intercept, found = integer(0)),
    list(name = "interaction with the slope", X = cbind(within, covariate[g] * time - 2),
         Z = slope, found = 2L, loading = cbind(-2, covariate)),
    list(name = "covariate with a small within-unit part", X = cbind(covariate[g] + within),
         Z = intercept, found = 1L, near = TRUE),
    list(name = "square of the slope's covariate", X = cbind(within, time^2 + covariate[g]),
         Z = slope, found = 2L, near = TRUE),
    # A third of it outside the span, so a move that pays.
    list(name = "covariate without a random intercept", X = cbind(covariate[g]),
         Z = cbind(time), found = 1L, near = TRUE),
    list(name = "the same past a tighter threshold", X = cbind(covariate[g]),
         Z = cbind(time), found = integer(0), threshold = 0.3))
  for (cs in cases) {
    sh <- if (is.null(cs$threshold)) korvelin:::.between_unit_loadings(cs$X, cs$Z, sizes) else
      korvelin:::.between_unit_loadings(cs$X, cs$Z, sizes, near = cs$threshold)
    if (!length(cs$found)) {
      expect_null(sh, label = cs$name)
      next
    }
    expect_identical(sh$shiftColumns, cs$found, label = cs$name)
    G <- matrix(sh$shiftLoadings[, 1], n, ncol(cs$Z))
    x <- unname(cs$X[, cs$found])
    resid <- x - rowSums(cs$Z * G[g, , drop = FALSE])
    # What the sampler takes for the part outside: the same, and exactly
    # none in the span, where the shift draws as it always did.
    outside <- toolkit("outsideSquares", x, cs$Z, structure(G, sizes = sizes))[1, 1]
    if (isTRUE(cs$near)) expect_equal(outside, sum(resid^2), label = cs$name) else
      expect_identical(outside, 0, label = cs$name)
    if (isTRUE(cs$near)) {
      # The unit-wise least-squares loadings: each unit's part outside is
      # orthogonal to its effects' design, and it is no more than half the
      # column's variation.
      expect_gt(sum(resid^2), 1e-3, label = cs$name)
      expect_lte(sum(resid^2), 0.5 * sum((x - mean(x))^2), label = cs$name)
      expect_equal(unname(rowsum(cs$Z * resid, g)), matrix(0, n, ncol(cs$Z)),
                   tolerance = 1e-10, label = cs$name)
      next
    }
    # The loadings reproduce the column on every row; the unit with one row
    # and two effects has many exact loadings, any of which will do.
    expect_equal(unname(resid), rep(0, length(g)), label = cs$name)
    full <- -4
    expect_equal(G[full, , drop = FALSE], unname(cs$loading[full, , drop = FALSE]), label = cs$name)
  }
})

test_that("the run options carry the between-unit directions only without a smooth", {
  d <- as.data.frame(nlme::BodyWeight)
  d$Rat <- factor(as.character(d$Rat))
  opts <- function(...) korvelin(..., data = d, components = 1, iter = 5, chains = 1,
                                 seed = 1, progress = FALSE)$options
  expect_identical(opts(weight ~ Time + Diet, random = ~ Time | Rat)$shiftColumns, 1:2)
  expect_null(opts(weight ~ Diet, random = ~ 1 | Rat, smooth = ~ s(Time, k = 5))$shiftColumns)
})

test_that("components too many for the memory of the kept draws stop before the run", {
  # 18 units: each draw records 2 columns per component. korvelin() caps
  # the components at the units, so the bounds of larger truncations are
  # those of the check itself, for 1 chain of 100 kept draws of this model.
  d <- droplevels(ortho[as.integer(ortho$Subject) <= 18, ])
  model <- suppressMessages(fitQuick(data = d, iter = 4, burnin = 2))$model
  check <- function(components, chains = 1) {
    korvelin:::.check_components(components, model, 100, chains)
  }
  e <- tryCatch(check(1e8), error = conditionMessage)
  expect_match(e, "^'components' must be at most [0-9,]+ here \\(got 1e\\+08\\): 1 chain of 100 kept draws of 200,000,0[0-9]{2} columns")
  # korvelin()'s compact record holds only the kept units' effects in a
  # draw (the labels apart): 63 - 3 x 18 = 9 columns besides the mixture's,
  # plus one per kept unit.
  compact <- function(kept) {
    tryCatch(korvelin:::.check_components(1e8, model, 100, 1, kept), error = conditionMessage)
  }
  expect_match(compact(integer(0)), "kept draws of 200,000,009 columns", fixed = TRUE)
  expect_match(compact(1:5), "kept draws of 200,000,014 columns", fixed = TRUE)
  # With a fixed budget the bound is the budget's: twice the memory, about
  # twice the components; one component past it fails with the same bound.
  boundFor <- function(bytes, components, chains = 1) {
    old <- options(korvelin.max_memory = bytes)
    on.exit(options(old))
    e <- tryCatch(check(components, chains), error = conditionMessage)
    as.numeric(gsub(",", "", sub("^'components' must be at most ([0-9,]+) here.*$", "\\1", e)))
  }
  b1 <- boundFor(2^30, 1e8)
  expect_gt(b1, 1000)
  expect_equal(boundFor(2^31, 1e8) / b1, 2, tolerance = 1e-3)
  expect_equal(boundFor(2^30, 2 * b1, chains = 2) / b1, 1 / 2, tolerance = 0.05)
  expect_identical(boundFor(2^30, b1 + 1), b1)
  # Past the width of an R matrix, memory or not: without the mixture a draw
  # has 1 + 3 (age) + 2 x 18 + 3 + 2 + 18 = 63 columns.
  old <- options(korvelin.max_memory = 1e30)
  on.exit(options(old))
  widest <- format((.Machine$integer.max - 63) %/% 2, big.mark = ",")
  expect_error(check(1.5e9),
               paste("'components' must be at most", widest, "with 18 units and 1 random column:",
                     "every draw records 2 columns per component and has at most 2,147,483,647",
                     "columns (got 1.5e+09)"), fixed = TRUE)
  expect_error(korvelin_call(nUnits = 2, nObs = 2, nComponents = 1e10, nFixed = 0, effectDim = 0,
                             unitSizes = c(1, 1), response = c(1, 2), fixedFit = 0, centringFit = 0,
                             penalizedFit = 0, effectFit = 0, fixedDesign = matrix(0, 2, 0),
                             penalizedDesign = matrix(0, 2, 0), effectDesign = matrix(0, 2, 0),
                             nPenalized = 0, penaltyMatrix = matrix(0, 0, 0), burnin = 0, nKeep = 1,
                             thin = 1, printEvery = 1, errorShape = 1, errorRate = 1,
                             fixedVarShape = 1, fixedVarRate = 1, fixedMeanPriorMean = 0,
                             fixedMeanPriorVar = 1, penaltyRankDeficiency = 0,
                             penalizedVarShape = 1, penalizedVarRate = 1, effectVarShape = 1,
                             effectVarRate = 1, baseVarShape = 1, baseVarRate = 1,
                             baseMeanPriorMean = 0, baseMeanPriorVar = 1, alpha = 1,
                             alphaMode = 1, alphaShape = 1, alphaRate = 1, alphaGrid = 1,
                             alphaGridProb = 1, errorVar = 1),
               "'nComponents' must be at most 2147483647 in absolute value (got 1e+10)", fixed = TRUE)
})

test_that("draws on the data's scale follow a rescaling of the data exactly", {
  # The priors are calibrated on the data's scales, so y * 10 and age * 3 give
  # the sampler the same problem; every draw maps back with the scales:
  # variances with their squares.
  big <- ortho
  big$distance <- 10 * big$distance
  big$age <- 3 * big$age
  cases <- list(
    list(formula = distance ~ age + Sex, random = ~ 1 | Subject,
         ratio = c("sigma2" = 100, "beta_var[age]" = (10 / 3)^2, "beta_var[SexFemale]" = 100,
                   "effect_var[(Intercept)]" = 100, "base_var[(Intercept)]" = 100,
                   "beta[age]" = 10 / 3, "beta_mean[age]" = 10 / 3, "beta[(Intercept)]" = 10)),
    list(formula = distance ~ Sex, random = ~ age | Subject,
         ratio = c("effect_var[age]" = (10 / 3)^2, "base_var[age]" = (10 / 3)^2,
                   "effect_var[(Intercept)]" = 100, "base_var[(Intercept)]" = 100,
                   "beta_var[SexFemale]" = 100, "beta[age]" = 10 / 3, "base_mean[age]" = 10 / 3)))
  for (cs in cases) {
    one <- fitQuick(formula = cs$formula, random = cs$random, iter = 60, burnin = 20)
    ten <- fitQuick(formula = cs$formula, random = cs$random, data = big, iter = 60, burnin = 20)
    for (v in names(cs$ratio)) {
      expect_equal(ten$draws[[1]][, v], cs$ratio[[v]] * one$draws[[1]][, v], tolerance = 1e-7,
                   label = v)
    }
    sc <- c(10, 10 / 3)[seq_len(ncol(one$model$Z))]
    expect_equal(VarCorr(ten)$cov, VarCorr(one)$cov * outer(sc, sc), tolerance = 1e-7)
  }
})

test_that("predict() without newdata predicts the data of the fit, at either level", {
  fit <- fitQuick(random = ~ age | Subject)
  for (level in c("population", "unit")) {
    expect_equal(predict(fit, level = level), predict(fit, ortho, level = level), label = level)
    expect_equal(predict(fit, level = level, interval = "credible"),
                 predict(fit, ortho, level = level, interval = "credible"), label = level)
  }
  # As in lme4 the default includes the unit effects; re.form = NA or ~0
  # drops them.
  expect_equal(predict(fit), predict(fit, level = "unit"))
  expect_equal(predict(fit, re.form = NA), predict(fit, level = "population"))
  expect_equal(predict(fit, re.form = ~0), predict(fit, re.form = NA))
  expect_gt(max(abs(predict(fit) - predict(fit, re.form = NA))), 1)
  expect_equal(predict(fit), fitted(fit))
})

test_that("a smooth's by-variable given as characters acts as the factor", {
  set.seed(3)
  d <- data.frame(x = runif(80), g = rep(c("a", "b"), 40), u = factor(rep(1:8, each = 10)))
  d$y <- sin(4 * d$x) * (d$g == "a") + rnorm(80, sd = 0.2)
  f <- d
  f$g <- factor(f$g)
  args <- list(formula = y ~ 1, random = ~ 1 | u, smooth = ~ s(x, by = g, k = 5), components = 2,
               iter = 40, chains = 1, seed = 5, progress = FALSE)
  chr <- do.call(korvelin, c(args, list(data = d)))
  fac <- do.call(korvelin, c(args, list(data = f)))
  expect_identical(chr$draws, fac$draws)
  nd <- d[c(1, 2, 41, 42), ]
  expect_equal(predict(chr, nd), predict(fac, f[c(1, 2, 41, 42), ]))
  expect_equal(unname(predict(chr, nd)), unname(predict(chr)[c(1, 2, 41, 42)]))
  expect_error(predict(chr, nd[, c("x", "u")]),
               "'newdata' has no variable 'g', the by-variable of the smooth term s(x):ga", fixed = TRUE)
  expect_error(predict(chr, nd[, c("g", "u")]),
               "'newdata' has no variable 'x', the variable of the smooth term s(x):ga", fixed = TRUE)
})

test_that("the per-unit pseudo-inverses match the eigen form for one, two and three effects", {
  set.seed(3)
  ref <- function(C) {
    e <- eigen(C, symmetric = TRUE)
    keep <- e$values > max(e$values[1], 0) * 1e-10
    V <- e$vectors[, keep, drop = FALSE]
    V %*% (t(V) / e$values[keep])
  }
  for (q in 1:3) {
    # Full-rank units, a unit of rank one and a unit without rows.
    mats <- c(lapply(1:4, function(i) crossprod(matrix(rnorm(5 * q), 5, q))),
              list(tcrossprod(rnorm(q)), matrix(0, q, q)))
    cross <- aperm(array(unlist(mats), c(q, q, length(mats))), c(3, 1, 2))
    got <- korvelin:::.unit_pinv(cross)
    for (i in seq_along(mats)) {
      want <- if (all(mats[[i]] == 0)) matrix(0, q, q) else ref(mats[[i]])
      expect_equal(matrix(got[i, , ], q, q), want, tolerance = 1e-8, label = sprintf("q=%d unit %d", q, i))
    }
  }
})

test_that("the calibration's inverses of Z_i'Z_i match a literal solve, ridge and rank included", {
  set.seed(12)
  ref <- function(C) {
    e <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
    rank <- sum(e > max(e[1], 0) * 1e-9)
    ok <- rank == nrow(C) && e[1] > 0
    list(A = solve(C + diag(if (ok) 0 else max(e[1], 1) * 1e-6, nrow(C))), ok = ok, rank = rank)
  }
  for (q in 1:3) {
    # Full-rank units, a unit of rank one and a unit of zeros.
    mats <- c(lapply(1:4, function(i) crossprod(matrix(rnorm(5 * q), 5, q))),
              list(tcrossprod(rnorm(q)), matrix(0, q, q)))
    cross <- aperm(array(unlist(mats), c(q, q, length(mats))), c(3, 1, 2))
    got <- if (q <= 2) korvelin:::.small_inverses(cross) else NULL
    # The loop of three or more effects reads the same crosses through Z.
    if (q == 3) {
      Z <- do.call(rbind, lapply(mats, function(C) {
        e <- eigen(C, symmetric = TRUE)
        t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), q))
      }))
      got <- korvelin:::.unit_inverses(Z, rep(seq_along(mats), each = q), length(mats))
    }
    for (i in seq_along(mats)) {
      want <- ref(mats[[i]])
      lab <- sprintf("q=%d unit %d", q, i)
      expect_equal(matrix(got$A[i, , ], q, q), want$A, tolerance = 1e-8, label = lab)
      expect_identical(c(got$ok[i], got$rank[i] == want$rank), c(want$ok, TRUE), label = lab)
    }
  }
})

test_that("a between-unit covariate costs the calibrated residual variance no degree of freedom", {
  # Sex is constant within a subject: with a random intercept and slope the
  # residual variance is that of every subject's own line.
  d <- nlme::Orthodont
  fit <- korvelin(distance ~ Sex, ~ age | Subject, data = d, iter = 4, burnin = 2, chains = 1,
                  seed = 1, progress = FALSE)
  own <- stats::lm(distance ~ Subject * age, data = d)
  expect_equal(korvelin:::.calibrate(fit$model)$s2, signif(sigma(own)^2, 6))
})
