# The validation against nlme::lme: one-component fits and REML fits with a
# diagonal random-effects covariance on the same columns, on standard data
# sets; the tests, tools/validation.R and the vignette print the same table.

.validation_cases <- function() {
  co2 <- as.data.frame(datasets::CO2)
  co2$Plant <- factor(as.character(co2$Plant))
  co2$lconc <- log(co2$conc)
  list(
    list(name = "Orthodont", data = as.data.frame(nlme::Orthodont),
         fixed = distance ~ age + Sex, random = ~ age, group = "Subject"),
    list(name = "Oxboys", data = as.data.frame(nlme::Oxboys),
         fixed = height ~ age, random = ~ age, group = "Subject"),
    list(name = "BodyWeight", data = as.data.frame(nlme::BodyWeight),
         fixed = weight ~ Time + Diet, random = ~ Time, group = "Rat"),
    list(name = "Rail", data = as.data.frame(nlme::Rail),
         fixed = travel ~ 1, random = ~ 1, group = "Rail"),
    list(name = "Machines", data = as.data.frame(nlme::Machines),
         fixed = score ~ Machine, random = ~ 1, group = "Worker"),
    list(name = "ChickWeight", data = as.data.frame(datasets::ChickWeight),
         fixed = weight ~ Time + Diet, random = ~ Time, group = "Chick"),
    list(name = "CO2", data = co2,
         fixed = uptake ~ lconc + Type + Treatment, random = ~ 1, group = "Plant"))
}

# One row per quantity and data set and standardize setting: REML estimate
# and standard error, posterior mean, sd and median. The inverse-gamma prior
# of the effect variances is the one calibrated to REML's estimates; the
# half-t's posterior medians lie above them where there are few units (six
# rails, six workers), as the likelihood's right skew puts them.
.validation_table <- function(iter = 4000, chains = 4, cases = .validation_cases(),
                            priors = korvelin_priors(effectPrior = "inverse-gamma")) {
  rows <- list()
  for (cs in cases) {
    d <- cs$data
    d[[cs$group]] <- factor(as.character(d[[cs$group]]))
    re <- list(nlme::pdDiag(cs$random))
    names(re) <- cs$group
    ref <- nlme::lme(cs$fixed, random = re, data = d, method = "REML",
                     control = nlme::lmeControl(opt = "optim"))
    vc <- nlme::VarCorr(ref)
    revar <- as.numeric(vc[seq_len(nrow(vc) - 1L), "Variance"])
    names(revar) <- colnames(stats::model.matrix(cs$random, d))
    # A variance is well determined when lme's approximate 95% interval for
    # its sd reaches down to no less than half the estimate.
    iv <- tryCatch(nlme::intervals(ref, which = "var-cov"), error = function(e) NULL)
    determined <- if (is.null(iv)) rep(FALSE, length(revar)) else {
      r <- iv$reStruct[[1]]
      r[, "lower"] / r[, "est."] >= 0.5
    }
    rnd <- stats::as.formula(paste("~", paste(deparse(cs$random[[2]]), collapse = ""), "||", cs$group))
    for (st in c(TRUE, FALSE)) {
      fit <- korvelin(cs$fixed, random = rnd, data = d, components = 1, alpha = 1,
                      iter = iter, chains = chains, seed = 1, progress = FALSE,
                      standardize = st, priors = priors)
      dr <- do.call(rbind, fit$draws)
      fe <- nlme::fixef(ref)
      se <- sqrt(diag(stats::vcov(ref)))
      b <- dr[, paste0("beta[", names(fe), "]"), drop = FALSE]
      rows[[length(rows) + 1L]] <- data.frame(
        data = cs$name, standardize = st, quantity = names(fe), kind = "coefficient",
        reml = unname(fe), se = unname(se), determined = TRUE, post_mean = colMeans(b),
        post_sd = apply(b, 2, stats::sd), post_median = apply(b, 2, stats::median))
      v <- cbind(dr[, "sigma2"], dr[, paste0("effect_var[", names(revar), "]"), drop = FALSE])
      rows[[length(rows) + 1L]] <- data.frame(
        data = cs$name, standardize = st, quantity = c("sigma2", paste0("var ", names(revar))),
        kind = "variance", reml = c(ref$sigma^2, revar), se = NA_real_,
        determined = c(TRUE, determined),
        post_mean = colMeans(v), post_sd = apply(v, 2, stats::sd),
        post_median = apply(v, 2, stats::median))
    }
  }
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  tab$z <- (tab$post_mean - tab$reml) / tab$se
  tab$sd_ratio <- tab$post_sd / tab$se
  tab$median_ratio <- tab$post_median / tab$reml
  tab
}

