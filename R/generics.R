# The accessors and generics that R users and the Bayesian tool chain reach for.

#' Standard accessors of a korvelin fit
#'
#' \code{sigma()} is the posterior median of the error standard deviation
#' (the square root of the error variance's median), the same summary as
#' \code{\link[=VarCorr.korvelin]{VarCorr}} gives of every standard deviation;
#' \code{vcov()} the posterior covariance of the population-level
#' coefficients; \code{confint()} equal-tailed credible intervals (posterior
#' quantiles) of the coefficients or of any draw named in \code{parm};
#' \code{model.frame()} the variables of the rows used; \code{formula()} the
#' fixed-effects formula, with the random and smooth formulas as attributes;
#' \code{nobs()} the number of observations used.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param formula a \code{\link{korvelin}} fit (the name of the generic's
#'   argument).
#' @param x a \code{\link{korvelin}} fit.
#' @param parm names of coefficients or draws; the population-level
#'   coefficients by default.
#' @param level probability of the intervals.
#' @param ... unused.
#' @return \code{sigma}: a number; \code{vcov}: a matrix; \code{confint}: a
#'   matrix with one row per quantity and the limits in columns;
#'   \code{model.frame}: a data frame; \code{formula}: a formula;
#'   \code{nobs}: an integer.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 8,
#'                 progress = FALSE)
#' sigma(fit)
#' vcov(fit)
#' confint(fit)
#' head(model.frame(fit))
#' formula(fit)
#' nobs(fit)
#' @name accessors
NULL

#' @rdname accessors
#' @importFrom stats sigma
#' @export
sigma.korvelin <- function(object, ...) stats::median(sqrt(.draw_columns(object, "sigma2")))

#' @rdname accessors
#' @importFrom stats vcov
#' @export
vcov.korvelin <- function(object, ...) {
  kept <- .population_names(object$model)$kept
  v <- stats::cov(.draw_columns(object, .bracket("beta", kept)))
  dimnames(v) <- list(kept, kept)
  v
}

#' @rdname accessors
#' @importFrom stats confint
#' @export
confint.korvelin <- function(object, parm, level = 0.95, ...) {
  .check_number(level, "level", positive = TRUE)
  if (level >= 1) .fail("level", "must be below 1")
  kept <- .population_names(object$model)$kept
  if (missing(parm)) {
    vars <- .bracket("beta", kept)
    rn <- kept
  } else {
    if (!is.character(parm)) .fail("parm", "must name coefficients or draws")
    vars <- ifelse(parm %in% kept, paste0("beta[", parm, "]"), parm)
    rn <- parm
  }
  vars <- .select_vars(object, vars)
  a <- (1 - level) / 2
  probs <- c(a, 1 - a)
  d <- do.call(rbind, lapply(seq_along(object$draws), function(c) .chain_variables(object, c, vars)))
  out <- .col_quantiles(d, probs)
  dimnames(out) <- list(rn, paste(format(100 * probs, trim = TRUE, digits = 3), "%"))
  out
}

#' @rdname accessors
#' @importFrom stats model.frame
#' @export
model.frame.korvelin <- function(formula, ...) formula$model$frame

#' @rdname accessors
#' @importFrom stats formula
#' @export
formula.korvelin <- function(x, ...) {
  m <- x$model
  structure(m$formula, random = m$random, smooth = m$smooth)
}

#' @rdname accessors
#' @importFrom stats nobs
#' @export
nobs.korvelin <- function(object, ...) length(object$model$y)

# Evenly spaced draws, at most `ndraws` of them; all with NULL.
.draw_subset <- function(object, ndraws) {
  S <- .n_draws(object)
  if (is.null(ndraws)) return(NULL)
  .check_number(ndraws, "ndraws", whole = TRUE, min = 1)
  unique(round(seq(1, S, length.out = min(S, ndraws))))
}

# Draws x rows of the mean response (and with `predictive`, of new
# observations) for the rows of `newdata`.
.posterior_draws <- function(object, newdata, level, ndraws, predictive) {
  level <- .match_choice(level, c("unit", "population"), "level")
  nd <- .prediction_design(object, newdata, level)
  units <- if (level == "population") NULL else nd$units
  if (!is.null(units)) .need_units(object, units, "draws at the unit level")
  pd <- .predictor_draws(object, .draw_subset(object, ndraws))
  mix <- if (predictive) .mixture_draws(object, pd$d)
  S <- nrow(pd$d)
  out <- matrix(0, S, length(nd$offset), dimnames = list(NULL, nd$rn))
  for (rows in .row_chunks(nd$gval, S)) {
    eta <- .linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                             if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                             nd$offset[rows], units[rows])
    if (predictive) {
      newunit <- if (is.null(units)) nd$gval[rows] else ifelse(is.na(units[rows]), nd$gval[rows], NA)
      eta <- .add_new_units(object, eta, nd$Z[rows, , drop = FALSE], newunit, pd$d, mix)
      eta <- eta + sqrt(pd$sigma2) * matrix(stats::rnorm(length(eta)), nrow(eta))
    }
    out[, rows] <- eta
  }
  out
}

