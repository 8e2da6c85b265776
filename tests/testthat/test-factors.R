# Further grouping factors beside the mixture's: crossed and nested terms, their draws and the methods that read them.

# 40 subjects crossed with 30 items, two rows per pair: every variance is
# well determined.
crossedData <- function(seed = 31) {
  set.seed(seed)
  d <- expand.grid(subject = factor(1:40), item = factor(1:30), rep = 1:2)
  a <- rnorm(40, sd = 1.2)
  b <- rnorm(30, sd = 0.7)
  d$x <- rnorm(nrow(d))
  d$y <- 3 + 0.5 * d$x + a[d$subject] + b[d$item] + rnorm(nrow(d), sd = 0.8)
  d
}
crossed <- crossedData()
crossedFit <- korvelin(y ~ x + (1 | subject) + (1 | item), data = crossed, mixture = ~ subject,
                       components = 1, iter = 1200, chains = 2, seed = 4, progress = FALSE)

test_that("further grouping factors are parsed, nested ones as lme4 expands them", {
  cases <- list(
    list(f = y ~ x + (1 | subject) + (1 | item), mix = ~ subject, labels = "item"),
    list(f = y ~ x + (1 | item) + (x || subject), mix = "item", labels = "subject"),
    list(f = y ~ x + (1 | subject/item), mix = ~ subject, labels = "subject:item"),
    list(f = y ~ x + (1 | subject/item), mix = ~ subject:item, labels = "subject"))
  for (cs in cases) {
    m <- korvelin:::.build_model(cs$f, NULL, NULL, crossed, stats::na.omit, TRUE, NULL, cs$mix)
    expect_identical(vapply(m$factors, `[[`, "", "label"), cs$labels, label = deparse(cs$f))
    f <- m$factors[[1]]
    expect_identical(nrow(f$Z), nrow(crossed))
    expect_identical(f$levels[f$index], as.character(interaction(
      crossed[, strsplit(cs$labels, ":")[[1]]], sep = ":", drop = TRUE)), label = deparse(cs$f))
  }
  # (x || subject) as a further factor: two uncorrelated effects.
  m <- korvelin:::.build_model(y ~ x + (1 | item) + (x || subject), NULL, NULL, crossed,
                               stats::na.omit, TRUE, NULL, ~ item)
  expect_identical(m$factors[[1]]$names, c("(Intercept)", "x"))
  expect_false(m$factors[[1]]$correlated)
  m <- korvelin:::.build_model(y ~ x + (1 | item) + (x | subject), NULL, NULL, crossed,
                               stats::na.omit, TRUE, NULL, ~ item)
  expect_true(m$factors[[1]]$correlated)
})

test_that("crossed factors agree with lmer where REML pins the variances", {
  skipUnderSanitizer()
  skip_if_not_installed("lme4")
  ref <- lme4::lmer(y ~ x + (1 | subject) + (1 | item), data = crossed)
  vc <- as.data.frame(lme4::VarCorr(ref))
  d <- do.call(rbind, crossedFit$draws)
  se <- sqrt(diag(as.matrix(stats::vcov(ref))))
  fe <- lme4::fixef(ref)
  for (nm in names(fe)) {
    draws <- d[, paste0("beta[", nm, "]")]
    expect_lt(abs(mean(draws) - fe[[nm]]) / se[[nm]], 0.2, label = nm)
    expect_gt(sd(draws) / se[[nm]], 0.8, label = nm)
    expect_lt(sd(draws) / se[[nm]], 1.3, label = nm)
  }
  sds <- c(subject = median(sqrt(d[, "effect_var[(Intercept)]"])),
           item = median(sqrt(d[, "re_var[item,(Intercept)]"])),
           Residual = median(sqrt(d[, "sigma2"])))
  for (g in names(sds)) {
    expect_lt(abs(sds[[g]] / vc$sdcor[vc$grp == g] - 1), 0.15, label = g)
  }
  vcf <- VarCorr(crossedFit)
  expect_equal(unname(vcf$factors$item$sd), unname(sds[["item"]]))
})

