# lme4's conventions for coef(), predict(), logLik(), tidy() and augment(), checked against the draws and lme4.

ortho <- as.data.frame(nlme::Orthodont)
conv <- function(...) {
  args <- list(formula = distance ~ Sex + age, random = ~ age || Subject, data = ortho,
               components = 3, iter = 150, burnin = 50, chains = 2, seed = 5,
               progress = FALSE)
  extra <- list(...)
  args[names(extra)] <- extra
  suppressWarnings(do.call(korvelin, args))
}
# Draws of named variables, chains stacked, as a plain matrix.
drawsOf <- function(fit, v) do.call(rbind, lapply(fit$draws, function(d) d[, v, drop = FALSE]))
fit <- conv()

test_that("coef() gives each unit's coefficients by grouping factor, as lme4 does", {
  skip_if_not_installed("lme4")
  # The fixed and random columns in different orders, a random column that
  # is not in the fixed design, and centred effects under a smooth term.
  cases <- list(
    reordered = list(fit = fit, lmer = distance ~ Sex + age + (age | Subject)),
    randomOnly = list(fit = conv(formula = distance ~ Sex), lmer = distance ~ Sex + age + (age | Subject)),
    smooth = list(fit = conv(smooth = ~ s(age, k = 4), chains = 1), lmer = NULL))
  for (nm in names(cases)) {
    f <- cases[[nm]]$fit
    m <- f$model
    cf <- coef(f)
    expect_s3_class(cf, "coef.korvelin")
    expect_identical(names(cf), "Subject", label = nm)
    tab <- cf$Subject
    expect_identical(rownames(tab), m$units, label = nm)
    expect_identical(names(tab), names(fixef(f)), label = nm)
    # Per unit and column: the posterior mean of the population coefficient,
    # plus that of the unit's effect in the random columns.
    beta <- colMeans(drawsOf(f, paste0("beta[", names(tab), "]")))
    for (col in names(tab)) {
      want <- rep(unname(beta[paste0("beta[", col, "]")]), length(m$units))
      if (col %in% m$effect_names) {
        want <- want + unname(colMeans(drawsOf(f, paste0("b[", m$units, ",", col, "]"))))
      }
      expect_equal(tab[[col]], want, tolerance = 1e-10, label = paste(nm, col))
    }
    if (!is.null(cases[[nm]]$lmer)) {
      ref <- coef(lme4::lmer(cases[[nm]]$lmer, data = ortho))
      expect_identical(names(ref), names(cf), label = nm)
      expect_setequal(names(tab), names(ref$Subject))
      expect_setequal(rownames(tab), rownames(ref$Subject))
    }
  }
  expect_output(print(coef(fit)), "\\$Subject")
  expect_identical(nlme::fixef(fit), fixef(fit))
})

