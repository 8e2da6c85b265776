# Where the chains start, the truncation's reach, and responses a normal model does not suit.

lob <- as.data.frame(datasets::Loblolly)
fitLob <- function(...) {
  korvelin(height ~ age + I(age^2), random = ~ age | Seed, data = lob, progress = FALSE, ...)
}
lobReml <- function() {
  m <- lme4::lmer(height ~ age + I(age^2) + (age || Seed), data = lob, REML = TRUE)
  list(sigma2 = stats::sigma(m)^2, fixef = lme4::fixef(m))
}
drawsOf <- function(fit, v) unlist(lapply(fit$draws, function(d) d[, v]), use.names = FALSE)

test_that("on Loblolly the default chains start near the posterior and agree", {
  skip_if_not_installed("lme4")
  reml <- lobReml()
  fit <- fitLob(seed = 1)
  expect_identical(fit$init, "fit")
  vars <- c("sigma2", "effect_var[(Intercept)]", "effect_var[age]", "base_var[(Intercept)]",
            "base_var[age]", "n_clusters", "alpha")
  arr <- posterior::as_draws_array(fit, pars = vars)
  rhat <- vapply(vars, function(v) posterior::rhat(posterior::extract_variable_matrix(arr, v)), 0)
  expect_true(all(rhat < 1.05), label = paste(names(rhat), round(rhat, 3), collapse = ", "))
  expect_lt(abs(stats::median(drawsOf(fit, "sigma2")) / reml$sigma2 - 1), 0.1)
  # The coefficients' draws sit around lmer's estimates.
  for (v in names(reml$fixef)) {
    x <- drawsOf(fit, sprintf("beta[%s]", v))
    expect_lt(abs(stats::median(x) - reml$fixef[[v]]), 2 * stats::sd(x), label = v)
  }
  # From the plain sampler's start the blocked updates alone spend the
  # burn-in and more far out, with error variances around 20; the default
  # sampler's moves, the shift along age^2 among them, come in from there.
  rhatFrom <- function(...) posterior::rhat(posterior::extract_variable_matrix(
    posterior::as_draws_array(fitLob(seed = 1, init = "zero", ...), pars = "sigma2"), "sigma2"))
  expect_gt(rhatFrom(sampler = "blocked"), 1.1)
  expect_lt(rhatFrom(), 1.05)
})

test_that("on Loblolly the coefficients mix along age^2 against the units' slopes", {
  skip_if_not_installed("lme4")
  # age^2 lies nearly, not exactly, in each tree's span of (1, age): without
  # the shift along it the coefficients' R-hats were 1.04 to 1.17.
  d <- as.data.frame(datasets::Loblolly)
  fit <- korvelin(height ~ age + I(age^2) + (age | Seed), data = d, progress = FALSE, seed = 1)
  expect_identical(fit$options$shiftColumns, 1L)
  beta <- grep("^beta\\[", colnames(fit$draws[[1]]), value = TRUE)
  expect_setequal(beta, c("beta[(Intercept)]", "beta[age]", "beta[I(age^2)]"))
  arr <- posterior::as_draws_array(fit, pars = beta)
  rhat <- vapply(beta, function(v) posterior::rhat(posterior::extract_variable_matrix(arr, v)), 0)
  expect_true(all(rhat < 1.05), label = paste(names(rhat), round(rhat, 3), collapse = ", "))
  m <- lme4::lmer(height ~ age + I(age^2) + (age | Seed), data = d, REML = TRUE)
  expect_lt(abs(stats::median(drawsOf(fit, "sigma2")) / stats::sigma(m)^2 - 1), 0.1)
})