# Rows outside the limits: coefficients within 0.2 standard errors with an
# sd 0.8 to 1.25 times the standard error; the medians of well-determined
# variances within 10%.
.validation_failures <- function(tab) {
  coefBad <- tab$kind == "coefficient" & (abs(tab$z) > 0.2 | tab$sd_ratio < 0.8 | tab$sd_ratio > 1.25)
  varBad <- tab$kind == "variance" & tab$determined & abs(tab$median_ratio - 1) > 0.1
  which(coefBad | varBad)
}

# The table as printed: one line per quantity and standardize setting.
.validation_print <- function(tab, digits = 3) {
  num <- function(x) ifelse(is.na(x), "", formatC(x, digits = digits, format = "g"))
  out <- data.frame(data = tab$data, standardize = tab$standardize, quantity = tab$quantity,
                    reml = num(tab$reml), se = num(tab$se), mean = num(tab$post_mean),
                    sd = num(tab$post_sd), median = num(tab$post_median),
                    z = num(round(tab$z, 2)), sd_ratio = num(round(tab$sd_ratio, 2)),
                    median_ratio = num(round(tab$median_ratio, 2)),
                    determined = tab$determined)
  print(out, row.names = FALSE, right = TRUE)
  invisible(out)
}

#' Agreement with nlme on standard data sets
#'
#' Fits seven standard data sets (\code{Orthodont}, \code{Oxboys},
#' \code{BodyWeight}, \code{Rail}, \code{Machines}, \code{ChickWeight},
#' \code{CO2}) with one mixture component, with and without
#' \code{standardize}, and compares the posterior with \code{nlme::lme}
#' (REML, a diagonal random-effects covariance on the same columns). With one
#' component the model is the normal linear mixed model, so the two should
#' agree up to the prior.
#'
#' Per quantity: \code{z} is the distance of the posterior mean from the REML
#' estimate in lme standard errors, \code{sd_ratio} the posterior sd over that
#' standard error, and \code{median_ratio} the posterior median of a variance
#' over its REML estimate. A variance is \code{determined} when the lower end
#' of lme's approximate 95\% interval for its standard deviation is at least
#' half the estimate; otherwise its posterior is wide and skewed and its
#' median need not match a mode. The package's tests hold every row to
#' \eqn{|z| < 0.2}, \code{sd_ratio} between 0.8 and 1.25, and the medians of
#' determined variances within 10\%.
#'
#' @param iter,chains iterations per chain and number of chains of each fit.
#' @return A data frame of class \code{korvelin_validation}, one row per
#'   data set, \code{standardize} setting and quantity, with the REML
#'   estimate \code{reml} and standard error \code{se}, the posterior
#'   \code{post_mean}, \code{post_sd} and \code{post_median}, and \code{z},
#'   \code{sd_ratio}, \code{median_ratio}; it prints as a table.
#' @examples
#' \donttest{
#' tab <- korvelin_validation(iter = 500, chains = 1)
#' tab[tab$standardize, ]
#' }
#' @export
korvelin_validation <- function(iter = 4000, chains = 4) {
  .check_number(iter, "iter", whole = TRUE, min = 1)
  .check_number(chains, "chains", whole = TRUE, min = 1)
  structure(.validation_table(iter = iter, chains = chains),
            class = c("korvelin_validation", "data.frame"))
}

#' @export
print.korvelin_validation <- function(x, digits = 3, ...) {
  .validation_print(x, digits = digits)
  invisible(x)
}