test_that("predict() includes the unit effects by default and refuses new levels unless allowed", {
  re <- ranef(fit)$Subject
  fe <- fixef(fit)
  nd <- data.frame(age = c(8, 14, 10), Sex = c("Male", "Female", "Male"),
                   Subject = c("M01", "F11", "M01"))
  pop <- unname(fe[["(Intercept)"]] + fe[["SexFemale"]] * (nd$Sex == "Female") + fe[["age"]] * nd$age)
  own <- pop + re[nd$Subject, "(Intercept)"] + re[nd$Subject, "age"] * nd$age
  expect_equal(unname(predict(fit, nd)), own, tolerance = 1e-10)
  for (rf in list(NA, ~0, ~ -1)) {
    expect_equal(unname(predict(fit, nd, re.form = rf)), pop, tolerance = 1e-10)
  }
  # lme4's re.form of the model's terms keeps them; an unknown factor is an error.
  expect_equal(unname(predict(fit, nd, re.form = ~ (1 | Subject))), own, tolerance = 1e-10)
  expect_error(predict(fit, nd, re.form = ~ (1 | Sex)), "'re.form' has the grouping factor 'Sex'")
  expect_error(predict(fit, nd, re.form = NA, level = "unit"), "'level'")

  nw <- rbind(nd, data.frame(age = c(9, 12), Sex = "Male", Subject = c("newA", "newB")))
  for (iv in c("none", "credible", "prediction")) {
    expect_error(predict(fit, nw, interval = iv), "'allow.new.levels'.* 2 level.*newA, newB",
                 label = iv)
  }
  expect_error(predict(fit, nw, allow.new.levels = NA), "'allow.new.levels'")
  # Population-level predictions need no grouping factor, nor allowed levels.
  expect_equal(unname(predict(fit, nw[, 1:2], re.form = NA)), unname(predict(fit, nw, re.form = NA)))
  expect_error(predict(fit, nw[, 1:2]), "'newdata'.*Subject")
  # A new level's point prediction is the mean of G, the population level.
  p <- predict(fit, nw, allow.new.levels = TRUE)
  expect_equal(unname(p[1:3]), own, tolerance = 1e-10)
  expect_equal(unname(p[4:5]), unname(predict(fit, nw[4:5, ], re.form = NA)), tolerance = 1e-10)
  # Its credible interval carries the effect drawn from G; a known unit's
  # limits stay the quantiles of its own draws.
  set.seed(3)
  ci <- predict(fit, nw, allow.new.levels = TRUE, interval = "credible")
  expect_equal(ci[1:3, ], predict(fit, nd, interval = "credible"), tolerance = 1e-10)
  popci <- predict(fit, nw[4:5, ], re.form = NA, interval = "credible")
  expect_true(all(ci[4:5, 3] - ci[4:5, 2] > 2 * (popci[, 3] - popci[, 2])))
})

test_that("a new unit's prediction interval has the width of its effect variance plus the error's", {
  one <- korvelin(distance ~ age, random = ~ 1 | Subject, data = ortho, components = 1, alpha = 1,
                  iter = 1200, burnin = 200, chains = 1, seed = 8, progress = FALSE)
  nd <- data.frame(age = 11, Subject = paste0("new", 1:30))
  set.seed(11)
  pr <- predict(one, nd, allow.new.levels = TRUE, interval = "prediction")
  # Per draw the new unit's response is normal around the population mean
  # with variance D + sigma^2: the limits are the mixture's quantiles.
  d <- drawsOf(one, c("beta[(Intercept)]", "beta[age]", "effect_var[(Intercept)]", "sigma2"))
  m <- d[, 1] + 11 * d[, 2]
  s <- sqrt(d[, 3] + d[, 4])
  q <- function(p) uniroot(function(x) mean(pnorm((x - m) / s)) - p, range(m) + c(-10, 10) * max(s))$root
  want <- q(0.975) - q(0.025)
  expect_equal(mean(pr[, 3] - pr[, 2]), want, tolerance = 0.04)
  expect_equal(want, 2 * 1.96 * sqrt(mean(d[, 3] + d[, 4])), tolerance = 0.05)
})

test_that("credible limits with an offset are posterior_epred()'s quantiles and move with it", {
  d <- ortho
  d$off <- seq(-2, 2, length.out = nrow(d))
  f <- conv(formula = distance ~ age + offset(off), data = d, chains = 1)
  nd <- d[c(1, 30, 77), ]
  for (lv in c("unit", "population")) {
    ci <- predict(f, nd, level = lv, interval = "credible", probs = c(0.05, 0.5, 0.9))
    ep <- posterior_epred(f, nd, level = lv)
    expect_equal(unname(ci[, -1]), unname(t(apply(ep, 2, quantile, c(0.05, 0.5, 0.9)))),
                 tolerance = 1e-10, label = lv)
    expect_equal(unname(ci[, 1]), unname(colMeans(ep)), tolerance = 1e-10, label = lv)
    moved <- nd
    moved$off <- moved$off + c(10, -3, 0)
    shift <- predict(f, moved, level = lv, interval = "credible", probs = c(0.05, 0.5, 0.9)) - ci
    expect_equal(unname(shift), matrix(c(10, -3, 0), 3, 4), tolerance = 1e-8, label = lv)
  }
})

