# Statistical validation: normal random effects against nlme, recovery of two
# groups of units, and agreement of independent chains.

# Units in two well-separated groups of intercepts, a common slope in x.
twoGroupData <- function(n = 30, ni = 6, gap = 3) {
  set.seed(11)
  group <- rep(1:2, length.out = n)
  b <- ifelse(group == 1, -gap, gap) + rnorm(n, sd = 0.3)
  unit <- rep(seq_len(n), each = ni)
  x <- rnorm(n * ni)
  d <- data.frame(y = 1 + 0.8 * x + b[unit] + rnorm(n * ni, sd = 0.5), x = x,
                  unit = factor(sprintf("u%02d", unit)))
  list(data = d, group = setNames(group, levels(d$unit)), effects = b)
}

# Adjusted Rand index of two partitions (Hubert and Arabie).
adjustedRand <- function(a, b) {
  tab <- table(a, b)
  pairs <- function(x) sum(x * (x - 1) / 2)
  index <- pairs(tab)
  expected <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(sum(tab))
  top <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
  (index - expected) / (top - expected)
}

test_that("the adjusted Rand index is 1 for equal partitions and about 0 for unrelated ones", {
  expect_equal(adjustedRand(c(1, 1, 2, 2, 3), c(5, 5, 7, 7, 9)), 1)
  expect_equal(adjustedRand(c(1, 1, 2, 2), c(1, 2, 1, 2)), -0.5)
  set.seed(1)
  expect_lt(abs(adjustedRand(sample(3, 300, TRUE), sample(3, 300, TRUE))), 0.05)
})

test_that("with one component the fit agrees with nlme::lme on Orthodont", {
  ortho <- as.data.frame(nlme::Orthodont)
  ref <- nlme::lme(distance ~ age + Sex, random = list(Subject = nlme::pdDiag(~ age)),
                   data = ortho)
  fit <- korvelin(distance ~ age + Sex, random = ~ age | Subject, data = ortho,
                  components = 1, alpha = 1, iter = 3000, chains = 1, seed = 2,
                  progress = FALSE)
  d <- fit$draws[[1]]
  expect_true(all(d[, "n_clusters"] == 1))
  post <- fixef(fit)
  sds <- apply(d[, paste0("beta[", names(post), "]")], 2, sd)
  z <- (post - nlme::fixef(ref)) / sds
  expect_true(all(abs(z) < 1), label = paste(round(z, 2), collapse = " "))
  # The error variance is close too.
  expect_lt(abs(mean(d[, "sigma2"]) - ref$sigma^2) / sd(d[, "sigma2"]), 1)
})

test_that("two well-separated groups of units are recovered", {
  sim <- twoGroupData()
  fit <- korvelin(y ~ x, random = ~ 1 | unit, data = sim$data, components = 10,
                  iter = 2000, chains = 1, seed = 4, progress = FALSE)
  cl <- clusters(fit)
  ari <- adjustedRand(cl$partition, sim$group[names(cl$partition)])
  expect_gte(ari, 0.9)
  expect_identical(length(cl$sizes), 2L)
  s <- summary(fit)$table
  # The population intercept is the units' average intercept.
  truth <- c("beta[(Intercept)]" = 1 + mean(sim$effects), "beta[x]" = 0.8)
  for (v in names(truth)) {
    expect_true(s[v, "2.5%"] < truth[[v]] && truth[[v]] < s[v, "97.5%"], label = v)
  }
})

test_that("four chains on the two-group data agree (R-hat below 1.05)", {
  sim <- twoGroupData()
  fit <- korvelin(y ~ x, random = ~ 1 | unit, data = sim$data, components = 10,
                  iter = 3000, chains = 4, seed = 5, progress = FALSE)
  s <- summary(fit)$table
  rh <- s$rhat
  names(rh) <- rownames(s)
  expect_true(all(rh < 1.05, na.rm = TRUE), label = paste(names(rh), round(rh, 3), collapse = "; "))
  expect_false(anyNA(rh[c("sigma2", "beta[(Intercept)]", "beta[x]", "alpha")]))
})

test_that("with one component, coefficients and variances agree with nlme::lme (REML) on seven data sets", {
  tab <- validationTable(iter = 4000, chains = 4)
  bad <- validationFailures(tab)
  expect_identical(bad, integer(0),
                   label = paste(capture.output(print(tab[bad, ])), collapse = "\n"))
  # The variances that REML leaves poorly determined (Orthodont's age slope,
  # CO2's plant intercept) are held only to their order of magnitude.
  loose <- tab[tab$kind == "variance" & !tab$determined, ]
  expect_true(nrow(loose) > 0 && all(loose$median_ratio > 0.3 & loose$median_ratio < 3))
  # Both settings of standardize fit one model.
  on <- tab[tab$standardize, ]
  off <- tab[!tab$standardize, ]
  cf <- on$kind == "coefficient"
  expect_true(all(abs(on$post_mean[cf] - off$post_mean[cf]) < 0.15 * on$se[cf]))
  expect_true(all(abs(on$post_median[!cf] / off$post_median[!cf] - 1) < 0.1))
})

