# lme4's random-effects syntax in `formula`, the mixture's grouping factor,
# and the messages for what korvelin does not fit.

# Eight units of five rows; a and b nest (b's codes repeat across a), h crosses g.
formulaData <- function() {
  set.seed(11)
  d <- data.frame(g = factor(rep(sprintf("u%d", 1:8), each = 5)), x = rep(0:4, 8))
  d$a <- rep(1:2, each = 20)
  d$b <- rep(rep(1:2, each = 5), 4)
  d$h <- factor(rep(c("p", "q", "r", "s", "t"), 8))
  d$w <- rep(rnorm(8), each = 5)
  d$one <- factor("only")
  d$f <- factor(rep(c("lo", "hi"), 20))
  d$trt <- factor(rep(c("c", "t"), each = 20))
  d$id <- factor(seq_len(40))
  d$y <- 3 + 0.5 * d$x + rep(rnorm(8, sd = 2), each = 5) + rnorm(40, sd = 0.5)
  d
}

quickFit <- function(..., data = formulaData()) {
  korvelin(..., data = data, components = 3, iter = 40, burnin = 20, chains = 1,
           seed = 3, progress = FALSE)
}

termSummary <- function(t) {
  c(effects = paste(deparse(t$formula[[2L]]), collapse = ""), label = t$label,
    correlated = as.character(t$correlated))
}

test_that("formulas parse into the fixed part and lme4's terms", {
  cases <- list(
    list(f = y ~ x + (x | g), fixed = "y ~ x",
         terms = list(c("x", "g", "TRUE")), merged = c("~x", "TRUE")),
    list(f = y ~ x + (x || g), fixed = "y ~ x",
         terms = list(c("x", "g", "FALSE")), merged = c("~x", "FALSE")),
    list(f = y ~ x + (1 | g) + (0 + x | g), fixed = "y ~ x",
         terms = list(c("1", "g", "TRUE"), c("0 + x", "g", "TRUE")), merged = c("~1 + x", "FALSE")),
    list(f = y ~ (0 + x | g) + (1 | g), fixed = "y ~ 1",
         terms = list(c("0 + x", "g", "TRUE"), c("1", "g", "TRUE")), merged = c("~1 + x", "FALSE")),
    list(f = y ~ (1 | a/b), fixed = "y ~ 1",
         terms = list(c("1", "a", "TRUE"), c("1", "a:b", "TRUE"))),
    list(f = y ~ x + (x || a/b/g), fixed = "y ~ x",
         terms = list(c("x", "a", "FALSE"), c("x", "a:b", "FALSE"), c("x", "a:b:g", "FALSE"))),
    list(f = y ~ x + (1 | a:b), fixed = "y ~ x",
         terms = list(c("1", "a:b", "TRUE")), merged = c("~1", "TRUE")),
    list(f = y ~ 0 + x + ((1 | g)), fixed = "y ~ 0 + x",
         terms = list(c("1", "g", "TRUE")), merged = c("~1", "TRUE")),
    list(f = y ~ x * w + (1 | g) + (1 | h) + f, fixed = "y ~ x * w + f",
         terms = list(c("1", "g", "TRUE"), c("1", "h", "TRUE"))),
    list(f = y ~ I(x > 1 | w > 0) + (1 | g), fixed = "y ~ I(x > 1 | w > 0)",
         terms = list(c("1", "g", "TRUE")), merged = c("~1", "TRUE")),
    list(f = y ~ x + (x + f | g) - 1, fixed = "y ~ x - 1",
         terms = list(c("x + f", "g", "TRUE")), merged = c("~x + f", "TRUE")),
    list(f = y ~ x, random = ~ x | g, fixed = "y ~ x",
         terms = list(c("x", "g", "TRUE")), merged = c("~x", "TRUE")),
    list(f = y ~ x, random = ~ x || g, fixed = "y ~ x",
         terms = list(c("x", "g", "FALSE")), merged = c("~x", "FALSE")),
    list(f = y ~ x, random = ~ (1 | g) + (0 + x | g), fixed = "y ~ x",
         terms = list(c("1", "g", "TRUE"), c("0 + x", "g", "TRUE")), merged = c("~1 + x", "FALSE")))
  for (cs in cases) {
    p <- korvelin:::.parse_formulas(cs$f, cs$random)
    lab <- paste(deparse(cs$f), if (!is.null(cs$random)) deparse(cs$random))
    expect_identical(paste(deparse(p$fixed), collapse = ""), cs$fixed, label = lab)
    expect_identical(lapply(p$bars, termSummary),
                     lapply(cs$terms, stats::setNames, c("effects", "label", "correlated")), label = lab)
    expect_identical(p$arg, if (is.null(cs$random)) "formula" else "random", label = lab)
    if (!is.null(cs$merged)) {
      m <- korvelin:::.mixture_terms(p, NULL)
      expect_identical(c(paste(deparse(m$formula), collapse = ""), as.character(m$correlated)),
                       cs$merged, label = lab)
    }
  }
})