# The validation against lme4::lmer: the same formulas, correlated (x | g),
# uncorrelated (x || g), crossed and nested, fitted with one component under
# the default half-t prior and by REML.
.lmer_cases <- function() {
  ortho <- as.data.frame(nlme::Orthodont)
  oxboys <- as.data.frame(nlme::Oxboys)
  rats <- as.data.frame(nlme::BodyWeight)
  correlated <- list(
    list(name = "Orthodont", data = ortho, formula = distance ~ age + (age | Subject)),
    list(name = "Oxboys", data = oxboys, formula = height ~ age + (age | Subject)),
    list(name = "BodyWeight", data = rats, formula = weight ~ Time + Diet + (Time | Rat)))
  uncorrelated <- lapply(correlated, function(cs) {
    f <- deparse(cs$formula)
    cs$formula <- stats::as.formula(sub("|", "||", f, fixed = TRUE))
    cs
  })
  c(correlated, uncorrelated, list(
    list(name = "Penicillin", data = as.data.frame(lme4::Penicillin),
         formula = diameter ~ 1 + (1 | plate) + (1 | sample), mixture = ~ plate),
    list(name = "Pastes", data = as.data.frame(lme4::Pastes),
         formula = strength ~ 1 + (1 | batch/cask), mixture = ~ batch)))
}

# A factor's label with its parts in order, so that lme4's cask:batch and
# korvelin's batch:cask compare equal.
.factor_key <- function(label) {
  vapply(strsplit(label, ":", fixed = TRUE), function(p) paste(sort(p), collapse = ":"), "")
}

# lmer's standard deviations and correlations, one row each, with the
# profile interval and whether REML determines the quantity: an sd whose
# lower 95% profile limit is at least half the estimate, a correlation whose
# interval is at most 0.5 wide. `||` splits a factor into groups g, g.1, ...,
# which count as g here.
.lmer_components <- function(ref) {
  vc <- as.data.frame(lme4::VarCorr(ref))
  factors <- names(ref@flist)
  base <- ifelse(vc$grp %in% c(factors, "Residual"), vc$grp, sub("\\.[0-9]+$", "", vc$grp))
  isSd <- is.na(vc$var2)
  profName <- ifelse(vc$grp == "Residual", "sigma",
                     ifelse(isSd, paste0("sd_", vc$var1, "|", base),
                            paste0("cor_", vc$var2, ".", vc$var1, "|", base)))
  ci <- tryCatch(suppressWarnings(suppressMessages(
    stats::confint(ref, parm = "theta_", method = "profile", oldNames = FALSE, quiet = TRUE))),
    error = function(e) NULL)
  lower <- upper <- rep(NA_real_, nrow(vc))
  if (!is.null(ci)) {
    hit <- match(profName, rownames(ci))
    lower <- ci[hit, 1]
    upper <- ci[hit, 2]
  }
  determined <- ifelse(isSd, !is.na(lower) & lower >= vc$sdcor / 2,
                       !is.na(lower) & !is.na(upper) & upper - lower <= 0.5)
  data.frame(factor = base, var1 = vc$var1, var2 = vc$var2,
             kind = ifelse(isSd, "sd", "correlation"), reml = vc$sdcor,
             lower = unname(lower), upper = unname(upper), determined = unname(determined),
             stringsAsFactors = FALSE)
}

# The posterior draws of one lmer component, matched by factor and columns:
# sqrt(sigma2), the mixture's D (effect_var, effect_cov) and the further
# factors' (re_var, re_cov).
.korvelin_component <- function(dr, row, mixture) {
  if (row$factor == "Residual") return(sqrt(dr[, "sigma2"]))
  own <- .factor_key(row$factor) == .factor_key(mixture)
  lab <- if (own) NULL else {
    labs <- unique(sub("^re_var\\[(.*),[^,]*\\]$", "\\1", grep("^re_var\\[", colnames(dr), value = TRUE)))
    labs[.factor_key(labs) == .factor_key(row$factor)]
  }
  variance <- function(a) {
    dr[, if (own) paste0("effect_var[", a, "]") else paste0("re_var[", lab, ",", a, "]")]
  }
  covariance <- function(a, b) {
    nm <- if (own) paste0("effect_cov[", c(a, b), ",", c(b, a), "]")
          else paste0("re_cov[", lab, ",", c(a, b), ",", c(b, a), "]")
    dr[, intersect(nm, colnames(dr))[1]]
  }
  if (row$kind == "sd") sqrt(variance(row$var1))
  else covariance(row$var1, row$var2) / sqrt(variance(row$var1) * variance(row$var2))
}