#' Posterior draws of predictions
#'
#' Methods for the generics of \pkg{rstantools}, which \pkg{bayesplot}
#' uses: \code{posterior_linpred()} and \code{posterior_epred()} give draws
#' of the linear predictor (the mean response: the link is the identity),
#' \code{posterior_predict()} draws of new observations. At the unit level
#' (the default) a row of a unit in the data gets that unit's effects and a
#' row of a new unit effects drawn from \eqn{G}; at the population level
#' \code{posterior_epred()} puts the unit effects at the mean of \eqn{G} and
#' \code{posterior_predict()} draws a new unit for every group of rows. Draws
#' of new observations use R's random-number generator. \code{pp_check()}
#' calls a \pkg{bayesplot} \code{ppc_} function on the response and
#' \code{posterior_predict()}.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param newdata a data frame; by default the data of the fit.
#' @param level \code{"unit"} or \code{"population"}.
#' @param ndraws at most this many evenly spaced draws; all by default.
#' @param transform unused (the link is the identity).
#' @param type the \pkg{bayesplot} plot, the name of a \code{ppc_} function
#'   without the prefix.
#' @param ... unused; for \code{pp_check}, passed to the \code{ppc_} function.
#' @return A matrix, draws x rows; \code{pp_check} a ggplot object.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 9,
#'                 progress = FALSE)
#' dim(posterior_epred(fit))
#' yrep <- posterior_predict(fit, ndraws = 20)
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit)
#' @name posterior_predict.korvelin
NULL

#' @rdname posterior_predict.korvelin
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")
#' @rdname posterior_predict.korvelin
#' @export
posterior_epred <- function(object, ...) UseMethod("posterior_epred")
#' @rdname posterior_predict.korvelin
#' @export
posterior_linpred <- function(object, ...) UseMethod("posterior_linpred")

#' @rdname posterior_predict.korvelin
#' @export
#' @rawNamespace S3method(rstantools::posterior_predict, korvelin)
posterior_predict.korvelin <- function(object, newdata = NULL, level = c("unit", "population"),
                                       ndraws = NULL, ...) {
  .posterior_draws(object, newdata, level, ndraws, predictive = TRUE)
}

#' @rdname posterior_predict.korvelin
#' @export
#' @rawNamespace S3method(rstantools::posterior_epred, korvelin)
posterior_epred.korvelin <- function(object, newdata = NULL, level = c("unit", "population"),
                                     ndraws = NULL, ...) {
  .posterior_draws(object, newdata, level, ndraws, predictive = FALSE)
}

#' @rdname posterior_predict.korvelin
#' @export
#' @rawNamespace S3method(rstantools::posterior_linpred, korvelin)
posterior_linpred.korvelin <- function(object, transform = FALSE, newdata = NULL,
                                       level = c("unit", "population"), ndraws = NULL, ...) {
  .posterior_draws(object, newdata, level, ndraws, predictive = FALSE)
}

#' @rdname posterior_predict.korvelin
#' @rawNamespace S3method(bayesplot::pp_check, korvelin)
pp_check.korvelin <- function(object, type = "dens_overlay", ndraws = 50, ...) {
  if (!requireNamespace("bayesplot", quietly = TRUE)) .fail("object", "needs the bayesplot package for pp_check()")
  fun <- tryCatch(get(paste0("ppc_", type), envir = asNamespace("bayesplot"), mode = "function"),
                  error = function(e) .fail("type", "must name a bayesplot ppc_ function, such as \"dens_overlay\""))
  fun(object$model$y, posterior_predict.korvelin(object, ndraws = ndraws), ...)
}

