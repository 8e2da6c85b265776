# The accessors and generics that R users and the Bayesian tool chain reach for.

#' Standard accessors of a korvelin fit
#'
#' \code{sigma()} is the posterior median of the error standard deviation
#' (the square root of the error variance's median), the same summary as
#' \code{\link[=VarCorr.korvelin]{VarCorr}} gives of every standard deviation
#' (for the binomial family, either link, it is 1, the link's fixed
#' error sd, as \code{lme4}'s \code{sigma()} of a binomial fit);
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
sigma.korvelin <- function(object, ...) {
  # As lme4's sigma() of a binomial or poisson glmer: the scale is fixed at 1.
  if (!.has_sigma(object$model)) return(1)
  stats::median(sqrt(.draw_columns(object, "sigma2")))
}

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
# Under a binary link the mean response is the probability, the inverse
# link of eta (pnorm or plogis)
# (`scale = "link"` keeps eta) and a new observation the number of successes
# of the row's trials (one for new data).
.posterior_draws <- function(object, newdata, level, ndraws, predictive, scale = "mean") {
  probit <- !.has_sigma(object$model)
  ops <- .family_ops(object$model)
  level <- .match_choice(level, c("unit", "population"), "level")
  nd <- .prediction_design(object, newdata, level)
  units <- if (level == "population") NULL else nd$units
  if (!is.null(units)) .need_units(object, units, "draws at the unit level")
  pd <- .predictor_draws(object, .draw_subset(object, ndraws))
  ops <- .family_ops(object$model, .size_draws(object$model, pd$d))
  mix <- if (predictive) .mixture_draws(object, pd$d)
  S <- nrow(pd$d)
  out <- matrix(0, S, length(nd$offset), dimnames = list(NULL, nd$rn))
  for (rows in .row_chunks(nd$gval, S)) {
    eta <- .linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                             if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                             nd$offset[rows], units[rows])
    eta <- eta + .factor_eta(object, pd$d, nd$factors, rows)
    if (predictive) {
      newunit <- if (is.null(units)) nd$gval[rows] else ifelse(is.na(units[rows]), nd$gval[rows], NA)
      eta <- .add_new_units(object, eta, nd$Z[rows, , drop = FALSE], newunit, pd$d, mix)
      if (probit) {
        t <- rep(.row_trials(object, newdata)[rows], each = S)
        # A new observation: the successes of the row's trials, or the count.
        eta <- matrix(ops$draw(ops$inv_link(eta), t), nrow(eta))
      } else {
        eta <- eta + sqrt(pd$sigma2) * matrix(stats::rnorm(length(eta)), nrow(eta))
      }
    } else if (probit && scale == "mean") {
      eta <- ops$inv_link(eta)
    }
    out[, rows] <- eta
  }
  out
}

# Trials of each row: the fit's (1 for a 0/1 response), or 1 per row of new
# data.
.row_trials <- function(object, newdata = NULL) {
  m <- object$model
  if (is.null(newdata)) {
    if (is.null(m$trials)) rep(1, length(m$y)) else m$trials
  } else {
    rep(1, nrow(newdata))
  }
}

