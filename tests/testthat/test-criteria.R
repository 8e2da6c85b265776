# loo() and waic() formed unit by unit in compiled code: against the loo package on the pointwise matrix, across threads, and their fallbacks and errors.

skip_if_not_installed("loo")

# Small fits of three families, one and three chains; the Orthodont fit of
# two components leaves some units with Pareto k above 0.7.
critData <- function(family, seed = 11) {
  set.seed(seed)
  n <- 12
  g <- factor(rep(seq_len(n), each = 5))
  x <- round(rnorm(5 * n), 2)
  eta <- -0.3 + 0.6 * x + rnorm(n, c(-1, 1)[1 + seq_len(n) %% 2], 0.5)[g]
  y <- switch(family, gaussian = eta + rnorm(5 * n, 0, 0.6), binary = rbinom(5 * n, 1, plogis(eta)),
              poisson = rpois(5 * n, exp(0.5 + eta)))
  data.frame(y, x, g)
}
critFit <- function(family, chains) {
  fam <- switch(family, gaussian = gaussian(), binary = binomial(), poisson = poisson())
  suppressWarnings(korvelin(y ~ x + (1 | g), data = critData(family), family = fam, components = 3,
                            iter = 60, burnin = 20, chains = chains, seed = 4, progress = FALSE))
}
data(Orthodont, package = "nlme")
critCases <- list(
  gaussian1 = critFit("gaussian", 1), gaussian3 = critFit("gaussian", 3),
  binary1 = critFit("binary", 1), binary3 = critFit("binary", 3),
  poisson3 = critFit("poisson", 3),
  highK = suppressWarnings(korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
                                    components = 2, iter = 300, chains = 2, seed = 7, progress = FALSE))
)

# The loo package's objects and warnings on the pointwise matrix.
refCriteria <- function(fit, type) {
  ll <- log_lik(fit, type = type)
  chain <- attr(ll, "chain_id")
  attr(ll, "chain_id") <- NULL
  warns <- character()
  keep <- function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") }
  lo <- withCallingHandlers(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chain)), warning = keep)
  wa <- withCallingHandlers(loo::waic(ll), warning = keep)
  list(loo = lo, waic = wa, warnings = warns)
}
gotCriteria <- function(fit, type, threads) {
  warns <- character()
  keep <- function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") }
  lo <- withCallingHandlers(loo::loo(fit, type = type, threads = threads), warning = keep)
  wa <- withCallingHandlers(loo::waic(fit, type = type, threads = threads), warning = keep)
  list(loo = lo, waic = wa, warnings = warns)
}

test_that("loo() and waic() are the loo package's objects on the pointwise matrix, for every thread count", {
  seenHigh <- FALSE
  for (nm in names(critCases)) for (type in c("conditional", "marginal")) {
    fit <- critCases[[nm]]
    lab <- paste(nm, type)
    ref <- refCriteria(fit, type)
    got <- gotCriteria(fit, type, 1)
    expect_equal(got$loo, ref$loo, tolerance = 1e-10, label = lab)
    expect_equal(got$waic, ref$waic, tolerance = 1e-10, label = lab)
    # Names, classes, dims and the pointwise rows' names exactly.
    for (what in c("loo", "waic")) {
      expect_identical(names(got[[what]]), names(ref[[what]]), label = lab)
      expect_identical(attributes(got[[what]]), attributes(ref[[what]]), label = lab)
      expect_identical(dimnames(got[[what]]$pointwise), dimnames(ref[[what]]$pointwise), label = lab)
    }
    expect_setequal(got$warnings, ref$warnings)
    expect_identical(capture.output(print(got$loo)), capture.output(print(ref$loo)), label = lab)
    expect_equal(unclass(loo::pareto_k_table(got$loo)), unclass(loo::pareto_k_table(ref$loo)), tolerance = 1e-10,
                 label = lab)
    expect_equal(unclass(loo::loo_compare(got$loo, ref$loo)), unclass(loo::loo_compare(ref$loo, ref$loo)),
                 tolerance = 1e-8, ignore_attr = TRUE, label = lab)
    seenHigh <- seenHigh || any(loo::pareto_k_values(got$loo) > 0.7)
    three <- gotCriteria(fit, type, 3)
    expect_identical(three$loo, got$loo, label = lab)
    expect_identical(three$waic, got$waic, label = lab)
    # logLik() streams the same columns: the posterior mean of the total and p_waic.
    ll <- log_lik(fit, type = type)
    L <- logLik(fit, type = type, threads = 1)
    expect_equal(as.numeric(L), mean(rowSums(ll)), tolerance = 1e-10, label = lab)
    expect_equal(attr(L, "p_waic"), sum(apply(ll, 2, var)), tolerance = 1e-10, label = lab)
    expect_identical(logLik(fit, type = type, threads = 3), L, label = lab)
  }
  expect_true(seenHigh)
})