test_that("the parsed terms agree with lme4's reading of the same formula", {
  skip_if_not_installed("lme4")
  d <- formulaData()
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  for (f in list(y ~ x + (x | g), y ~ (1 | a/b), y ~ x + (1 | g) + (1 | h), y ~ (x || g))) {
    lf <- suppressMessages(suppressWarnings(lme4::lFormula(f, data = d,
      control = lme4::lmerControl(check.nobs.vs.nRE = "ignore", check.nlev.gtreq.5 = "ignore"))))
    p <- korvelin:::.parse_formulas(f, NULL)
    # lme4 labels the nested factor of a/b as b:a.
    sorted <- function(l) vapply(strsplit(l, ":", fixed = TRUE), function(v) paste(sort(v), collapse = ":"), "")
    expect_setequal(sorted(vapply(p$bars, `[[`, "", "label")), sorted(names(lf$reTrms$cnms)))
    expect_identical(paste(deparse(p$fixed), collapse = ""),
                     paste(deparse(lme4::nobars(f)), collapse = ""))
  }
})

test_that("random = ~ x | g and (x | g) in formula build the same model and draws", {
  pairs <- list(
    list(a = list(formula = y ~ x + (x | g)), b = list(formula = y ~ x, random = ~ x | g)),
    list(a = list(formula = y ~ x + (x || g)), b = list(formula = y ~ x, random = ~ x || g)),
    list(a = list(formula = y ~ x + (1 | g) + (0 + x | g)),
         b = list(formula = y ~ x, random = ~ x || g), same = "draws"))
  for (pr in pairs) {
    fa <- do.call(quickFit, pr$a)
    fb <- do.call(quickFit, pr$b)
    lab <- deparse(pr$a$formula)
    if (is.null(pr$same)) expect_equal(fa$model, fb$model, label = lab)
    expect_identical(fa$model[c("formula", "effect_names", "group_label", "units", "correlated", "Z")],
                     fb$model[c("formula", "effect_names", "group_label", "units", "correlated", "Z")],
                     label = lab)
    expect_identical(fa$draws, fb$draws, label = lab)
  }
  fit <- quickFit(formula = y ~ x + (x | g))
  expect_true(fit$model$correlated)
  expect_identical(fit$model$effect_names, c("(Intercept)", "x"))
  expect_length(fit$model$bars, 1L)
  expect_false(quickFit(formula = y ~ x + (1 | g) + (0 + x | g))$model$correlated)
})

test_that("mixture picks the grouping factor; a:b groups by combinations", {
  d <- formulaData()
  # One grouping factor: mixture may name it or be left out.
  base <- quickFit(formula = y ~ x + (1 | a:b), data = d)
  named <- quickFit(formula = y ~ x + (1 | a:b), mixture = "a:b", data = d)
  byFormula <- quickFit(formula = y ~ x + (1 | a:b), mixture = ~ a:b, data = d)
  expect_identical(named$draws, base$draws)
  expect_identical(byFormula$draws, base$draws)
  # lme4 labels the inner factor of a/b as b:a; either order names it.
  expect_identical(quickFit(formula = y ~ x + (1 | a:b), mixture = ~ b:a, data = d)$draws, base$draws)
  expect_identical(base$model$units, c("1:1", "1:2", "2:1", "2:2"))
  expect_identical(base$model$group_label, "a:b")
  expect_identical(as.integer(base$model$sizes), rep(10L, 4))
  # New rows find their unit through the same combination of codes.
  nd <- d[c(1, 6, 21, 40), ]
  expect_equal(unname(predict(base, nd, level = "unit")), unname(fitted(base)[c(1, 6, 21, 40)]))
  nd$b[1] <- 9L
  expect_error(predict(base, nd, level = "unit"), "allow.new.levels")
  p <- predict(base, nd, level = "unit", allow.new.levels = TRUE)
  expect_equal(unname(p[1]), unname(predict(base, nd[1, ], level = "population")))
})