test_that("the methods add the further factors' effects, and re.form chooses them", {
  fit <- crossedFit
  d <- do.call(rbind, fit$draws)
  re <- ranef(fit)
  expect_identical(names(re), c("subject", "item"))
  u <- unname(colMeans(d[, paste0("u[item,", levels(crossed$item), ",(Intercept)]")]))
  expect_equal(re$item[["(Intercept)"]], u)
  fe <- fixef(fit)
  cf <- coef(fit)
  expect_equal(cf$item[["(Intercept)"]], unname(fe[["(Intercept)"]] + u))
  expect_equal(cf$item$x, rep(fe[["x"]], 30))
  # fitted() is the population part plus both factors' effects.
  pop <- fe[["(Intercept)"]] + fe[["x"]] * crossed$x
  own <- pop + re$subject[crossed$subject, "(Intercept)"] + u[crossed$item]
  expect_equal(unname(fitted(fit)), own, tolerance = 1e-10)
  nd <- crossed[c(1, 500, 1000), ]
  expect_equal(unname(predict(fit, nd)), own[c(1, 500, 1000)], tolerance = 1e-10)
  expect_equal(unname(predict(fit, nd, re.form = ~ (1 | subject))),
               (own - u[crossed$item])[c(1, 500, 1000)], tolerance = 1e-10)
  expect_equal(unname(predict(fit, nd, re.form = ~ (1 | item))),
               (pop + u[crossed$item])[c(1, 500, 1000)], tolerance = 1e-10)
  expect_equal(unname(predict(fit, nd, re.form = NA)), pop[c(1, 500, 1000)], tolerance = 1e-10)
  expect_error(predict(fit, nd, re.form = ~ (1 | block)), "'re.form' has the grouping factor 'block'")
  # A new item: an error unless allowed, then its effect has mean zero and
  # adds the item variance to the prediction interval.
  nw <- nd
  nw$item <- factor(c("new", "1", "new"))
  expect_error(predict(fit, nw), "'allow.new.levels'.*item.*new")
  p <- predict(fit, nw, allow.new.levels = TRUE, interval = "prediction")
  expect_equal(unname(p[, "fit"]), c(own[1] - u[crossed$item[1]], own[500] - u[crossed$item[500]] + u[1],
                                     own[1000] - u[crossed$item[1000]]), tolerance = 1e-10)
  known <- predict(fit, nd, interval = "prediction")
  widthNew <- p[1, 3] - p[1, 2]
  widthKnown <- known[1, 3] - known[1, 2]
  vc <- VarCorr(fit)
  expect_equal(unname(widthNew^2 / widthKnown^2), unname(1 + vc$factors$item$sd^2 / vc$sigma^2),
               tolerance = 0.25)
})

test_that("the conditional log-likelihood and the summaries read the further factors", {
  fit <- korvelin(y ~ x + (1 | subject) + (1 | item), data = crossed, mixture = ~ subject,
                  components = 2, iter = 60, burnin = 30, chains = 1, seed = 9, progress = FALSE)
  d <- fit$draws[[1]]
  ll <- log_lik(fit)
  for (s in c(1L, 30L)) for (j in c(1L, 777L, 2400L)) {
    subj <- as.character(crossed$subject[j])
    eta <- d[s, "beta[(Intercept)]"] + d[s, "beta[x]"] * crossed$x[j] +
      d[s, paste0("b[", subj, ",(Intercept)]")] +
      d[s, paste0("u[item,", crossed$item[j], ",(Intercept)]")]
    expect_equal(unname(ll[s, j]), unname(dnorm(crossed$y[j], eta, sqrt(d[s, "sigma2"]), log = TRUE)),
                 tolerance = 1e-10)
  }
  expect_true("re_var[item,(Intercept)]" %in% rownames(summary(fit)$table))
  out <- capture.output(print(VarCorr(fit)))
  expect_true(any(grepl("^ *item +\\(Intercept\\)", out)))
})

test_that("a nested factor mixes with its parent through the translations", {
  skipUnderSanitizer()
  skip_if_not_installed("lme4")
  data(Pastes, package = "lme4")
  fit <- korvelin(strength ~ 1 + (1 | batch/cask), data = Pastes, mixture = ~ batch,
                  components = 1, iter = 3000, chains = 2, seed = 1, progress = FALSE)
  vars <- c("effect_var[(Intercept)]", "re_var[batch:cask,(Intercept)]", "beta[(Intercept)]")
  arr <- posterior::as_draws_array(fit, pars = vars)
  ess <- vapply(vars, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(arr, v)), 0)
  # Without the translation within each batch its variance has a bulk ESS
  # of about 20 here.
  expect_true(all(ess > 100), label = toString(round(ess)))
})