test_that("every chain's first draw comes from its own jittered start near the fit", {
  reml <- 0.4831
  first <- function(...) {
    f <- fitLob(seed = 5, chains = 4, iter = 1, burnin = 0, ...)
    vapply(f$draws, function(d) d[1, "sigma2"], 0)
  }
  fromFit <- first()
  expect_true(all(fromFit > reml / 2 & fromFit < 2 * reml), label = toString(signif(fromFit, 3)))
  # The zero start is another start: its first draws differ.
  zero <- first(init = 0)
  expect_false(isTRUE(all.equal(zero, fromFit)))
  expect_identical(first(init = "zero"), zero)
})

test_that("the start is drawn from the chain's stream: reproducible, and different per chain", {
  a <- fitLob(seed = 2, chains = 2, iter = 30, burnin = 10, sampler = "blocked")
  b <- fitLob(seed = 2, chains = 2, iter = 30, burnin = 10, sampler = "blocked")
  expect_identical(a$draws, b$draws)
  args <- a$args
  point <- korvelin:::.start_point(args)
  start <- function(seed) {
    set.seed(seed)
    korvelin:::.start_chain(point, args, list())
  }
  s1 <- start(1)
  expect_identical(start(1), s1)
  s2 <- start(2)
  for (part in c("location", "effectVar", "baseVar")) {
    expect_false(isTRUE(all.equal(s1$options$start[[part]], s2$options$start[[part]])), label = part)
  }
  expect_false(isTRUE(all.equal(s1$args$effectFit, s2$args$effectFit)))
  expect_false(isTRUE(all.equal(s1$args$errorVar, s2$args$errorVar)))
  # Jittered around the cheap fit, not away from it: the start's fit of the
  # response leaves a few error variances, a small part of its variance,
  # and the mixture starts at the units' effects.
  y <- args$response
  res <- y - s1$args$fixedFit - s1$args$effectFit
  expect_lt(mean(res^2), 4 * point$errorVar)
  expect_lt(4 * point$errorVar, stats::var(y) / 100)
  expect_equal(s1$options$start$baseMean, s1$options$start$location)
  # The fits passed in are what the sampler's arguments hold: the start of
  # "zero" is the plain sampler's.
  expect_identical(args$effectFit, rep(0, length(y)))
})

test_that("the run option 'start' sets the mixture's start and is checked", {
  fit <- fitLob(seed = 3, chains = 1, iter = 20, burnin = 5, init = "zero")
  q <- fit$args$effectDim
  run <- function(opts) {
    set.seed(7)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(c(fit$options, opts)),
                     list(PACKAGE = "korvelin")))
  }
  plain <- run(list())
  # The plain sampler's own start given explicitly changes nothing.
  own <- list(location = rep(0, q), effectVar = rep(1, q), baseMean = rep(0, q), baseVar = rep(1, q))
  expect_identical(run(list(start = own)), plain)
  # Each part is read: moving any one changes the draws.
  for (part in names(own)) {
    moved <- own
    moved[[part]] <- own[[part]] + 0.5
    expect_false(identical(run(list(start = moved)), plain), label = part)
  }
  bad <- list(
    list(own[1:3], "'start' must be a list of location, effectVar, baseMean and baseVar"),
    list(c(own[-2], list(effectvar = rep(1, q))), "'start' must be a list of location"),
    list(replace(own, "effectVar", list(c(1, 0))), "'start$effectVar' has element 2 equal to 0"),
    list(replace(own, "baseVar", list(rep(-1, q))), "'start$baseVar' has element 1 equal to -1"),
    list(replace(own, "location", list(rep(0, q + 1))), "'start$location' has length 3 but effectDim is 2"),
    list(replace(own, "baseMean", list(c(NA, 0))), "'start$baseMean' has element 1"),
    list(replace(own, "location", list(1:2)), "'start$location' must be a double vector"))
  for (b in bad) {
    expect_error(run(list(start = b[[1]])), paste0("run option ", b[[2]]), fixed = TRUE,
                 label = b[[2]])
  }
})

test_that("init takes \"fit\", \"zero\" or 0 and names itself otherwise", {
  for (bad in list("random", 1, NA, c("zero", "fit"))) {
    expect_error(fitLob(chains = 1, iter = 2, init = bad), "'init' must be one of", fixed = TRUE)
  }
})