# One row per fixed coefficient, sd and correlation of every case: lmer's
# REML estimate (and standard error of a coefficient), the posterior mean,
# sd and median of a one-component korvelin fit of the same formula.
.lmer_validation_table <- function(iter = 6000, chains = 4, cases = .lmer_cases(),
                                   priors = korvelin_priors()) {
  rows <- list()
  for (cs in cases) {
    d <- cs$data
    # bobyqa, as lme4's older default: nloptwrap stops short of the optimum
    # on BodyWeight with (Time | Rat) (REML criterion 1159.76 against
    # 1159.34, the diets' standard errors 20.0 against 22.4).
    ref <- lme4::lmer(cs$formula, data = d, REML = TRUE,
                      control = lme4::lmerControl(optimizer = "bobyqa"))
    mixture <- if (is.null(cs$mixture)) names(ref@flist)[1] else all.vars(cs$mixture)[1]
    # Penicillin's diameters are whole numbers, which korvelin warns about.
    fit <- withCallingHandlers(
      korvelin(cs$formula, data = d, mixture = cs$mixture, components = 1,
               iter = iter, chains = chains, seed = 1, progress = FALSE, priors = priors),
      warning = function(w) if (grepl("distinct values", conditionMessage(w))) invokeRestart("muffleWarning"))
    dr <- do.call(rbind, fit$draws)
    model <- paste(deparse(cs$formula), collapse = "")
    fe <- lme4::fixef(ref)
    se <- sqrt(diag(as.matrix(stats::vcov(ref))))
    b <- dr[, paste0("beta[", names(fe), "]"), drop = FALSE]
    rows[[length(rows) + 1L]] <- data.frame(
      data = cs$name, model = model, quantity = names(fe), kind = "coefficient",
      reml = unname(fe), se = unname(se), lower = NA_real_, upper = NA_real_,
      determined = TRUE, post_mean = colMeans(b), post_sd = apply(b, 2, stats::sd),
      post_median = apply(b, 2, stats::median), stringsAsFactors = FALSE)
    comp <- .lmer_components(ref)
    draws <- vapply(seq_len(nrow(comp)), function(i) .korvelin_component(dr, comp[i, ], mixture),
                    numeric(nrow(dr)))
    what <- ifelse(comp$factor == "Residual", "sigma",
                   ifelse(comp$kind == "sd", paste0("sd ", comp$var1, " | ", comp$factor),
                          paste0("cor ", comp$var1, ",", comp$var2, " | ", comp$factor)))
    rows[[length(rows) + 1L]] <- data.frame(
      data = cs$name, model = model, quantity = what, kind = comp$kind,
      reml = comp$reml, se = NA_real_, lower = comp$lower, upper = comp$upper,
      determined = comp$determined, post_mean = colMeans(draws),
      post_sd = apply(draws, 2, stats::sd), post_median = apply(draws, 2, stats::median),
      stringsAsFactors = FALSE)
  }
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  tab$z <- (tab$post_mean - tab$reml) / tab$se
  tab$sd_ratio <- tab$post_sd / tab$se
  tab$median_ratio <- ifelse(tab$kind == "sd", tab$post_median / tab$reml, NA_real_)
  tab$median_diff <- ifelse(tab$kind == "correlation", tab$post_median - tab$reml, NA_real_)
  tab
}

# Rows outside the limits: coefficients within 0.2 standard errors with an
# sd 0.8 to 1.3 times the standard error; the medians of well-determined
# sds within 15% and of well-determined correlations within 0.15.
.lmer_validation_failures <- function(tab) {
  coefBad <- tab$kind == "coefficient" & (abs(tab$z) >= 0.2 | tab$sd_ratio < 0.8 | tab$sd_ratio > 1.3)
  sdBad <- tab$kind == "sd" & tab$determined & abs(tab$median_ratio - 1) > 0.15
  corBad <- tab$kind == "correlation" & tab$determined & abs(tab$median_diff) > 0.15
  which(coefBad | sdBad | corBad)
}