test_that("the factors' step gives the same draws on any number of threads", {
  # Rows enough for the levels and the passes to run on several threads:
  # a crossed factor of two columns, one nested in the mixture's and one in
  # the crossed factor, with the blocked sampler, the default and the
  # default with each factor drawn jointly with the mixture's level.
  set.seed(41)
  n <- 24000
  d <- data.frame(g = factor(sample.int(300, n, TRUE)), b = factor(sample.int(150, n, TRUE)),
                  x = rnorm(n))
  d$h <- factor(paste(d$g, sample.int(3, n, TRUE)))
  d$c <- factor(paste(d$b, sample.int(4, n, TRUE)))
  d$y <- rnorm(300)[d$g] + rnorm(150)[d$b] * (1 + d$x) + rnorm(nlevels(d$h), sd = 0.3)[d$h] +
    rnorm(nlevels(d$c), sd = 0.3)[d$c] + rnorm(n)
  run <- korvelin:::.run_chains
  ns <- asNamespace("korvelin")
  on.exit(utils::assignInNamespace(".run_chains", run, ns))
  joint <- function(args, base, chains, seed, progress, options = NULL, ...) {
    run(args, base, chains, seed, progress, c(options, list(collapsedFactors = TRUE)), ...)
  }
  firsts <- list()
  for (cs in list(list("blocked", run), list("moves", run), list("moves", joint))) {
    utils::assignInNamespace(".run_chains", cs[[2]], ns)
    fit <- function(threads) {
      korvelin(y ~ x + (1 | g) + (x | b) + (1 | h) + (1 | c), data = d, mixture = ~ g,
               components = 3, iter = 20, chains = 1, seed = 5, sampler = cs[[1]],
               progress = FALSE, threads = threads)$draws
    }
    one <- fit(1)
    label <- paste(cs[[1]], if (identical(cs[[2]], joint)) "joint")
    expect_identical(fit(4), one, label = label)
    expect_identical(fit(3), one, label = label)
    firsts[[label]] <- one
  }
  # Each case ran its own steps.
  expect_false(identical(firsts[[2]], firsts[[3]]))
  expect_false(identical(firsts[[1]], firsts[[2]]))
})

test_that("summary() and tidy() give each further factor's sds", {
  skip_if_not_installed("broom.mixed")
  fit <- crossedFit
  d <- do.call(rbind, fit$draws)
  tab <- summary(fit)$table
  expect_equal(tab["sd[item,(Intercept)]", "mean"], mean(sqrt(d[, "re_var[item,(Intercept)]"])))
  td <- broom.mixed::tidy(fit, effects = "ran_pars")
  row <- td[td$group == "item", ]
  expect_identical(row$term, "sd__(Intercept)")
  expect_equal(row$estimate, mean(sqrt(d[, "re_var[item,(Intercept)]"])))
  expect_identical(td$group, c("subject", "item", "Residual"))
})

test_that("the mixture on one factor beside normal effects on another finds two planted clusters", {
  skipUnderSanitizer()
  set.seed(77)
  nS <- 60
  truth <- c(-1, 5)
  a <- rep(truth, length.out = nS) + rnorm(nS, sd = 0.5)
  d <- expand.grid(subject = factor(1:nS), item = factor(1:20))
  b <- rnorm(20, sd = 0.7)
  d$y <- a[d$subject] + b[d$item] + rnorm(nrow(d), sd = 0.6)
  fit <- korvelin(y ~ 1 + (1 | subject) + (1 | item), data = d, mixture = ~ subject,
                  components = 10, iter = 1500, chains = 2, seed = 3, progress = FALSE)
  g <- density(fit)$marginal[[1]]
  peaks <- which(diff(sign(diff(g$density))) == -2) + 1
  top <- peaks[order(g$density[peaks], decreasing = TRUE)][1:2]
  modes <- sort(g$x[top])
  # The items' effects have mean zero, so G's modes are the clusters'
  # intercepts, within half a cluster's sd.
  expect_lt(max(abs(modes - truth)), 0.25, label = toString(round(modes, 2)))
  # Between the modes the density falls well below either peak.
  between <- g$x > modes[1] & g$x < modes[2]
  expect_lt(min(g$density[between]), 0.2 * min(g$density[top]))
})