# Thirty units in six well-separated groups of intercepts.
separated <- local({
  set.seed(3)
  n <- 30
  g <- factor(rep(seq_len(n), each = 4))
  mu <- rep(c(-30, -15, 0, 15, 30, 45), length.out = n)
  data.frame(g = g, y = mu[as.integer(g)] + stats::rnorm(4 * n, sd = 0.5))
})

test_that("a truncation that binds is named with the argument to raise", {
  old <- options(korvelin.check_convergence = TRUE)
  on.exit(options(old))
  fitSep <- function(K) {
    withCallingHandlers(
      korvelin(y ~ 1, random = ~ 1 | g, data = separated, components = K, iter = 200,
               chains = 2, seed = 1, progress = FALSE),
      korvelin_convergence = function(w) invokeRestart("muffleWarning"))
  }
  w <- expect_warning(fit <- fitSep(3), class = "korvelin_truncation")
  expect_match(conditionMessage(w), "'components' binds", fixed = TRUE)
  expect_match(conditionMessage(w), "raise it (for example components = 6)", fixed = TRUE)
  share <- mean(drawsOf(fit, "n_clusters") == 3)
  expect_match(conditionMessage(w), sprintf("in %.0f%% of the draws", 100 * share), fixed = TRUE)
  # An n_clusters that stays at the truncation level has no diagnostics of
  # its own but is the symptom: the convergence check names it.
  for (c in seq_along(fit$draws)) fit$draws[[c]][, "n_clusters"] <- 3
  bad <- suppressWarnings(korvelin:::.warn_convergence(fit))
  expect_true(any(grepl("^n_clusters \\(at 'components', 3, in every draw: raise 'components'\\)$", bad)))
  for (c in seq_along(fit$draws)) fit$draws[[c]][, "n_clusters"] <- 2
  bad <- suppressWarnings(korvelin:::.warn_convergence(fit))
  expect_false(any(grepl("^n_clusters", bad)))
})

test_that("the truncation warning counts the share of draws at the truncation level", {
  old <- options(korvelin.check_convergence = TRUE)
  on.exit(options(old))
  fake <- function(k, K, units = 20) {
    list(settings = list(components = K), model = list(units = as.character(seq_len(units))),
         draws = lapply(split(k, rep(1:2, length.out = length(k))),
                        function(x) matrix(x, ncol = 1, dimnames = list(NULL, "n_clusters"))))
  }
  cases <- list(
    list(k = c(rep(4, 5), rep(3, 95)), K = 4, warns = TRUE),
    list(k = c(rep(4, 4), rep(3, 96)), K = 4, warns = FALSE),
    list(k = c(rep(4, 1), rep(3, 19)), K = 4, warns = TRUE),
    list(k = rep(3, 100), K = 4, warns = FALSE),
    # Normal effects, or a component per unit, cannot be raised.
    list(k = rep(1, 100), K = 1, warns = FALSE),
    list(k = rep(20, 100), K = 20, warns = FALSE))
  for (cs in cases) {
    label <- sprintf("%d of %d at K = %d", sum(cs$k >= cs$K), length(cs$k), cs$K)
    if (cs$warns) {
      expect_warning(korvelin:::.warn_truncation(fake(cs$k, cs$K)), class = "korvelin_truncation",
                     label = label)
    } else {
      expect_no_warning(korvelin:::.warn_truncation(fake(cs$k, cs$K)), message = label)
    }
  }
})