#' Simulate responses from a korvelin fit
#'
#' Each of the \code{nsim} responses comes from the posterior predictive
#' distribution of one draw picked at random: the draw's unit effects, then
#' a normal error, as \code{simulate()} does for \code{lm} fits.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param nsim number of responses.
#' @param seed \code{NULL} or a seed for \code{set.seed()}.
#' @param ... unused.
#' @return A data frame with one column per simulation and the attribute
#'   \code{seed}, as \code{stats::simulate} gives.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 10,
#'                 progress = FALSE)
#' head(simulate(fit, nsim = 2, seed = 1))
#' @importFrom stats simulate
#' @export
simulate.korvelin <- function(object, nsim = 1, seed = NULL, ...) {
  .check_number(nsim, "nsim", whole = TRUE, min = 1)
  if (!is.null(seed)) {
    .check_number(seed, "seed")
    set.seed(seed)
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  state <- get(".Random.seed", envir = globalenv())
  pick <- sample.int(.n_draws(object), nsim, replace = nsim > .n_draws(object))
  m <- object$model
  nd <- .prediction_design(object, NULL, "unit")
  .need_units(object, nd$units, "simulate()")
  pd <- .predictor_draws(object, pick)
  eta <- .linear_predictor(object, pd, nd$X, nd$Z, nd$B, nd$offset, nd$units)
  y <- eta + sqrt(pd$sigma2) * matrix(stats::rnorm(length(eta)), nrow(eta))
  out <- as.data.frame(t(y), row.names = m$rows)
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- state
  out
}

#' Tidy summaries of a korvelin fit for broom.mixed
#'
#' Methods for the \pkg{generics} \code{tidy} and \code{glance}, as
#' \pkg{broom.mixed} uses them. \code{tidy()} gives one row per
#' population-level coefficient (\code{effect = "fixed"}) and per parameter
#' of the random-effects distribution \eqn{G} (\code{effect = "ran_pars"}:
#' the standard deviations \code{sd__} and correlations \code{cor__} of G's
#' covariance, and the error's \code{sd__Observation}), with posterior means
#' as estimates and posterior standard deviations as standard errors.
#' \code{glance()} gives one row about the fit.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param effects any of \code{"fixed"} and \code{"ran_pars"}.
#' @param conf.int add equal-tailed credible limits.
#' @param conf.level their probability.
#' @param ... unused.
#' @return A data frame (a tibble when \pkg{tibble} is installed).
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ age | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 11,
#'                 progress = FALSE)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::glance(fit)
#' }
#' @name tidy.korvelin
NULL

#' @rdname tidy.korvelin
#' @exportS3Method generics::tidy
tidy.korvelin <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                          conf.level = 0.95, ...) {
  if (!is.character(effects) || !length(effects) || !all(effects %in% c("fixed", "ran_pars"))) {
    .fail("effects", "must name \"fixed\" and/or \"ran_pars\"")
  }
  .check_flag(conf.int, "conf.int")
  .check_number(conf.level, "conf.level", positive = TRUE)
  if (conf.level >= 1) .fail("conf.level", "must be below 1")
  m <- x$model
  blocks <- list()
  if ("fixed" %in% effects) {
    kept <- .population_names(m)$kept
    blocks$fixed <- list(draws = .draw_columns(x, .bracket("beta", kept)), effect = "fixed",
                         group = NA_character_, term = kept)
  }
  if ("ran_pars" %in% effects) {
    g <- .g_draws(x)
    en <- m$effect_names
    rp <- .ran_pars_draws(x, g)
    pairs <- attr(rp, "pairs")
    # broom.mixed's names for lme4: sd__a per column, cor__a.b per pair.
    terms <- c(paste0("sd__", en), if (nrow(pairs)) paste0("cor__", .pair_names(en, pairs, ".")))
    blocks$ran <- list(draws = cbind(rp, sqrt(g$sigma2)), effect = "ran_pars",
                       group = c(rep(m$group_label, length(terms)), "Residual"),
                       term = c(terms, "sd__Observation"))
  }
  a <- (1 - conf.level) / 2
  out <- do.call(rbind, lapply(blocks, function(b) {
    df <- data.frame(effect = b$effect, group = b$group, term = b$term,
                     estimate = colMeans(b$draws), std.error = apply(b$draws, 2, stats::sd),
                     stringsAsFactors = FALSE)
    if (conf.int) {
      qs <- .col_quantiles(b$draws, c(a, 1 - a))
      df$conf.low <- qs[, 1]
      df$conf.high <- qs[, 2]
    }
    df
  }))
  rownames(out) <- NULL
  .as_tibble(out)
}

#' @rdname tidy.korvelin
#' @exportS3Method generics::glance
glance.korvelin <- function(x, ...) {
  s <- x$settings
  .as_tibble(data.frame(
    nobs = length(x$model$y), ngroups = length(x$model$units), sigma = sigma.korvelin(x),
    n_clusters = mean(.draw_columns(x, "n_clusters")), components = s$components,
    chains = s$chains, draws = .n_draws(x)))
}

.as_tibble <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws
as_draws.korvelin <- function(x, pars = NULL, ...) as_draws_array.korvelin(x, pars = pars)

#' @rdname conversions
#' @exportS3Method posterior::as_draws_df
as_draws_df.korvelin <- function(x, pars = NULL, ...) {
  posterior::as_draws_df(as_draws_array.korvelin(x, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.korvelin <- function(x, pars = NULL, ...) {
  posterior::as_draws_matrix(as_draws_array.korvelin(x, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_list
as_draws_list.korvelin <- function(x, pars = NULL, ...) {
  posterior::as_draws_list(as_draws_array.korvelin(x, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_rvars
as_draws_rvars.korvelin <- function(x, pars = NULL, ...) {
  posterior::as_draws_rvars(as_draws_array.korvelin(x, pars = pars))
}