# The table as printed: a heading per data set and model, one line per
# quantity under it.
.lmer_validation_print <- function(tab, digits = 3) {
  num <- function(x) ifelse(is.na(x), "", formatC(x, digits = digits, format = "g"))
  out <- data.frame(quantity = tab$quantity, reml = num(tab$reml), se = num(tab$se),
                    profile = ifelse(is.na(tab$lower), "",
                                     paste0("(", num(tab$lower), ", ", num(tab$upper), ")")),
                    mean = num(tab$post_mean), sd = num(tab$post_sd), median = num(tab$post_median),
                    z = num(round(tab$z, 2)), sd_ratio = num(round(tab$sd_ratio, 2)),
                    median_ratio = num(round(tab$median_ratio, 2)),
                    median_diff = num(round(tab$median_diff, 2)),
                    determined = tab$determined)
  head <- paste0(tab$data, ": ", tab$model)
  for (h in unique(head)) {
    cat(h, "\n")
    print(out[head == h, ], row.names = FALSE, right = TRUE)
  }
  invisible(out)
}

#' Agreement with lme4 on correlated, crossed and nested models
#'
#' Fits \code{lme4::lmer} (REML) and a one-component \code{korvelin()} with
#' the default priors to the same formulas: \code{distance ~ age + (age |
#' Subject)} on \code{nlme::Orthodont}, \code{height ~ age + (age |
#' Subject)} on \code{nlme::Oxboys}, \code{weight ~ Time + Diet + (Time |
#' Rat)} on \code{nlme::BodyWeight}, the same three with \code{||}, the
#' crossed \code{diameter ~ 1 + (1 | plate) + (1 | sample)} on
#' \code{lme4::Penicillin} (mixture on plate) and the nested
#' \code{strength ~ 1 + (1 | batch/cask)} on \code{lme4::Pastes} (mixture on
#' batch).
#'
#' Per fixed coefficient, \code{z} is the distance of the posterior mean
#' from lmer's estimate in lmer standard errors and \code{sd_ratio} the
#' posterior sd over that standard error; per standard deviation of an
#' effect or of the error, \code{median_ratio} is the posterior median over
#' lmer's estimate, and per correlation \code{median_diff} the posterior
#' median less lmer's. An sd is \code{determined} when the lower end of
#' lmer's 95\% profile interval is at least half the estimate, a correlation
#' when its profile interval is at most 0.5 wide; elsewhere REML leaves the
#' quantity poorly determined, the posterior is wide and skewed and its
#' median need not match the mode. The package's tests hold the rows to
#' \eqn{|z| < 0.2}, \code{sd_ratio} between 0.8 and 1.3, determined sds'
#' medians within 15\% and determined correlations' within 0.15. lmer's
#' standard errors take the variances as known: where few units determine
#' a variance that the coefficient depends on (16 rats, 6 Penicillin
#' samples), the posterior sd is larger, as it integrates over them.
#'
#' @param iter,chains iterations per chain and number of chains of each fit.
#' @return A data frame of class \code{korvelin_validation_lmer}, one row
#'   per data set, model and quantity, with lmer's estimate \code{reml},
#'   standard error \code{se} and profile interval \code{lower},
#'   \code{upper}, the posterior \code{post_mean}, \code{post_sd} and
#'   \code{post_median}, and \code{z}, \code{sd_ratio}, \code{median_ratio},
#'   \code{median_diff}; it prints as a table.
#' @seealso \code{\link{korvelin_validation}} for diagonal one-factor models
#'   against \code{nlme::lme}.
#' @examples
#' \donttest{
#' korvelin_validation_lmer(iter = 1000, chains = 2)
#' }
#' @export
korvelin_validation_lmer <- function(iter = 6000, chains = 4) {
  .check_number(iter, "iter", whole = TRUE, min = 1)
  .check_number(chains, "chains", whole = TRUE, min = 1)
  if (!requireNamespace("lme4", quietly = TRUE)) .fail("lme4", "must be installed for the comparison")
  structure(.lmer_validation_table(iter = iter, chains = chains),
            class = c("korvelin_validation_lmer", "data.frame"))
}