test_that("components beyond the number of units are capped before anything is allocated", {
  ortho <- as.data.frame(nlme::Orthodont)
  # Uncapped, ten million components would not fit in this memory.
  old <- options(korvelin.max_memory = 2^28)
  on.exit(options(old))
  expect_message(
    fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho, components = 1e7,
                    iter = 20, chains = 1, seed = 1, progress = FALSE),
    "'components' capped at 27, the number of units (got 10,000,000)", fixed = TRUE)
  expect_identical(fit$settings$components, 27L)
  expect_identical(sum(grepl("^w\\[", colnames(fit$draws[[1]]))), 27L)
  expect_message(korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho, components = 27,
                          iter = 5, chains = 1, seed = 1, progress = FALSE), NA)
})

test_that("a binary or small-count response fitted as normal is named with lme4's family", {
  set.seed(1)
  cases <- list(
    list(y = rbinom(60, 1, 0.4), family = "binomial"),
    list(y = sample(c(1, 2), 60, TRUE), family = "binomial"),
    list(y = c(rep(0:5, 10)), family = "poisson"),
    list(y = rep(0:9, 6), family = "poisson"),
    list(y = rep(0:10, length.out = 60), family = NULL),
    list(y = rep(-2:2, 12), family = NULL),
    list(y = rep(c(0.5, 1, 2.5), 20), family = NULL),
    list(y = rnorm(60), family = NULL))
  for (cs in cases) {
    label <- toString(utils::head(unique(cs$y), 4))
    if (is.null(cs$family)) {
      expect_no_warning(korvelin:::.warn_response(list(y = cs$y)), message = label)
    } else {
      w <- expect_warning(korvelin:::.warn_response(list(y = cs$y)), class = "korvelin_response",
                          label = label)
      expect_match(conditionMessage(w), sprintf("lme4::glmer(..., family = %s)", cs$family),
                   fixed = TRUE, label = label)
    }
  }
  d <- data.frame(g = factor(rep(1:10, each = 6)), y = cases[[1]]$y)
  expect_warning(korvelin(y ~ 1, random = ~ 1 | g, data = d, components = 2, iter = 5,
                          chains = 1, seed = 1, progress = FALSE),
                 "family = binomial", fixed = TRUE)
})

test_that("the sums by unit are rowsum()'s, to the bit", {
  set.seed(3)
  g <- sample(1:50, 1000, TRUE)
  g[1:50] <- sample(50)
  cases <- list(vector = rnorm(1000), matrix = matrix(rnorm(3000), 1000, 3),
                integers = matrix(1:2000, 1000, 2), large = rnorm(1000) * 10^(rnorm(1000, sd = 6)))
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_identical(unname(korvelin:::.unit_sums(x, g, 50L)), unname(rowsum(x * 1, g, reorder = TRUE)),
                     label = name)
    gs <- sort(g)
    expect_identical(unname(korvelin:::.unit_sums(x, gs, 50L)), unname(rowsum(x * 1, gs, reorder = FALSE)),
                     label = paste(name, "in order"))
  }
  # A unit without rows sums to zero; a unit outside 1 to n is an error.
  expect_identical(korvelin:::.unit_sums(c(1, 2, 4), c(1L, 3L, 3L), 3L), matrix(c(1, 0, 6), 3, 1))
  expect_error(korvelin:::.unit_sums(c(1, 2), c(1L, 4L), 3L), "out of 1 to n")
  expect_error(korvelin:::.unit_sums(c(1, 2), 1L, 3L), "a unit per row")
})

# Units of five observations on x in [-1, 1], their intercepts and slopes
# around group centres with within-group variances D, the error sd 0.5.
groupedUnits <- function(sizes, centres, D = c(0.09, 0.04), seed = 1) {
  set.seed(seed)
  n <- sum(sizes)
  g <- rep(seq_along(sizes), sizes)
  b <- centres[g, , drop = FALSE] + cbind(rnorm(n, sd = sqrt(D[1])), rnorm(n, sd = sqrt(D[2])))
  x <- rep(seq(-1, 1, length.out = 5), n)
  u <- rep(seq_len(n), each = 5)
  list(data = data.frame(y = b[u, 1] + b[u, 2] * x + rnorm(5 * n, sd = 0.5), x = x,
                         g = factor(sprintf("u%04d", u))),
       group = g)
}