test_that("with one component, coefficients, sds and correlations agree with lmer (REML) on correlated, crossed and nested models", {
  skipUnderSanitizer()
  tab <- lmerValidationTable(iter = 6000, chains = 4)
  show <- function(rows) paste(capture.output(korvelin:::.lmer_validation_print(tab[rows, ])), collapse = "\n")
  # Eight models, every quantity lmer reports, matched to a draw.
  expect_identical(length(unique(tab$model)), 8L)
  expect_false(anyNA(tab$post_median))
  # The criteria must bind somewhere: sds and correlations that REML
  # determines well, among them Oxboys' correlation and both Penicillin sds.
  expect_gte(sum(tab$kind == "sd" & tab$determined), 15)
  expect_true(tab$determined[tab$data == "Oxboys" & tab$kind == "correlation"])
  expect_true(all(tab$determined[tab$data == "Penicillin"]))
  # lmer's standard errors take the variances as known. On BodyWeight with
  # (Time | Rat) (16 rats, diets of 4, 4 and 8) and on Penicillin (6
  # samples) the coefficients' posterior sds are 1.3 to 1.5 times them,
  # because the posterior integrates over the variances: the test below
  # shows the sampler's sds are the ones its variance draws imply. These
  # rows are held to |z| and to that range; every other row to the limits.
  known <- c("BodyWeight weight ~ Time + Diet + (Time | Rat) (Intercept)",
             "BodyWeight weight ~ Time + Diet + (Time | Rat) Diet2",
             "Penicillin diameter ~ 1 + (1 | plate) + (1 | sample) (Intercept)")
  key <- paste(tab$data, tab$model, tab$quantity)
  bad <- lmerValidationFailures(tab)
  expect_true(all(known %in% key))
  expect_identical(setdiff(key[bad], known), character(0), label = show(bad))
  k <- key %in% known
  expect_true(all(abs(tab$z[k]) < 0.2 & tab$sd_ratio[k] > 1 & tab$sd_ratio[k] < 1.6), label = show(which(k)))
})

test_that("the coefficients' posterior sds are those their variance draws imply, and lmer's at its own variances", {
  skipUnderSanitizer()
  cases <- korvelin:::.lmer_cases()
  for (cs in cases[c(3, 7)]) {
    ref <- lme4::lmer(cs$formula, data = cs$data, control = lme4::lmerControl(optimizer = "bobyqa"))
    # The implied sds at lmer's variances are lmer's standard errors.
    expect_equal(impliedCoefSd(ref, lmerVariances(ref)), sqrt(diag(as.matrix(vcov(ref)))),
                 tolerance = 1e-6, label = cs$name)
    mixture <- if (is.null(cs$mixture)) names(ref@flist)[1] else all.vars(cs$mixture)
    # Penicillin's whole-number diameters draw a warning about the response.
    fit <- suppressWarnings(korvelin(cs$formula, data = cs$data, mixture = cs$mixture, components = 1,
                                     iter = 4000, chains = 2, seed = 3, progress = FALSE))
    dr <- do.call(rbind, fit$draws)
    implied <- impliedCoefSd(ref, drawVariances(ref, dr, mixture, round(seq(1, nrow(dr), length.out = 400))))
    post <- apply(dr[, paste0("beta[", names(implied), "]"), drop = FALSE], 2, sd)
    expect_true(all(abs(post / implied - 1) < 0.08),
                label = paste(cs$name, paste(round(post / implied, 3), collapse = " ")))
  }
})

test_that("a factor's sd is the same whether its effects are the mixture's or a further factor's", {
  skipUnderSanitizer()
  # With one component both are normal effects under half-t priors of
  # nearly the same scale, so on Penicillin the crossed plate and sample sds
  # agree between the two fits (sample: 6 levels, where a wrong count of
  # levels in the further factor's covariance shows).
  pen <- as.data.frame(lme4::Penicillin)
  sds <- function(mixture) {
    fit <- suppressWarnings(korvelin(diameter ~ 1 + (1 | plate) + (1 | sample), data = pen,
                                     mixture = mixture, components = 1, iter = 6000, chains = 4,
                                     seed = 5, progress = FALSE))
    vc <- VarCorr(fit)
    own <- stats::setNames(vc$sd[["(Intercept)"]], vc$group)
    other <- vapply(vc$factors, function(f) f$sd[["(Intercept)"]], 0)
    c(own, other, sigma = vc$sigma)[c("plate", "sample", "sigma")]
  }
  a <- sds(~ plate)
  b <- sds(~ sample)
  expect_true(all(abs(a / b - 1) < 0.08), label = paste(round(a / b, 3), collapse = " "))
})