#' @export
print.korvelin_validation_lmer <- function(x, digits = 3, ...) {
  .lmer_validation_print(x, digits = digits)
  invisible(x)
}

# Agreement of one-component binomial fits (probit or logit link) with
# lme4::glmer's adaptive Gauss-Hermite fits (nAGQ = 10, a random intercept)
# on mlmRev's Contraception and lme4's cbpp, or with link = "poisson" of
# the poisson family's (log link) on lme4's grouseticks: per fixed coefficient the
# posterior mean's distance from glmer's estimate in its standard errors (z)
# and the ratio of the posterior sd to that standard error; for the
# intercepts' sd the ratio of its posterior median to glmer's estimate.
# `ok` holds each row to |z| < 0.25, a ratio of sds from 0.8 to 1.3 and a
# median within 20%. Printed by
# print(korvelin:::.binary_validation_table("logit")) or ("poisson").
.probit_validation_table <- function(iter = 3000, chains = 4) {
  .binary_validation_table("probit", iter, chains)
}

.binary_validation_table <- function(link = "probit", iter = 3000, chains = 4) {
  sets <- new.env()
  if (identical(link, "poisson")) {
    # Counts under the log link: lme4's grouseticks, ticks on grouse chicks
    # by year and height above sea level, locations as the units.
    family <- stats::poisson()
    utils::data("grouseticks", package = "lme4", envir = sets)
    cases <- list(list(name = "grouseticks", data = sets$grouseticks, group = "LOCATION",
                       formula = TICKS ~ YEAR + cHEIGHT + (1 | LOCATION)))
  } else {
    family <- stats::binomial(link = link)
    utils::data("Contraception", package = "mlmRev", envir = sets)
    utils::data("cbpp", package = "lme4", envir = sets)
    cases <- list(
      list(name = "Contraception", data = sets$Contraception, group = "district",
           formula = use ~ age + I(age^2) + urban + livch + (1 | district)),
      list(name = "cbpp", data = sets$cbpp, group = "herd",
           formula = cbind(incidence, size - incidence) ~ period + (1 | herd)))
  }
  # Under the logit also cbpp's overdispersion as an effect per row, a
  # further factor crossed with nothing and nested in the herds (glmer's
  # Laplace fit, nAGQ = 1, as it takes for more than one factor). With it
  # the herds' sd, 0.18, is not determined (its profile interval reaches
  # 0) and its row is not held to the 20%.
  if (identical(link, "logit")) {
    cbpp <- sets$cbpp
    cbpp$obs <- factor(seq_len(nrow(cbpp)))
    cases[[3]] <- list(name = "cbpp + obs", data = cbpp, group = c("herd", "obs"),
                       formula = cbind(incidence, size - incidence) ~ period + (1 | herd) + (1 | obs),
                       mixture = "herd", determined = c(FALSE, TRUE))
  }
  rows <- lapply(cases, function(cs) {
    # glmer's gradient check on Contraception's unscaled age^2 warns at
    # max|grad| 0.002, its tolerance; the fit is at the optimum all the same.
    ref <- suppressWarnings(lme4::glmer(cs$formula, data = cs$data, family = family,
                                        nAGQ = if (length(cs$group) > 1) 1 else 10))
    fit <- korvelin(cs$formula, data = cs$data, family = family,
                    mixture = if (is.null(cs$mixture)) NULL else cs$mixture,
                    components = 1, iter = iter, chains = chains, seed = 1, progress = FALSE)
    dr <- do.call(rbind, fit$draws)
    fe <- lme4::fixef(ref)
    se <- sqrt(diag(as.matrix(stats::vcov(ref))))
    b <- dr[, paste0("beta[", names(fe), "]"), drop = FALSE]
    sdDraws <- sqrt(dr[, c("effect_var[(Intercept)]",
                          sprintf("re_var[%s,(Intercept)]", cs$group[-1])), drop = FALSE])
    sdRef <- vapply(cs$group, function(g) attr(lme4::VarCorr(ref)[[g]], "stddev")[[1]], 0)
    determined <- if (is.null(cs$determined)) rep(TRUE, length(cs$group)) else cs$determined
    data.frame(data = cs$name, quantity = c(names(fe), paste0("sd (Intercept) | ", cs$group)),
               what = c(rep("coef", length(fe)), ifelse(determined, "sd", "sd (undetermined)")),
               glmer = c(unname(fe), unname(sdRef)), se = c(unname(se), rep(NA, length(sdRef))),
               post_mean = c(colMeans(b), colMeans(sdDraws)),
               post_sd = c(apply(b, 2, stats::sd), apply(sdDraws, 2, stats::sd)),
               post_median = c(apply(b, 2, stats::median), apply(sdDraws, 2, stats::median)),
               stringsAsFactors = FALSE)
  })
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  tab$z <- (tab$post_mean - tab$glmer) / tab$se
  tab$sd_ratio <- tab$post_sd / tab$se
  tab$median_ratio <- ifelse(tab$what == "coef", NA, tab$post_median / tab$glmer)
  tab$ok <- ifelse(tab$what == "coef", abs(tab$z) < 0.25 & tab$sd_ratio >= 0.8 & tab$sd_ratio <= 1.3,
                   tab$what != "sd" | abs(tab$median_ratio - 1) <= 0.2)
  tab
}

