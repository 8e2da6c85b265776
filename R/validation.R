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