test_that("init = \"clusters\" splits the units by BIC's number of groups, each component at its group", {
  three <- rbind(c(-2, 1), c(0, -0.5), c(3, 0))
  cases <- list(
    list(sizes = c(200, 120, 80), centres = three, k = 3),
    list(sizes = c(80, 200, 120), centres = three, k = 3),
    list(sizes = 400, centres = three[1, , drop = FALSE], k = 1),
    list(sizes = c(150, 150), centres = rbind(c(-2, 0), c(2, 0)), k = 2))
  for (cs in cases) {
    label <- paste(cs$sizes, collapse = "/")
    u <- groupedUnits(cs$sizes, cs$centres)
    fit <- korvelin(y ~ x + (x || g), data = u$data, components = 12, iter = 2, chains = 1,
                    seed = 1, progress = FALSE, init = "clusters")
    expect_identical(fit$init, "clusters")
    args <- fit$args
    point <- korvelin:::.start_point(args, fit$options)
    set.seed(4)
    s <- korvelin:::.start_chain(point, args, list(), korvelin:::.start_groups("clusters", args))
    K <- args$nComponents
    if (cs$k == 1) {
      # One group: the one-component start, no labels of its own.
      expect_true(is.null(s$options$startLabels) || all(s$options$startLabels == 1L), label = label)
      next
    }
    lab <- s$options$startLabels
    # The groups found are the true groups up to a few units near the
    # borders, the largest first.
    tab <- table(lab, u$group)
    expect_identical(dim(tab), as.integer(c(cs$k, length(cs$sizes))), label = label)
    expect_gt(sum(apply(tab, 1, max)) / sum(tab), 0.97, label = label)
    expect_true(all(apply(tab, 1, which.max) == order(cs$sizes, decreasing = TRUE)), label = label)
    # Each occupied component at its group's mean on the sampler's scale,
    # the others at the mean of all; weights by size.
    loc <- matrix(s$options$startComponents$locations, args$effectDim, K)
    w <- s$options$startComponents$weights
    expect_equal(sum(w), 1, label = label)
    expect_equal(w[seq_len(cs$k)], sort(cs$sizes, decreasing = TRUE) / sum(cs$sizes), tolerance = 0.05,
                 label = label)
    expect_true(all(w[-seq_len(cs$k)] < 0.01), label = label)
    # The groups' locations lie apart by many within sds; the other
    # components at the mean of all.
    v <- s$options$start$effectVar
    gaps <- as.matrix(stats::dist(t(loc[, seq_len(cs$k)] / sqrt(v))))
    expect_gt(min(gaps[upper.tri(gaps)]), 4, label = label)
    expect_true(all(loc[, -seq_len(cs$k)] == loc[, K]), label = label)
    # The effect variances start at the spread within the groups, not over
    # them: the truth's, on the sampler's scale.
    truth <- c(0.09, 0.04) / diag(fit$model$scale$Z$T)^2
    expect_true(all(v > truth / 2 & v < 2 * truth), label = paste(label, toString(signif(v / truth, 3))))
    expect_lt(v[1], point$effectVar[1] / 10, label = label)
  }
})

test_that("from init = \"clusters\" the first draw keeps a few components and the within spread", {
  u <- groupedUnits(c(300, 180, 120), rbind(c(-2, 1), c(0, -0.5), c(3, 0)), seed = 2)
  first <- function(init) {
    f <- korvelin(y ~ x + (x || g), data = u$data, components = 20, iter = 1, burnin = 0,
                  chains = 3, seed = 3, progress = FALSE, init = init)
    t(vapply(f$draws, function(d) d[1, c("n_clusters", "effect_var[(Intercept)]", "effect_var[x]")], numeric(3)))
  }
  split <- first("clusters")
  one <- first("fit")
  label <- paste(capture.output(print(rbind(split, one))), collapse = "\n")
  # From one component the first allocation spreads the units over most of
  # the 20; from the groups they stay in them.
  expect_true(all(split[, 1] <= 8), label = label)
  expect_true(all(one[, 1] >= 10), label = label)
  expect_true(all(split[, 2] < 2 * 0.09 & split[, 3] < 2 * 0.04), label = label)
  expect_identical(first("clusters"), split)
})