#' Posterior draws of predictions
#'
#' Methods for the generics of \pkg{rstantools}, which \pkg{bayesplot}
#' uses: \code{posterior_linpred()} gives draws of the linear predictor,
#' \code{posterior_epred()} of the mean response (the linear predictor for
#' the gaussian family; for the binomial family the success probability,
#' \eqn{\Phi(\eta)} under the probit link and \code{plogis(eta)} under
#' the logit, which \code{posterior_linpred(transform =
#' TRUE)} gives too), \code{posterior_predict()} draws of new observations
#' (for the binomial family the number of successes of the row's trials, one
#' for a 0/1 response and for new data). At the unit level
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
#' @param transform \code{TRUE} for the mean response instead of the linear
#'   predictor (the same for the gaussian family).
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
  .check_flag(transform, "transform")
  .posterior_draws(object, newdata, level, ndraws, predictive = FALSE,
                   scale = if (transform) "mean" else "link")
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
#' a normal error, as \code{simulate()} does for \code{lm} fits; for
#' the binomial family the number of successes of each row's trials (0 or
#' 1 for a 0/1 response) with the link's probability, \eqn{\Phi(\eta)} or
#' \code{plogis(eta)}.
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
  eta <- .linear_predictor(object, pd, nd$X, nd$Z, nd$B, nd$offset, nd$units) +
    .factor_eta(object, pd$d, nd$factors, seq_along(nd$offset))
  y <- if (!.has_sigma(m)) {
    ops <- .family_ops(m, .size_draws(m, pd$d))
    t <- rep(.row_trials(object), each = nrow(eta))
    matrix(ops$draw(ops$inv_link(eta), t), nrow(eta))
  } else {
    eta + sqrt(pd$sigma2) * matrix(stats::rnorm(length(eta)), nrow(eta))
  }
  out <- as.data.frame(t(y), row.names = .model_rows(m))
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- state
  out
}

#' Tidy summaries of a korvelin fit for broom.mixed
#'
#' Methods for the \pkg{generics} \code{tidy}, \code{glance} and
#' \code{augment}, as \pkg{broom.mixed} uses them, in the layout it gives
#' for \code{lmer} fits. \code{tidy()} gives one row per population-level
#' coefficient (\code{effect = "fixed"}), per parameter of the
#' random-effects distribution \eqn{G} (\code{effect = "ran_pars"}: the
#' standard deviations \code{sd__} and correlations \code{cor__} of G's
#' covariance, and the error's \code{sd__Observation}, none for
#' the binomial family) and per unit and
#' random column (\code{effect = "ran_vals"}: the unit's effect as a
#' deviation from the population-level coefficient, as \code{ranef()} gives
#' it, with the unit's level in \code{level}), with posterior means as
#' estimates and posterior standard deviations as standard errors. A unit
#' whose effect draws the fit did not keep (see \code{keep} in
#' \code{\link{korvelin}}) has its estimate but \code{NA} standard error
#' and limits. \code{glance()} gives one row about the fit;
#' \code{augment()} the data with the unit-level posterior mean fit
#' \code{.fitted}, the residual \code{.resid} and the population-level fit
#' \code{.fixed}.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param effects any of \code{"fixed"}, \code{"ran_pars"} and
#'   \code{"ran_vals"}.
#' @param conf.int add equal-tailed credible limits.
#' @param conf.level their probability.
#' @param data for \code{augment}: the model frame of the fit (the default),
#'   or the data given to \code{\link{korvelin}} (rows dropped for missing
#'   values get \code{NA}).
#' @param newdata for \code{augment}: new data, for which \code{.fitted}
#'   comes from \code{\link[=predict.korvelin]{predict}} (with the unit
#'   effects).
#' @param ... unused; for \code{augment} with \code{newdata}, passed to
#'   \code{predict}, such as \code{allow.new.levels = TRUE}.
#' @return A data frame (a tibble when \pkg{tibble} is installed).
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ age | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 11,
#'                 progress = FALSE)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit, conf.int = TRUE)
#'   head(generics::tidy(fit, effects = "ran_vals"))
#'   generics::glance(fit)
#'   head(generics::augment(fit))
#' }
#' @name tidy.korvelin
NULL