# Agreement of a one-component negative binomial fit with glmmTMB's nbinom2
# (Laplace) fit on lme4's grouseticks, TICKS ~ YEAR + cHEIGHT + (1 |
# LOCATION): the fixed coefficients as in .binary_validation_table, the
# locations' sd and the size r (glmmTMB's dispersion) by the ratio of the
# posterior median to glmmTMB's estimate, each held to 20%. Printed by
# print(korvelin:::.negbin_validation_table()).
.negbin_validation_table <- function(iter = 3000, chains = 4) {
  sets <- new.env()
  utils::data("grouseticks", package = "lme4", envir = sets)
  d <- sets$grouseticks
  formula <- TICKS ~ YEAR + cHEIGHT + (1 | LOCATION)
  ref <- glmmTMB::glmmTMB(formula, family = glmmTMB::nbinom2, data = d)
  fit <- korvelin(formula, data = d, family = negbinomial(), components = 1, iter = iter,
                  chains = chains, seed = 1, progress = FALSE)
  dr <- do.call(rbind, fit$draws)
  fe <- glmmTMB::fixef(ref)$cond
  se <- sqrt(diag(as.matrix(stats::vcov(ref)$cond)))
  b <- dr[, paste0("beta[", names(fe), "]"), drop = FALSE]
  other <- cbind(sqrt(dr[, "effect_var[(Intercept)]"]), dr[, "size"])
  ref_other <- c(attr(glmmTMB::VarCorr(ref)$cond$LOCATION, "stddev")[[1]], glmmTMB::sigma(ref))
  tab <- data.frame(data = "grouseticks",
                    quantity = c(names(fe), "sd (Intercept) | LOCATION", "size"),
                    what = c(rep("coef", length(fe)), "sd", "size"),
                    glmmTMB = c(unname(fe), ref_other), se = c(unname(se), NA, NA),
                    post_mean = c(colMeans(b), colMeans(other)),
                    post_sd = c(apply(b, 2, stats::sd), apply(other, 2, stats::sd)),
                    post_median = c(apply(b, 2, stats::median), apply(other, 2, stats::median)),
                    stringsAsFactors = FALSE)
  rownames(tab) <- NULL
  tab$z <- (tab$post_mean - tab$glmmTMB) / tab$se
  tab$sd_ratio <- tab$post_sd / tab$se
  tab$median_ratio <- ifelse(tab$what == "coef", NA, tab$post_median / tab$glmmTMB)
  tab$ok <- ifelse(tab$what == "coef", abs(tab$z) < 0.25 & tab$sd_ratio >= 0.8 & tab$sd_ratio <= 1.3,
                   abs(tab$median_ratio - 1) <= 0.2)
  tab
}