test_that("the run option 'startComponents' places each component and is checked", {
  fit <- fitLob(seed = 3, chains = 1, iter = 20, burnin = 5, init = "zero")
  q <- fit$args$effectDim
  n <- fit$args$nUnits
  K <- fit$settings$components
  run <- function(opts) {
    set.seed(7)
    do.call(.Call, c(list("R_korvelinRun"), unname(fit$args), list(c(fit$options, opts)),
                     list(PACKAGE = "korvelin")))
  }
  own <- list(location = c(0.2, -0.1), effectVar = rep(1, q), baseMean = rep(0, q), baseVar = rep(1, q))
  labels <- rep_len(1:3, n)
  base <- list(startLabels = labels, start = own)
  plain <- run(base)
  # Every component at the one location with equal weights is that start.
  same <- list(locations = rep(own$location, K), weights = rep(1 / K, K))
  expect_identical(run(c(base, list(startComponents = same))), plain)
  placed <- list(locations = as.double(rbind(c(-1, 0, 1, rep(0.2, K - 3)), 0)),
                 weights = c(0.5, 0.3, 0.2 - 0.01 * (K - 3), rep(0.01, K - 3)))
  expect_false(identical(run(c(base, list(startComponents = placed))), plain))
  bad <- list(
    list(list(startComponents = placed), "needs the run options 'startLabels' and 'start'"),
    list(c(base, list(startComponents = placed["weights"])), "must be a list of locations and weights"),
    list(c(base, list(startComponents = replace(placed, "locations", list(rep(0, K))))),
         "needs locations of effectDim x nComponents doubles"),
    list(c(base, list(startComponents = replace(placed, "locations", list(c(NaN, rep(0, 2 * K - 1)))))),
         "needs finite locations"),
    list(c(base, list(startComponents = replace(placed, "weights", list(rep(1 / K, K - 1))))),
         "'startComponents$weights' has length"),
    list(c(base, list(startComponents = replace(placed, "weights", list(c(0, rep(1 / (K - 1), K - 1)))))),
         "'startComponents$weights' has element 1 equal to 0"),
    list(c(base, list(startComponents = replace(placed, "weights", list(rep(1 / K, K) * 1.1)))),
         "needs weights that sum to 1"))
  for (b in bad) {
    msg <- if (startsWith(b[[2]], "'")) paste0("run option ", b[[2]]) else
      paste0("run option 'startComponents' ", b[[2]])
    expect_error(run(b[[1]]), msg, fixed = TRUE, label = b[[2]])
  }
})

test_that("init = \"clusters\" splits only uncentred effects, into at most min(K, 8) groups", {
  args <- list(effectDim = 2L, nPenalized = 0L, nComponents = 20L, nUnits = 500L)
  cases <- list(
    list(init = "clusters", change = list(), groups = 8L),
    list(init = "fit", change = list(), groups = 0L),
    list(init = "zero", change = list(), groups = 0L),
    list(init = "clusters", change = list(nComponents = 3L), groups = 3L),
    list(init = "clusters", change = list(nUnits = 4L), groups = 3L),
    # A smooth centres the effects, whose mean is then the fixed design's.
    list(init = "clusters", change = list(nPenalized = 10L), groups = 0L),
    list(init = "clusters", change = list(effectDim = 0L), groups = 0L))
  for (cs in cases) {
    a <- utils::modifyList(args, cs$change)
    expect_identical(korvelin:::.start_groups(cs$init, a), cs$groups,
                     label = paste(cs$init, names(cs$change), unlist(cs$change)))
  }
})