test_that("logLik() counts the parameters as lme4 does", {
  skip_if_not_installed("lme4")
  d <- ortho
  d$age2 <- 2 * d$age
  cases <- list(
    list(fit = fit, lmer = distance ~ Sex + age + (age || Subject)),
    list(fit = conv(formula = distance ~ age, random = ~ 1 | Subject, chains = 1),
         lmer = distance ~ age + (1 | Subject)),
    list(fit = suppressMessages(conv(formula = distance ~ age + age2, data = d, random = ~ 1 | Subject, chains = 1)),
         lmer = distance ~ age + age2 + (1 | Subject)),
    list(fit = conv(formula = distance ~ Sex, chains = 1), lmer = distance ~ Sex + age + (age || Subject)))
  for (cs in cases) {
    ref <- suppressMessages(lme4::lmer(cs$lmer, data = d))
    L <- logLik(cs$fit)
    expect_identical(as.integer(attr(L, "df")), as.integer(attr(logLik(ref), "df")),
                     label = deparse(cs$lmer))
    expect_equal(AIC(L), -2 * as.numeric(L) + 2 * attr(L, "df"))
  }
  # A smooth adds one variance, as gamm4 counts it: its linear trend is in
  # the fixed design already.
  sm <- conv(smooth = ~ s(age, k = 4), chains = 1)
  expect_identical(attr(logLik(sm), "df"), attr(logLik(fit), "df") + 1L)
})

test_that("tidy(effects = \"ran_vals\") and augment() give broom.mixed's layout for lmer fits", {
  skip_if_not_installed("broom.mixed")
  skip_if_not_installed("lme4")
  ref <- lme4::lmer(distance ~ Sex + age + (age | Subject), data = ortho)
  want <- broom.mixed::tidy(ref, effects = "ran_vals", conf.int = TRUE)
  td <- broom.mixed::tidy(fit, effects = "ran_vals", conf.int = TRUE, conf.level = 0.8)
  expect_identical(names(td), names(want))
  expect_identical(paste(td$term, td$level), paste(want$term, want$level))
  expect_identical(unique(td$effect), "ran_vals")
  expect_identical(unique(td$group), "Subject")
  b <- drawsOf(fit, paste0("b[", td$level, ",", td$term, "]"))
  expect_equal(td$estimate, unname(colMeans(b)), tolerance = 1e-10)
  expect_equal(td$std.error, unname(apply(b, 2, sd)), tolerance = 1e-10)
  expect_equal(td$conf.low, unname(apply(b, 2, quantile, 0.1)), tolerance = 1e-10)
  expect_equal(td$conf.high, unname(apply(b, 2, quantile, 0.9)), tolerance = 1e-10)
  both <- broom.mixed::tidy(fit, effects = c("fixed", "ran_vals"))
  # No t statistic: a posterior has none.
  expect_identical(names(both), setdiff(names(broom.mixed::tidy(ref, effects = c("fixed", "ran_vals"))),
                                        "statistic"))
  expect_identical(both$effect, rep(c("fixed", "ran_vals"), c(3L, 54L)))
  # Units whose draws were not kept keep their estimate, without a spread.
  some <- conv(keep = "M01")
  ts <- broom.mixed::tidy(some, effects = "ran_vals")
  expect_equal(ts$estimate, td$estimate, tolerance = 1e-10)
  expect_identical(which(!is.na(ts$std.error)), which(td$level == "M01"))
  expect_equal(ts$std.error[td$level == "M01"], td$std.error[td$level == "M01"], tolerance = 1e-10)

  au <- broom.mixed::augment(fit)
  expect_true(all(c(names(ortho), ".fitted", ".resid", ".fixed") %in% names(au)))
  expect_true(all(c(".fitted", ".resid", ".fixed") %in% names(broom.mixed::augment(ref))))
  expect_equal(au$.fitted, unname(fitted(fit)))
  expect_equal(au$.resid, unname(residuals(fit)))
  expect_equal(au$.fixed, unname(fitted(fit, level = "population")))
  expect_equal(au$distance, ortho$distance)
  # The data given to korvelin() under na.exclude: dropped rows get NA.
  dn <- ortho
  dn$distance[c(2, 40)] <- NA
  fn <- conv(data = dn, na.action = na.exclude, chains = 1)
  an <- broom.mixed::augment(fn, data = dn)
  expect_identical(nrow(an), nrow(dn))
  expect_identical(which(is.na(an$.fitted)), c(2L, 40L))
  expect_equal(an$.resid, unname(residuals(fn)))
  expect_identical(nrow(broom.mixed::augment(fn)), nrow(dn) - 2L)
  expect_error(broom.mixed::augment(fn, data = dn[1:10, ]), "'data'")
  nd <- data.frame(age = 9, Sex = "Male", Subject = c("M01", "new"))
  an <- broom.mixed::augment(fit, newdata = nd, allow.new.levels = TRUE)
  expect_equal(an$.fitted, unname(predict(fit, nd, allow.new.levels = TRUE)))
})