test_that("loo() goes by way of the matrix for what only the loo package gives, and refuses what it refuses", {
  fit <- critCases$gaussian3
  ll <- log_lik(fit, type = "marginal")
  chain <- attr(ll, "chain_id")
  attr(ll, "chain_id") <- NULL
  saved <- suppressWarnings(loo::loo(fit, type = "marginal", save_psis = TRUE))
  expect_s3_class(saved$psis_object, "psis")
  expect_identical(saved$pointwise,
                   suppressWarnings(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chain)))$pointwise)
  mine <- suppressWarnings(loo::loo(fit, type = "marginal", r_eff = rep(1, ncol(ll))))
  expect_identical(mine$pointwise, suppressWarnings(loo::loo(ll, r_eff = rep(1, ncol(ll))))$pointwise)
  expect_s3_class(suppressWarnings(loo::loo(fit, type = "marginal", is_method = "tis")), "tis_loo")
  # The compiled routine: a value that is not finite is an error, and so is a malformed call.
  bad <- ll
  bad[3, 2] <- -Inf
  r <- .Call("R_korvelinPointwise", bad, 3L, 1L, 1L, PACKAGE = "korvelin")
  expect_identical(r[[2]][1:3], c(0L, 1L, 0L))
  expect_true(all(is.na(r[[1]][2, ])))
  expect_error(korvelin:::.loo_object(r[[1]], r[[2]], colnames(ll), nrow(ll)), "not finite")
  expect_error(.Call("R_korvelinPointwise", ll, 7L, 1L, 1L, PACKAGE = "korvelin"), "chains")
  expect_error(.Call("R_korvelinPointwise", ll, 3L, 5L, 1L, PACKAGE = "korvelin"), "criterion")
  expect_error(loo::waic(fit, type = "marginal", threads = 0), "'threads'")
  expect_error(loo::loo(fit, type = "joint"), "'type'")
})

test_that("the compiled smoothing is the loo package's on columns with ties, a flat or short tail and an outlier", {
  set.seed(8)
  S <- 200
  cols <- list(
    ties = sample(c(-1, -2, -3, -5), S, replace = TRUE),
    flat = c(rep(-2, S - 60), rep(-1, 60)),
    outlier = c(stats::rnorm(S - 1, -3, 0.3), -25),
    heavy = -abs(stats::rt(S, df = 1.2)),
    smooth = stats::rnorm(S, -1, 0.1)
  )
  ll <- do.call(cbind, cols)
  for (chains in c(1L, 2L, 4L)) {
    chain <- rep(seq_len(chains), each = S / chains)
    warns <- function(expr) {
      w <- character()
      val <- withCallingHandlers(expr, warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
      list(val = val, w = w)
    }
    ref <- warns(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chain)))
    r <- .Call("R_korvelinPointwise", ll, chains, 1L, 2L, PACKAGE = "korvelin")
    got <- warns(korvelin:::.loo_object(r[[1]], r[[2]], colnames(ll), S))
    expect_equal(got$val, ref$val, tolerance = 1e-10, label = paste(chains, "chain(s)"))
    expect_setequal(got$w, ref$w)
    wr <- warns(loo::waic(ll))
    rw <- .Call("R_korvelinPointwise", ll, chains, 2L, 2L, PACKAGE = "korvelin")
    expect_equal(warns(korvelin:::.waic_object(rw[[1]], rw[[2]], colnames(ll), S))$val, wr$val, tolerance = 1e-10)
  }
  # Too few draws for a tail of five: loo's warning, and k infinite.
  short <- ll[1:20, ]
  ref <- warns(loo::loo(short, r_eff = loo::relative_eff(exp(short), chain_id = rep(1L, 20))))
  r <- .Call("R_korvelinPointwise", short, 1L, 1L, 1L, PACKAGE = "korvelin")
  w <- warns(korvelin:::.loo_object(r[[1]], r[[2]], colnames(short), 20L))
  got <- w$val
  expect_match(w$w, "Not enough tail samples", all = FALSE)
  expect_setequal(w$w, ref$w)
  ref <- ref$val
  expect_true(all(is.infinite(got$diagnostics$pareto_k)))
  expect_equal(got$pointwise, ref$pointwise, tolerance = 1e-10)
})