#' @rdname tidy.korvelin
#' @exportS3Method generics::tidy
tidy.korvelin <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                          conf.level = 0.95, ...) {
  kinds <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || !length(effects) || !all(effects %in% kinds)) {
    .fail("effects", "must name \"fixed\", \"ran_pars\" and/or \"ran_vals\"")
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
    fp <- .factor_ran_pars(x)
    # The binary links' error has no sd to estimate (broom.mixed
    # lists none for a binomial glmer either).
    resid <- .has_sigma(m)
    blocks$ran <- list(draws = cbind(rp, fp, if (resid) sqrt(g$sigma2)), effect = "ran_pars",
                       group = c(rep(m$group_label, length(terms)), attr(fp, "groups"),
                                 if (resid) "Residual"),
                       term = c(terms, attr(fp, "terms"), if (resid) "sd__Observation"))
  }
  a <- (1 - conf.level) / 2
  out <- lapply(blocks, function(b) {
    df <- data.frame(effect = b$effect, group = b$group, term = b$term,
                     estimate = colMeans(b$draws), std.error = apply(b$draws, 2, stats::sd),
                     stringsAsFactors = FALSE)
    if (conf.int) {
      qs <- .col_quantiles(b$draws, c(a, 1 - a))
      df$conf.low <- qs[, 1]
      df$conf.high <- qs[, 2]
    }
    df
  })
  if ("ran_vals" %in% effects) {
    out$ran_vals <- .tidy_unit_effects(x, conf.int, c(a, 1 - a))
    for (b in setdiff(names(out), "ran_vals")) {
      out[[b]] <- cbind(out[[b]][1:2], level = NA_character_, out[[b]][-(1:2)], stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  .as_tibble(out)
}

# The "ran_vals" rows of tidy(): per random column, then per unit, the
# posterior mean deviation from all draws and the sd and limits from the
# kept draws.
.tidy_unit_effects <- function(x, conf.int, probs) {
  m <- x$model
  re <- .effect_means(x)
  nu <- length(m$units)
  pos <- .unit_positions(x)
  kept <- sort(x$kept)
  do.call(rbind, lapply(seq_along(m$effect_names), function(r) {
    df <- data.frame(effect = "ran_vals", group = m$group_label, level = m$units,
                     term = m$effect_names[r], estimate = unname(re[, r]),
                     std.error = NA_real_, stringsAsFactors = FALSE)
    if (conf.int) df$conf.low <- df$conf.high <- NA_real_
    if (length(kept)) {
      ud <- .unit_draws(x, kept, r, pos)
      df$std.error[kept] <- apply(ud, 2, stats::sd)
      if (conf.int) {
        qs <- .col_quantiles(ud, probs)
        df$conf.low[kept] <- qs[, 1]
        df$conf.high[kept] <- qs[, 2]
      }
    }
    if (conf.int) df <- df[c("effect", "group", "level", "term", "estimate", "std.error", "conf.low", "conf.high")]
    df
  }))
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

#' @rdname tidy.korvelin
#' @exportS3Method generics::augment
augment.korvelin <- function(x, data = stats::model.frame(x), newdata = NULL, ...) {
  m <- x$model
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) .fail("newdata", "must be a data frame")
    out <- newdata
    out$.fitted <- unname(predict.korvelin(x, newdata, ...))
    out$.fixed <- unname(predict.korvelin(x, newdata, re.form = NA))
    return(.as_tibble(out))
  }
  if (!is.data.frame(data)) .fail("data", "must be a data frame")
  # On the response scale, as predict() gives for new data: under a binary
  # link the probabilities and the proportions' residuals.
  fit <- .fitted_mean(x, "unit")
  y <- if (.is_binary(m)) m$y / .row_trials(x) else m$y
  cols <- list(.fitted = fit, .resid = y - fit, .fixed = .fitted_mean(x, "population"))
  if (nrow(data) != length(fit)) {
    if (nrow(data) != m$nobs_data || is.null(m$na.action)) {
      .fail("data", "must have the rows of the fit's model frame (", length(fit),
            ") or of the data given to korvelin() (", m$nobs_data, ")")
    }
    drop <- structure(as.integer(m$na.action), class = "exclude")
    cols <- lapply(cols, function(v) stats::naresid(drop, v))
  }
  out <- data
  for (nm in names(cols)) out[[nm]] <- unname(cols[[nm]])
  .as_tibble(out)
}

.as_tibble <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws
as_draws.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars)
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_df
as_draws_df.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  posterior::as_draws_df(as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  posterior::as_draws_matrix(as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_list
as_draws_list.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  posterior::as_draws_list(as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_rvars
as_draws_rvars.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  posterior::as_draws_rvars(as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars))
}