test_that("the toolkit's multivariate normal refuses a covariance smaller than the mean", {
  set.seed(1)
  before <- .Random.seed
  for (cov in list(diag(2), matrix(1, 3, 2), matrix(1, 2, 3), matrix(0, 0, 0))) {
    expect_error(toolkit("rmvnorm", matrix(0, 3, 1), cov), "covariance is smaller than the mean")
  }
  expect_error(toolkit("rmvnorm", matrix(0, 0, 1), diag(2)), "mean has no rows")
  expect_identical(.Random.seed, before)
})

test_that("the density panel of a positive quantity puts no mass below zero", {
  pdf(NULL)
  on.exit(dev.off())
  set.seed(2)
  v <- rexp(2000, 2)
  den <- korvelin:::.draw_density(v, "alpha")
  expect_gte(min(den$x), 0)
  # Reflected at zero: the whole mass on the positive side, and the density
  # at zero near the true 2 instead of half of it.
  expect_equal(sum(den$y) * diff(den$x[1:2]), 1, tolerance = 0.02)
  expect_gt(den$y[1], 1.5)
  # A quantity that may be negative keeps the plain kernel density.
  expect_lt(min(korvelin:::.draw_density(v - 1, "beta[age]")$x), -1)
  expect_identical(names(korvelin:::.draw_density(c(1, 3, 3, 2), "n_clusters")), c("1", "2", "3"))
  expect_identical(plot(fit, which = c("trace", "clusters", "effects")), fit)
})

test_that("a new unit's effects are drawn with the whole within-component covariance", {
  S <- 20000L
  # Row 1 reads the first effect, row 2 the second: eta holds the draws.
  Z <- diag(2)
  run <- function(w, loc, Dfull) {
    mix <- list(w = w, loc = loc, Dfull = Dfull)
    korvelin:::.add_new_units(NULL, matrix(0, S, 2), Z, c("a", "a"), matrix(0, S, 1), mix)
  }
  V <- matrix(c(2, 0.9, 0.9, 0.5), 2)
  set.seed(4)
  b <- run(matrix(1, S, 1), list(matrix(3, S, 1), matrix(-1, S, 1)), array(rep(V, each = S), c(S, 2, 2)))
  # Deviations from G's mean, which one component puts at its location.
  expect_equal(colMeans(b), c(0, 0), tolerance = 0.03)
  expect_equal(cov(b), V, tolerance = 0.03)
  # Two components: a component by its weight, then the normal around it,
  # so G's covariance adds the spread of the locations.
  w <- matrix(c(0.25, 0.75), S, 2, byrow = TRUE)
  loc <- list(matrix(c(-3, 1), S, 2, byrow = TRUE), matrix(0, S, 2))
  b2 <- run(w, loc, array(rep(V, each = S), c(S, 2, 2)))
  expect_equal(cov(b2), V + diag(c(3, 0)), tolerance = 0.05)
  # With a diagonal covariance the draws are the per-column normals of the
  # same stream: the component's uniform, then one normal per column.
  D <- c(4, 0.25)
  set.seed(9)
  got <- run(w, loc, array(c(rep(D[1], S), rep(0, 2 * S), rep(D[2], S)), c(S, 2, 2)))
  set.seed(9)
  k <- ifelse(runif(S) * 1 > 0.25, 2L, 1L)
  # G's mean is zero in both columns here.
  want <- cbind(c(-3, 1)[k] + 2 * rnorm(S), 0.5 * rnorm(S))
  expect_equal(got, want, tolerance = 1e-12)
})