test_that("bad formulas, groupings and arguments stop with a message naming the cause", {
  d <- formulaData()
  # One unit of five rows with x varying, seven of one row: that unit's rows
  # identify its slope, but there are fewer observations than unit effects.
  sparse <- d[c(1:5, seq(6, 36, by = 5)), ]
  cases <- list(
    list(quote(quickFit(formula = y ~ x + (1 | g) + (1 | h))),
         "'mixture' is needed: the random-effects terms have the grouping factors 'g', 'h'; name the one"),
    list(quote(quickFit(formula = y ~ x + (1 | g) + (1 | h), mixture = ~ k)),
         "'mixture' names 'k', which is not the grouping factor of a random-effects term; the choices are 'g', 'h'"),
    list(quote(quickFit(formula = y ~ x + (1 | g), mixture = 3)),
         "'mixture' must be a one-sided formula such as ~ Subject or the name of a grouping factor"),
    list(quote(quickFit(formula = y ~ x + (1 | g) + (1 | nosuch), mixture = ~ g)),
         "'formula' term (1 | nosuch) has the grouping variable 'nosuch', which is not in 'data'"),
    list(quote(quickFit(formula = y ~ x + (1 | one))),
         "'formula' term (1 | one) has grouping factor 'one' with one level only"),
    list(quote(quickFit(formula = y ~ x + (x | id))),
         "'formula' term (x | id) has random slopes, but every level of 'id' has one observation"),
    list(quote(quickFit(formula = y ~ x + (w | g))),
         "'formula' term (w | g): w is constant within every level of 'g', so a unit's slope cannot be told from its intercept"),
    list(quote(quickFit(formula = y ~ x + (x + trt | g))),
         "'formula' term (x + trt | g): trtt is constant within every level of 'g'"),
    list(quote(quickFit(formula = y ~ x + (0 + trt | g))),
         "'formula' term (0 + trt | g) has 2 effects per level of 'g' (trtc, trtt), more than the rows of any level identify (at most 1)"),
    list(quote(quickFit(formula = y ~ x + (0 + h | g))),
         "'formula' term (0 + h | g) has 40 unit effects (5 for each of 8 levels of 'g') but only 40 observations"),
    list(quote(quickFit(formula = y ~ x + (x | g), data = sparse)),
         "'formula' term (x | g) has 16 unit effects (2 for each of 8 levels of 'g') but only 12 observations"),
    list(quote(quickFit(formula = y ~ x + (1 | Seed))),
         "'formula' term (1 | Seed) has the grouping variable 'Seed', which is not in 'data'"),
    list(quote(quickFit(formula = y ~ x + (1 | g), random = ~ 1 | g)),
         "'random' is given and 'formula' has the random-effects term (1 | g): give the random effects in one of them"),
    list(quote(quickFit(formula = y ~ x * (1 | g))),
         "'formula' has a random-effects term inside another term"),
    list(quote(quickFit(formula = y ~ x + (1 | g + h))),
         "'formula' term (1 | g + h) has crossed grouping factors (g + h): write them as separate terms, (1 | g) + (1 | h)"),
    list(quote(quickFit(formula = y ~ x + (1 | g) + (x | g))),
         "'formula' terms (1 | g), (x | g) give the effect '(Intercept)' of g more than once"),
    list(quote(korvelin(y ~ x + (1 | g), formulaData())),
         "'data' is missing: the data frame given second is taken as 'random'; write data = ..."),
    list(quote(quickFit(formula = y ~ x)),
         "'random' is missing: give random = ~ terms | group, or put (terms | group) in 'formula'"),
    list(quote(quickFit(formula = y ~ x + (1 | g), family = binomial(link = "cloglog"))),
         "'family' binomial(link = \"cloglog\") is not available: the binomial family with the logit or probit link (binomial(), binomial(link = \"probit\")), poisson (log link), negbinomial() (log link) and gaussian (identity link) are available; for other links use lme4::glmer for now"),
    list(quote(quickFit(formula = y ~ x + (1 | g), family = poisson(link = "sqrt"))),
         "'family' poisson(link = \"sqrt\") is not available: the binomial family with the logit or probit link"),
    list(quote(quickFit(formula = y ~ x + (1 | g), family = "Gamma")),
         "'family' Gamma(link = \"inverse\") is not available"),
    list(quote(quickFit(formula = y ~ x + (1 | g), family = gaussian(link = "log"))),
         "'family' gaussian(link = \"log\") is not available: the binomial family with the logit or probit link (binomial(), binomial(link = \"probit\")), poisson (log link), negbinomial() (log link) and gaussian (identity link) are available; transform the response instead"),
    list(quote(quickFit(formula = y ~ x + (1 | g), family = 2)),
         "'family' must be a family such as binomial(link = \"probit\") or gaussian()"),
    list(quote(quickFit(formula = y ~ x, random = (1 | Seed))),
         "'random' must be a one-sided formula: write random = ~ 1 | Seed, or put (1 | Seed) in 'formula'"),
    list(quote(quickFit(formula = y ~ x, random = x || g)),
         "'random' must be a one-sided formula: write random = ~ x || g, or put (x || g) in 'formula'"),
    list(quote(quickFit(formula = y ~ x + (1 | g), correlation = stop("evaluated"))),
         "'correlation' is not an argument of korvelin()"),
    list(quote(quickFit(formula = y ~ x + (1 | g), correlation = nlme::corAR1(), REML = stop("evaluated"))),
         "'correlation', 'REML' are not arguments of korvelin()"))
  for (cs in cases) {
    expect_error(eval(cs[[1L]]), cs[[2L]], fixed = TRUE, label = deparse(cs[[1L]]))
  }
  expect_warning(quickFit(formula = y ~ x + g + (1 | g)),
                 "grouping factor 'g' is also in the fixed effects (g): its fixed coefficients and the unit effects trade off",
                 fixed = TRUE)
})

test_that("gaussian is accepted in every form, and the grouping factor's variables may stay fixed", {
  ref <- quickFit(formula = y ~ x + (1 | g))
  for (fam in list(gaussian, gaussian(), "gaussian", stats::gaussian(link = "identity"))) {
    expect_identical(quickFit(formula = y ~ x + (1 | g), family = fam)$draws, ref$draws)
  }
  # A nesting factor among the fixed effects is the usual nested design.
  expect_no_warning(quickFit(formula = y ~ x + factor(a) + (1 | a:b)))
})
