# Methods for korvelin fits: summaries, diagnostics, predictions, conversions.

.all_draws <- function(object) {
  v <- colnames(object$draws[[1]])
  .draw_columns(object, v[!startsWith(v, "b[")])
}

# Label-invariant population quantities, the ones worth diagnosing.
.population_vars <- function(object) {
  v <- colnames(object$draws[[1]])
  # The binary links' error variance is fixed at 1, and counts have none:
  # nothing to diagnose.
  if (!.has_sigma(object$model)) v <- setdiff(v, "sigma2")
  v[grepl("^(sigma2|beta\\[|smooth_var|effect_var\\[|effect_cov\\[|re_var\\[|re_cov\\[|base_mean\\[|base_var\\[|alpha$|n_clusters$|size$)", v)]
}

# The draws' names a conversion gives unless asked for others: the model's
# quantities, which do not depend on the mixture's labels, and the random
# effects' sds and correlations. The units' and levels' draws and the
# components' weights and locations (which the labels order) come on
# request: a large fit has hundreds of thousands of them.
.default_vars <- function(object) c(.population_vars(object), .ran_pars_names(object))

.ran_pars_names <- function(object) posterior::variables(.ran_pars_array(object))

# `pars` names draws, or with `regex` gives patterns that pick them; NULL
# picks the default ones. `arg` is the argument the caller was given.
.select_vars <- function(object, pars, regex = FALSE, arg = "pars") {
  if (is.null(pars)) return(.default_vars(object))
  if (!is.character(pars) || !length(pars) || anyNA(pars)) .fail(arg, "must be a character vector of draw names")
  if (!is.logical(regex) || length(regex) != 1L || is.na(regex)) .fail("regex", "must be TRUE or FALSE")
  # Names of stored draws need no list of every unit's label and mean
  # (hundreds of thousands of names for a large fit).
  if (!regex && all(pars %in% colnames(object$draws[[1]]))) return(pars)
  v <- c(.variable_names(object), .ran_pars_names(object))
  if (regex) {
    hit <- vapply(pars, function(p) any(grepl(p, v)), TRUE)
    if (!all(hit)) .fail(arg, "has patterns that match no draw: ", paste(utils::head(pars[!hit], 5), collapse = ", "))
    return(v[Reduce(`|`, lapply(pars, grepl, x = v))])
  }
  bad <- setdiff(pars, v)
  if (length(bad)) .fail(arg, "has unknown names: ", paste(utils::head(bad, 5), collapse = ", "))
  pars
}

# `variable` as brms and posterior name it, `pars` as rstan does: one of them.
.conversion_vars <- function(object, variable, pars, regex) {
  if (!is.null(variable) && !is.null(pars)) .fail("variable", "and 'pars' name the same thing: give one of them")
  if (!is.null(variable)) .select_vars(object, variable, regex, "variable") else .select_vars(object, pars, regex)
}

#' @export
print.korvelin <- function(x, digits = 3, ...) {
  m <- x$model
  s <- x$settings
  cat(if (.is_binary(m)) sprintf("korvelin fit: %s mixed model (family binomial, link %s), ",
                                 m$family$link, m$family$link)
      else if (!.has_sigma(m)) sprintf("korvelin fit: %s mixed model (family %s, link %s), ",
                                       m$family$family, m$family$family, m$family$link)
      else "korvelin fit: linear mixed model (family gaussian, link identity), ",
      "Dirichlet-process mixture of unit effects\n", sep = "")
  cat("Formula:  ", paste(deparse(m$formula), collapse = " "), "\n")
  cat("Random:   ", paste(deparse(m$random), collapse = " "), "\n")
  if (!is.null(m$smooth)) cat("Smooth:   ", paste(deparse(m$smooth), collapse = " "), "\n")
  cat(sprintf("Data: %d observations, %d units (%s); %d components, base from %s\n",
              length(m$y), length(m$units), m$group_label, s$components, x$base))
  cat(sprintf("Draws: %d chain(s) x %d kept (iter %d, burn-in %d, thin %d)\n",
              s$chains, s$nKeep, s$iter, s$burnin, s$thin))
  cat("\nPosterior means of the population-level coefficients:\n")
  print(round(fixef.korvelin(x), digits))
  d <- .all_draws(x)
  if (.is_binary(m)) {
    cat(sprintf("\nOccupied components %s (mean); the link's error variance is fixed at 1\n",
                format(mean(d[, "n_clusters"]), digits = digits)))
  } else if (!.has_sigma(m)) {
    cat(sprintf("\nOccupied components %s (mean); the counts have no error variance\n",
                format(mean(d[, "n_clusters"]), digits = digits)))
  } else {
    cat(sprintf("\nError variance %s; occupied components %s (mean)\n",
                format(mean(d[, "sigma2"]), digits = digits),
                format(mean(d[, "n_clusters"]), digits = digits)))
  }
  invisible(x)
}

#' Summarise a korvelin fit
#'
#' Posterior mean, standard deviation and quantiles of the population-level
#' quantities, with the convergence diagnostics of \pkg{posterior}: R-hat and
#' the bulk and tail effective sample sizes. Only label-invariant quantities
#' are listed (coefficients, variances and covariances, the base
#' distribution, \code{alpha} and the number of occupied components):
#' component labels switch between draws, so diagnostics of label-dependent
#' quantities mean nothing. By default the table ends with the random
#' effects' standard deviations \code{sd[a]} and correlations
#' \code{cor[a,b]}, per draw those of the random-effects distribution as
#' \code{\link[=VarCorr.korvelin]{VarCorr}} reports them.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param probs quantiles to report.
#' @param pars names of draws to summarise instead of the default set.
#' @param ... unused.
#' @return An object of class \code{summary.korvelin} whose element
#'   \code{table} is a data frame with one row per quantity.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 2, seed = 2,
#'                 progress = FALSE)
#' summary(fit)
#' @export
summary.korvelin <- function(object, probs = c(0.025, 0.5, 0.975), pars = NULL, ...) {
  .check_probs(probs, "probs")
  arr <- as_draws_array.korvelin(object, pars = pars)
  qs <- function(x) stats::quantile(x, probs, names = FALSE)
  tab <- suppressWarnings(posterior::summarise_draws(
    arr, mean = mean, sd = stats::sd, q = qs, rhat = posterior::rhat,
    ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail))
  tab <- as.data.frame(lapply(tab, function(x) as.vector(unclass(x))),
                      check.names = FALSE, stringsAsFactors = FALSE)
  rownames(tab) <- tab$variable
  tab$variable <- NULL
  qn <- grep("^q", names(tab))
  names(tab)[qn] <- paste0(format(100 * probs, trim = TRUE), "%")
  structure(list(table = tab, call = object$call, settings = object$settings,
                 base = object$base, family = .family_of(object$model)),
            class = "summary.korvelin")
}

#' @export
print.summary.korvelin <- function(x, digits = 3, ...) {
  cat("korvelin fit:", paste(deparse(x$call), collapse = " "), "\n")
  s <- x$settings
  fam <- if (is.null(x$family)) list(family = "gaussian", link = "identity") else x$family
  cat(sprintf("Family: %s, link %s\n", fam$family, fam$link))
  cat(sprintf("%d chain(s) x %d draws; base distribution from %s\n\n",
              s$chains, s$nKeep, x$base))
  tab <- x$table
  tab$ess_bulk <- round(tab$ess_bulk)
  tab$ess_tail <- round(tab$ess_tail)
  print(format(tab, digits = digits), quote = FALSE)
  invisible(x)
}

# The random effects' sds and correlations as a draws_array, chains apart.
.ran_pars_array <- function(object) {
  rp <- cbind(.ran_pars_draws(object), .factor_ran_pars(object))
  sizes <- vapply(object$draws, nrow, 1L)
  arr <- array(rp, c(sizes[1], length(sizes), ncol(rp)),
               dimnames = list(iteration = NULL, chain = NULL, variable = colnames(rp)))
  posterior::as_draws_array(arr)
}

#' Coefficients of a korvelin fit
#'
#' As for \code{lmer} fits, \code{fixef()} gives the population-level
#' coefficients and \code{coef()} each unit's own coefficients: the
#' population-level coefficient plus, in a column of the unit-effect design,
#' the unit's effect (\code{\link[=ranef.korvelin]{ranef}}).
#'
#' \code{fixef()} gives the posterior means of the population-level
#' coefficients: one per column of the fixed model matrix, then one per
#' column of the unit-effect design that is not in it. The coefficient of a
#' random column is the mean of the random-effects distribution
#' \eqn{G = \sum_k w_k N(\mu_k, D)} of each draw, \eqn{\sum_k w_k \mu_k},
#' plus the fixed coefficient of the same column when the model has a smooth
#' term (the unit effects are then centred, save under \code{family =
#' poisson}); see \code{\link{korvelin}}.
#' Columns of the fixed design that are aliased with others are dropped
#' before the fit and reported as \code{NA}, as \code{lm} does.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param ... unused.
#' @return \code{fixef}: a named numeric vector. \code{coef}: a list of
#'   class \code{coef.korvelin} with one data frame, named by the grouping
#'   factor, with one row per unit (named by its level) and one column per
#'   population-level coefficient, so that \code{coef(fit)$Subject} works as
#'   it does for \code{lmer} fits.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age + Sex, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 14,
#'                 progress = FALSE)
#' fixef(fit)
#' head(coef(fit)$Subject)
#' @export
coef.korvelin <- function(object, ...) {
  m <- object$model
  fe <- fixef.korvelin(object)
  re <- .effect_means(object)
  out <- matrix(fe, length(m$units), length(fe), byrow = TRUE,
                dimnames = list(m$units, names(fe)))
  at <- .random_population_names(m)
  out[, at] <- out[, at, drop = FALSE] + re
  res <- stats::setNames(list(as.data.frame(out, check.names = FALSE)), m$group_label)
  # A further factor's level: the population coefficients plus its effects
  # in the columns it has (a column of its own design that the fixed design
  # lacks gets the effect alone, as lme4 gives it).
  fm <- .factor_means(object)
  for (f in m$factors) {
    u <- as.matrix(fm[[f$label]])
    cols <- union(names(fe), f$names)
    cf <- matrix(0, length(f$levels), length(cols), dimnames = list(f$levels, cols))
    cf[, names(fe)] <- rep(fe, each = length(f$levels))
    cf[, f$names] <- cf[, f$names, drop = FALSE] + u
    res[[f$label]] <- as.data.frame(cf, check.names = FALSE)
  }
  structure(res, class = "coef.korvelin")
}

#' @export
print.coef.korvelin <- function(x, ...) {
  for (nm in names(x)) {
    cat("$", nm, "\n", sep = "")
    print(x[[nm]], ...)
  }
  invisible(x)
}

#' @rdname coef.korvelin
#' @method fixef korvelin
#' @export
fixef.korvelin <- function(object, ...) {
  d <- .all_draws(object)
  pn <- .population_names(object$model)
  out <- stats::setNames(rep(NA_real_, length(pn$all)), pn$all)
  out[pn$kept] <- colMeans(d[, .bracket("beta", pn$kept), drop = FALSE])
  out
}

# The population-level coefficient of every random column: the fixed
# column it matches, or its own name when the fixed design lacks it.
.random_population_names <- function(model) {
  vapply(seq_along(model$effect_names), function(r) {
    j <- which(model$matched == r)
    if (length(j)) model$fixed_names[j[1]] else model$effect_names[r]
  }, "")
}

#' Unit effects of a korvelin fit
#'
#' Posterior means of the unit effects as deviations from the
#' population-level coefficients (the mean of the random-effects
#' distribution), one row per unit and one column per column of the
#' unit-effect design, as \code{lme4} and \code{nlme} report them: a list
#' with one data frame, named by the grouping factor, so that
#' \code{ranef(fit)$Subject} works as it does for \code{lmer} fits. The means
#' come from every draw, whether or not the fit kept the units' draws.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param ... unused.
#' @return A list of class \code{ranef.korvelin} holding one data frame.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ age | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 3,
#'                 progress = FALSE)
#' head(ranef(fit)$Subject)
#' @method ranef korvelin
#' @export
ranef.korvelin <- function(object, ...) {
  out <- as.data.frame(.effect_means(object), check.names = FALSE)
  structure(c(stats::setNames(list(out), object$model$group_label), .factor_means(object)),
            class = "ranef.korvelin")
}

#' @export
print.ranef.korvelin <- function(x, ...) {
  for (nm in names(x)) {
    cat("$", nm, "\n", sep = "")
    print(x[[nm]], ...)
  }
  invisible(x)
}

# Per draw, the weights (S x K), locations (one S x K matrix per random
# column), effect variances (S x q) and the whole within-component
# covariance (Dfull, S x q x q) of the random-effects distribution.
.mixture_draws <- function(object, d = .all_draws(object)) {
  m <- object$model
  K <- object$settings$components
  en <- m$effect_names
  D <- d[, .bracket("effect_var", en), drop = FALSE]
  list(w = d[, .bracket("w", seq_len(K)), drop = FALSE],
       loc = lapply(en, function(e) d[, .bracket("loc", paste0(seq_len(K), ",", e)), drop = FALSE]),
       D = D, Dfull = .effect_cov(d, en))
}

# Per draw the q x q covariance of the unit effects within a component
# (S x q x q): the variances on the diagonal, and the covariances
# effect_cov[a,b] where the fit has them (zero for uncorrelated effects).
.effect_cov <- function(d, en) {
  q <- length(en)
  S <- nrow(d)
  out <- array(0, c(S, q, q))
  for (r in seq_len(q)) out[, r, r] <- d[, paste0("effect_var[", en[r], "]")]
  cn <- colnames(d)
  for (r in seq_len(q)) for (t in seq_len(q)) {
    if (r >= t) next
    nm <- paste0("effect_cov[", en[r], ",", en[t], "]")
    if (nm %in% cn) out[, r, t] <- out[, t, r] <- d[, nm]
  }
  out
}

# Draws of the population coefficients of the fixed design's columns and of
# the random-only columns, aliased columns as zeros.
.population_draws <- function(object, d) {
  m <- object$model
  pn <- .population_names(m)
  beta <- matrix(0, nrow(d), length(pn$all), dimnames = list(NULL, pn$all))
  beta[, pn$kept] <- d[, .bracket("beta", pn$kept), drop = FALSE]
  list(X = beta[, seq_along(m$fixed_names), drop = FALSE],
       Z = beta[, length(m$fixed_names) + seq_along(pn$extra), drop = FALSE],
       extra = pn$extra)
}

# What the linear predictor needs from every draw, read once: the
# population coefficients, the smooth coefficients and the error variance.
.predictor_draws <- function(object, idx = NULL) {
  m <- object$model
  d <- .all_draws(object)
  if (!is.null(idx)) d <- d[idx, , drop = FALSE]
  pop <- .population_draws(object, d)
  pop$smooth <- if (is.null(m$sblock)) NULL else d[, .bracket("smooth", m$sblock$names), drop = FALSE]
  pop$sigma2 <- d[, "sigma2"]
  pop$d <- d
  pop$idx <- idx
  pop$bpos <- .unit_positions(object)
  pop
}

# Draws (S x rows) of the population part of the linear predictor for a
# set of rows: the fixed design, the random-only columns at the mean of G,
# smooth terms and the offset.
.population_predictor <- function(pd, X, Z, B, offset) {
  eta <- tcrossprod(pd$X, X)
  if (length(pd$extra)) eta <- eta + tcrossprod(pd$Z, Z[, pd$extra, drop = FALSE])
  if (!is.null(B)) eta <- eta + tcrossprod(pd$smooth, B)
  eta + rep(offset, each = nrow(eta))
}

# The draws of the unit deviations that a set of rows needs: per random
# column an S x u matrix over the distinct units `uu` of the rows, and each
# row's position among them (`at`, NA for a unit not in the data). Only the
# draws of those units are read.
.unit_part <- function(object, pd, units) {
  uu <- unique(units[!is.na(units)])
  draws <- lapply(seq_along(object$model$effect_names), function(r) {
    ud <- .unit_draws(object, uu, r, pd$bpos)
    if (!is.null(pd$idx)) ud <- ud[pd$idx, , drop = FALSE]
    ud
  })
  list(draws = draws, at = match(units, uu))
}

# Draws (S x rows) of the linear predictor: the population part plus, when
# `units` gives each row's unit index (NA for a unit not in the data), the
# row's unit deviations.
.linear_predictor <- function(object, pd, X, Z, B, offset, units) {
  eta <- .population_predictor(pd, X, Z, B, offset)
  if (is.null(units) || all(is.na(units))) return(eta)
  up <- .unit_part(object, pd, units)
  known <- which(!is.na(up$at))
  S <- nrow(eta)
  for (r in seq_along(up$draws)) {
    add <- up$draws[[r]][, up$at[known], drop = FALSE] * rep(Z[known, r], each = S)
    if (length(known) == ncol(eta)) eta <- eta + add else eta[, known] <- eta[, known] + add
  }
  eta
}

# Adds, per draw, the effects of new units drawn from G: a component by its
# weight, then a normal around its location with the within-component
# covariance. `newunit` gives the new unit of every row (rows of one new unit
# share its effects), NA for rows that keep what they have.
.add_new_units <- function(object, eta, Z, newunit, d, mix = .mixture_draws(object, d)) {
  if (!any(!is.na(newunit))) return(eta)
  S <- nrow(d)
  K <- ncol(mix$w)
  cw <- t(apply(mix$w, 1, cumsum))
  if (K == 1L) cw <- matrix(cw, S, 1L)
  q <- length(mix$loc)
  gmean <- vapply(mix$loc, function(L) rowSums(mix$w * L), numeric(S))
  if (S == 1L) gmean <- matrix(gmean, 1L)
  L <- .batched_cholesky(mix$Dfull)
  for (u in unique(newunit[!is.na(newunit)])) {
    rows <- which(newunit == u)
    k <- pmin(rowSums(stats::runif(S) * cw[, K] > cw) + 1L, K)
    z <- matrix(0, S, q)
    for (r in seq_len(q)) {
      z[, r] <- stats::rnorm(S)
      noise <- 0
      for (t in seq_len(r)) noise <- noise + L[, r, t] * z[, t]
      b <- mix$loc[[r]][cbind(seq_len(S), k)] + noise - gmean[, r]
      eta[, rows] <- eta[, rows, drop = FALSE] + outer(b, Z[rows, r])
    }
  }
  eta
}

# Lower Cholesky factors of S symmetric positive definite q x q matrices
# held as an S x q x q array, all draws at once: q is small and S large.
# A diagonal matrix gets the square roots of its diagonal exactly.
.batched_cholesky <- function(A) {
  q <- dim(A)[2]
  L <- array(0, dim(A))
  for (j in seq_len(q)) {
    s <- A[, j, j]
    for (t in seq_len(j - 1L)) s <- s - L[, j, t]^2
    L[, j, j] <- sqrt(s)
    for (i in j + seq_len(q - j)) {
      s <- A[, i, j]
      for (t in seq_len(j - 1L)) s <- s - L[, i, t] * L[, j, t]
      L[, i, j] <- s / L[, j, j]
    }
  }
  L
}

.posterior_mean_fit <- function(object, level = "unit") {
  m <- object$model
  eta <- .mean_predictor(object, m$X, m$Z, if (is.null(m$sblock)) NULL else m$sblock$design, m$offset,
                         if (level == "unit") as.integer(m$group))
  if (level == "unit") eta <- eta + .factor_mean(object, .factor_rows(object, NULL, .factor_labels(m)))
  eta
}

#' Fitted values and residuals of a korvelin fit
#'
#' Posterior means of the mean response for the observations used (for the
#' gaussian family the linear predictor; for the binomial family the success
#' probability, \eqn{\Phi(\eta)} (probit) or \code{plogis(eta)} (logit), averaged over the
#' draws, as \code{glm}'s fitted values are probabilities), in the
#' order of the data given to \code{\link{korvelin}}: at the unit level (the
#' default: population part, smooth terms, offset and the unit's effects) or
#' at the population level (the unit effects at the mean of the
#' random-effects distribution). With \code{na.action = na.exclude}, rows
#' dropped for missing values come back as \code{NA}.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param level \code{"unit"} or \code{"population"}.
#' @param type \code{"response"} (observed minus fitted), \code{"pearson"}
#'   (divided by \code{sigma(object)}, the posterior median error standard
#'   deviation) or \code{"deviance"} (the same as \code{"response"} for the
#'   gaussian family, as in \code{glm}). For the binomial family they are as
#'   \code{glm} gives them, on the proportion of successes \eqn{y/t}:
#'   \eqn{y/t - \mu}, \eqn{(y/t - \mu) / \sqrt{\mu(1-\mu)/t}} and the
#'   signed square roots of the binomial deviance terms, \eqn{\mu} the
#'   fitted probability. For the poisson family they are \eqn{y - \mu},
#'   \eqn{(y - \mu)/\sqrt{\mu}} and the signed square roots of the Poisson
#'   deviance terms, \eqn{\mu} the fitted mean count (the posterior mean of
#'   \eqn{\exp(\eta)}).
#' @param ... unused.
#' @return A named numeric vector.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 12,
#'                 progress = FALSE)
#' head(fitted(fit))
#' head(residuals(fit, type = "pearson"))
#' @export
fitted.korvelin <- function(object, level = c("unit", "population"), ...) {
  level <- .match_choice(level, c("unit", "population"), "level")
  f <- stats::setNames(.fitted_mean(object, level), .model_rows(object$model))
  stats::naresid(object$model$na.action, f)
}

# The posterior mean response of the rows of the fit: the linear predictor's
# for the gaussian family; under a binary link the mean of the inverse link
# of eta over the draws, or that of eta's posterior mean when the fit did not keep
# every unit's effect draws.
.fitted_mean <- function(object, level) {
  if (.has_sigma(object$model)) return(.posterior_mean_fit(object, level))
  if (level == "unit" && length(setdiff(seq_along(object$model$units), object$kept))) {
    return(.inv_link(object$model)(.posterior_mean_fit(object, level)))
  }
  colMeans(.posterior_draws(object, NULL, level, NULL, predictive = FALSE))
}

#' @rdname fitted.korvelin
#' @export
residuals.korvelin <- function(object, level = c("unit", "population"),
                               type = c("response", "pearson", "deviance"), ...) {
  level <- .match_choice(level, c("unit", "population"), "level")
  type <- .match_choice(type, c("response", "pearson", "deviance"), "type")
  m <- object$model
  if (!.has_sigma(m)) {
    # The negative binomial's variance and deviance at the size's posterior
    # median.
    ops <- .family_ops(m, if (.is_negbin(m)) stats::median(.draw_columns(object, "size")))
    t <- .row_trials(object)
    mu <- .fitted_mean(object, level)
    p <- if (ops$counts) m$y else m$y / t
    r <- switch(type,
      response = p - mu,
      pearson = (p - mu) / sqrt(ops$variance(mu, t)),
      deviance = sign(p - mu) * sqrt(pmax(ops$dev(p, mu, t), 0)))
    return(stats::naresid(m$na.action, stats::setNames(r, .model_rows(m))))
  }
  r <- stats::setNames(m$y - .posterior_mean_fit(object, level), .model_rows(m))
  if (type == "pearson") r <- r / sigma.korvelin(object)
  stats::naresid(m$na.action, r)
}

# The designs of the rows to predict: the data of the fit, or `newdata`
# through the fit's terms, smooth bases and factor levels; `units` gives
# each row's unit index (NA for a unit not in the data), `gval` its group.
.prediction_design <- function(object, newdata, level,
                               factors = if (level == "unit") .factor_labels(object$model)) {
  m <- object$model
  if (is.null(newdata)) {
    X <- m$X
    Z <- m$Z
    B <- if (is.null(m$sblock)) NULL else m$sblock$design
    offset <- m$offset
    units <- as.integer(m$group)
    gval <- as.character(m$group)
    rn <- .model_rows(m)
  } else {
    if (!is.data.frame(newdata)) .fail("newdata", "must be a data frame")
    fm <- m$fixed_meta
    mf <- stats::model.frame(fm$terms, newdata, na.action = stats::na.pass, xlev = fm$xlevels)
    X <- stats::model.matrix(fm$terms, mf, contrasts.arg = fm$contrasts)
    offset <- stats::model.offset(mf)
    if (is.null(offset)) offset <- numeric(nrow(X))
    if (!is.null(m$offset_expr)) {
      offset <- offset + .offset_argument(m$offset_expr, newdata, m$offset_env, "newdata")
    }
    B <- if (is.null(m$sblock)) NULL else .smooth_predict(m$sblock, newdata)
    rm <- m$random_meta
    tz <- stats::delete.response(rm$terms)
    mz <- stats::model.frame(tz, newdata, na.action = stats::na.pass, xlev = rm$xlevels)
    Z <- stats::model.matrix(tz, mz, contrasts.arg = rm$contrasts)
    g <- tryCatch(.group_values(m$group_expr, newdata, environment(m$random)),
                  error = function(e) NULL)
    if (is.null(g) || length(g) != nrow(X)) {
      if (level == "unit") .fail("newdata", "needs the grouping variable ", m$group_label, " for level = \"unit\"")
      g <- seq_len(nrow(X))
    }
    gval <- as.character(g)
    units <- match(gval, m$units)
    rn <- rownames(newdata)
  }
  list(X = X, Z = Z, B = B, offset = offset, units = units, gval = gval, rn = rn,
       factors = .factor_rows(object, newdata, factors))
}

#' Predictions from a korvelin fit
#'
#' Posterior mean and, optionally, credible or prediction limits, for new
#' data or the data of the fit, with \code{lme4}'s conventions: by default
#' (\code{re.form = NULL}) each row gets the effects of its unit, and with
#' \code{re.form = NA} or \code{~0} every row is predicted at the population
#' level, the unit effects at the mean of the random-effects distribution
#' \eqn{G}.
#'
#' A level of the grouping factor that is not in the data of the fit is an
#' error unless \code{allow.new.levels = TRUE}. Then the point prediction of
#' its rows is at the mean of \eqn{G}, and for the limits a new unit's
#' effects are drawn from \eqn{G} per draw: a component by its weight, then
#' a normal around the component's location with the within-component
#' covariance. Rows with the same value of the grouping factor share one new
#' unit.
#'
#' With \code{interval = "credible"} the limits are posterior quantiles of the
#' mean response. With \code{interval = "prediction"} they are quantiles of a
#' new observation: the draw's mean response plus the error, and at the
#' population level a new unit's effects drawn from \eqn{G} for every value of
#' the grouping factor (for every row, when \code{newdata} lacks the factor).
#' Draws from \eqn{G} and of the error use R's random-number generator, so
#' \code{set.seed()} reproduces them.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param newdata a data frame; by default the data of the fit.
#' @param re.form \code{NULL} to include the unit effects, \code{NA} or
#'   \code{~0} for the population level.
#' @param allow.new.levels whether levels of the grouping factor that are not
#'   in the fit are allowed in \code{newdata}.
#' @param interval \code{"none"}, \code{"credible"} or \code{"prediction"}.
#' @param probs the quantiles of the interval.
#' @param type \code{"response"} or \code{"link"}, the same for the
#'   gaussian family. For the binomial family (either link), \code{"link"}
#'   gives the linear predictor \eqn{\eta} (its credible limits; prediction
#'   limits are then an error) and \code{"response"} the success probability
#'   \eqn{\Phi(\eta)}: its posterior mean, its posterior quantiles as
#'   credible limits, and as prediction limits the quantiles of the
#'   proportion of successes in the row's trials (one trial for new data),
#'   drawn per draw. For the poisson family, \code{"response"} is the mean
#'   count \eqn{\exp(\eta)} (offset included) likewise, its prediction
#'   limits the quantiles of a Poisson count drawn per draw.
#' @param level the older way to say \code{re.form}: \code{"unit"} as
#'   \code{NULL}, \code{"population"} as \code{NA}.
#' @param ... unused.
#' @return A numeric vector, or with an interval a matrix with columns
#'   \code{fit} and one per quantile.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 3,
#'                 progress = FALSE)
#' nd <- data.frame(age = c(8, 14), Subject = c("M01", "new"))
#' predict(fit, nd, allow.new.levels = TRUE)
#' predict(fit, nd, re.form = NA, interval = "credible")
#' predict(fit, nd, allow.new.levels = TRUE, interval = "prediction")
#' @export
predict.korvelin <- function(object, newdata = NULL, re.form = NULL, allow.new.levels = FALSE,
                             interval = c("none", "credible", "prediction"),
                             probs = c(0.025, 0.975), type = c("response", "link"),
                             level = NULL, ...) {
  which <- .prediction_factors(object$model, re.form, level)
  level <- .prediction_level(re.form, level, object$model)
  .check_flag(allow.new.levels, "allow.new.levels")
  interval <- .match_choice(interval, c("none", "credible", "prediction"), "interval")
  type <- .match_choice(type, c("response", "link"), "type")
  probit <- !.has_sigma(object$model)
  if (probit && type == "link" && interval == "prediction") {
    .fail("interval", "\"prediction\" is on the response scale: a new observation of ",
          "family ", object$model$family$family, " has no link-scale value; use type = \"response\"")
  }
  # Under a binary link the response is the link's probability, whose mean
  # needs the draws; the link scale is as the gaussian's.
  onDraws <- probit && type == "response"
  .check_probs(probs, "probs")
  m <- object$model
  nd <- .prediction_design(object, newdata, level, which)
  .check_new_levels(nd$factors, allow.new.levels)
  X <- nd$X; Z <- nd$Z; B <- nd$B; offset <- nd$offset; units <- nd$units
  gval <- nd$gval; rn <- nd$rn
  if (level == "population") units <- NULL
  if (!is.null(units) && anyNA(units) && !allow.new.levels) {
    new <- unique(gval[is.na(units)])
    .fail("allow.new.levels", sprintf(
      "is FALSE, but newdata has %d level(s) of %s not in the fit (%s): set allow.new.levels = TRUE to draw their effects from the random-effects distribution",
      length(new), m$group_label, paste(utils::head(new, 5), collapse = ", ")))
  }
  fit <- .mean_predictor(object, X, Z, B, offset, units) + .factor_mean(object, nd$factors)
  names(fit) <- rn
  if (onDraws) {
    return(.predict_probit(object, nd, newdata, units, fit, interval, probs, allow.new.levels))
  }
  if (interval == "none") {
    return(if (is.null(newdata)) stats::napredict(m$na.action, fit) else fit)
  }
  if (!is.null(units)) .need_units(object, units, "predict(interval = ) with the unit effects")
  pd <- .predictor_draws(object)
  newAnywhere <- interval == "prediction" || (!is.null(units) && anyNA(units))
  mix <- if (newAnywhere) .mixture_draws(object, pd$d)
  q <- matrix(NA_real_, length(fit), length(probs))
  # Rows of one unit stay in one chunk, so that a new unit's effects are
  # drawn once for all its rows.
  for (rows in .row_chunks(gval, nrow(pd$d))) {
    Zr <- Z[rows, , drop = FALSE]
    Br <- if (is.null(B)) NULL else B[rows, , drop = FALSE]
    newunit <- if (is.null(units)) {
      if (interval == "prediction") gval[rows] else rep(NA, length(rows))
    } else {
      ifelse(is.na(units[rows]), gval[rows], NA)
    }
    if (interval == "credible" && all(is.na(newunit)) && !length(nd$factors)) {
      up <- if (is.null(units)) NULL else .unit_part(object, pd, units[rows])
      q[rows, ] <- .predictor_quantiles(pd, X[rows, , drop = FALSE], Zr, Br, offset[rows], up, probs)
      next
    }
    eta <- .linear_predictor(object, pd, X[rows, , drop = FALSE], Zr, Br, offset[rows], units[rows])
    eta <- .add_new_units(object, eta, Zr, newunit, pd$d, mix)
    eta <- eta + .factor_eta(object, pd$d, nd$factors, rows)
    if (interval == "prediction") eta <- eta + sqrt(pd$sigma2) * matrix(stats::rnorm(length(eta)), nrow(eta))
    q[rows, ] <- .col_quantiles(eta, probs)
  }
  out <- cbind(fit = fit, q)
  colnames(out)[-1] <- paste0(format(100 * probs, trim = TRUE), "%")
  rownames(out) <- rn
  if (is.null(newdata)) out <- stats::napredict(m$na.action, out)
  out
}

# predict() on the response scale under a binary link: the posterior mean
# of the probability given eta (new units at the mean of G, as for the
# gaussian family's point prediction), its quantiles for a credible interval, and
# of the proportion of successes of the row's trials, drawn per draw, for a
# prediction interval. Without every needed unit's effect draws the point
# prediction is the probability at the mean of eta (`etaMean`).
.predict_probit <- function(object, nd, newdata, units, etaMean, interval, probs,
                            allow.new.levels) {
  m <- object$model
  ops <- .family_ops(m)
  pinv <- ops$inv_link
  X <- nd$X; Z <- nd$Z; B <- nd$B; offset <- nd$offset; gval <- nd$gval; rn <- nd$rn
  missingUnits <- !is.null(units) && length(setdiff(unique(units[!is.na(units)]), object$kept))
  if (interval == "none" && missingUnits) {
    fit <- stats::setNames(pinv(etaMean), rn)
    return(if (is.null(newdata)) stats::napredict(m$na.action, fit) else fit)
  }
  if (!is.null(units)) .need_units(object, units, "predict(type = \"response\") with the unit effects")
  pd <- .predictor_draws(object)
  ops <- .family_ops(m, .size_draws(m, pd$d))
  mix <- if (interval != "none") .mixture_draws(object, pd$d)
  trials <- .row_trials(object, newdata)
  fit <- numeric(length(offset))
  q <- matrix(NA_real_, length(fit), length(probs))
  for (rows in .row_chunks(gval, nrow(pd$d))) {
    Zr <- Z[rows, , drop = FALSE]
    eta <- .linear_predictor(object, pd, X[rows, , drop = FALSE], Zr,
                             if (is.null(B)) NULL else B[rows, , drop = FALSE], offset[rows], units[rows])
    eta <- eta + .factor_eta(object, pd$d, nd$factors, rows)
    fit[rows] <- colMeans(pinv(eta))
    if (interval == "none") next
    newunit <- if (is.null(units)) {
      if (interval == "prediction") gval[rows] else rep(NA, length(rows))
    } else {
      ifelse(is.na(units[rows]), gval[rows], NA)
    }
    eta <- .add_new_units(object, eta, Zr, newunit, pd$d, mix)
    mu <- pinv(eta)
    if (interval == "prediction") {
      t <- rep(trials[rows], each = nrow(mu))
      mu <- matrix(ops$draw(mu, t) / if (ops$counts) 1 else t, nrow(mu))
    }
    q[rows, ] <- .col_quantiles(mu, probs)
  }
  names(fit) <- rn
  if (interval == "none") return(if (is.null(newdata)) stats::napredict(m$na.action, fit) else fit)
  out <- cbind(fit = fit, q)
  colnames(out)[-1] <- paste0(format(100 * probs, trim = TRUE), "%")
  rownames(out) <- rn
  if (is.null(newdata)) out <- stats::napredict(m$na.action, out)
  out
}

# "unit" or "population" from predict()'s re.form, or from the older level:
# whether the mixture's grouping factor is among the terms kept.
.prediction_level <- function(re.form, level, model = NULL) {
  if (!is.null(level)) {
    if (!is.null(re.form)) .fail("level", "and 're.form' say the same thing: give only one of them")
    return(.match_choice(level, c("population", "unit"), "level"))
  }
  if (is.null(re.form)) return("unit")
  if (identical(re.form, NA) || (inherits(re.form, "formula") && length(re.form) == 2L &&
                                 identical(all.vars(re.form), character(0)) &&
                                 attr(stats::terms(re.form), "intercept") == 0L)) {
    return("population")
  }
  labs <- if (!is.null(model)) .re_form_labels(re.form, model)
  if (!is.null(labs)) {
    return(if (.label_key(model$group_label) %in% .label_key(labs)) "unit" else "population")
  }
  .fail("re.form", "must be NULL (with the unit effects), NA or ~0 (the population level)",
        " or a formula of the model's random-effects terms, such as ~ (1 | ", model$group_label, ")")
}

# Posterior means of the linear predictor, from the means of the draws: it
# is linear in them, so no draws x rows matrix is needed.
.mean_predictor <- function(object, X, Z, B, offset, units) {
  m <- object$model
  d <- .all_draws(object)
  pop <- .population_draws(object, d)
  eta <- drop(X %*% colMeans(pop$X)) + offset
  if (length(pop$extra)) eta <- eta + drop(Z[, pop$extra, drop = FALSE] %*% colMeans(pop$Z))
  if (!is.null(B)) eta <- eta + drop(B %*% colMeans(d[, .bracket("smooth", m$sblock$names), drop = FALSE]))
  if (!is.null(units)) {
    known <- !is.na(units)
    re <- .effect_means(object)
    eta[known] <- eta[known] + rowSums(Z[known, , drop = FALSE] * re[units[known], , drop = FALSE])
  }
  unname(eta)
}

#' Draws of a korvelin fit as coda or posterior objects
#'
#' \code{as.mcmc.list} gives a \code{coda::mcmc.list} with one
#' \code{mcmc} object per chain; \code{as_draws_array} gives a
#' \code{posterior::draws_array} (iterations x chains x variables).
#'
#' By default every form holds the model's quantities, those
#' \code{summary()} reports: the error variance, the coefficients, the
#' variances and covariances of the effects, the base distribution,
#' \code{alpha}, the number of occupied components and the random-effects
#' distribution's sds and correlations (\code{sd[...]}, \code{cor[...]}),
#' none of which depends on how the mixture's components are numbered. The
#' draws of each unit and level (\code{b[unit,term]}, \code{mu[unit,term]},
#' \code{label[unit]}, \code{u[factor,level,term]}) and the components'
#' weights and locations (\code{w[k]}, \code{loc[k,term]}) come on request,
#' by name or by pattern: a fit of many units has hundreds of thousands of
#' them.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param variable names of the draws to keep (as \pkg{brms} and
#'   \pkg{posterior} name the argument), or patterns with \code{regex =
#'   TRUE}; the model's quantities by default.
#' @param regex whether \code{variable} (or \code{pars}) holds regular
#'   expressions, each draw whose name one of them matches kept.
#' @param pars the same as \code{variable}, as \pkg{rstan} names it; give
#'   one of the two.
#' @param ... unused.
#' @return The converted draws.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 2, seed = 4,
#'                 progress = FALSE)
#' coda::effectiveSize(coda::as.mcmc.list(fit, pars = c("sigma2", "beta[age]")))
#' posterior::rhat(posterior::extract_variable_matrix(
#'   posterior::as_draws_array(fit), "sigma2"))
#' # Each subject's intercept, on request.
#' posterior::summarise_draws(posterior::as_draws_df(fit, variable = "^b\\[", regex = TRUE))
#' @name conversions
NULL

#' @rdname conversions
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.korvelin <- function(x, pars = NULL, variable = NULL, regex = FALSE, ...) {
  v <- .conversion_vars(x, variable, pars, regex)
  s <- x$settings
  rp <- .chain_ran_pars(x, v)
  coda::mcmc.list(lapply(seq_along(x$draws), function(c) {
    coda::mcmc(.chain_variables(x, c, v, rp), start = s$burnin + s$thin, thin = s$thin)
  }))
}

# Every variable of the fit: the stored draws, then the units' labels and
# means, which the labels and the recorded locations give.
.variable_names <- function(object) {
  m <- object$model
  un <- m$units
  unit_dim <- paste0(rep(un, times = length(m$effect_names)), ",",
                     rep(m$effect_names, each = length(un)))
  c(colnames(object$draws[[1]]), .bracket("label", un), .bracket("mu", unit_dim))
}

# One chain's draws of the variables `v` (names from .variable_names and
# the random effects' sds and correlations, which `rp` holds by chain).
.chain_variables <- function(object, chain, v, rp = .chain_ran_pars(object, v)) {
  d <- object$draws[[chain]]
  out <- matrix(NA_real_, nrow(d), length(v), dimnames = list(NULL, v))
  stored <- v %in% colnames(d)
  out[, stored] <- d[, v[stored], drop = FALSE]
  if (!is.null(rp)) {
    derived <- v %in% dimnames(rp)[[3]]
    out[, derived] <- rp[, chain, v[derived]]
  }
  lab <- startsWith(v, "label[")
  # The labels are kept as raw bytes or integers.
  if (any(lab)) {
    l <- object$labels[[chain]][, substr(v[lab], 7L, nchar(v[lab]) - 1L), drop = FALSE]
    out[, lab] <- as.integer(l)
  }
  mu <- which(startsWith(v, "mu["))
  if (length(mu)) {
    m <- object$model
    K <- object$settings$components
    inner <- substr(v[mu], 4L, nchar(v[mu]) - 1L)
    q <- length(m$effect_names)
    key <- paste0(rep(m$units, times = q), ",", rep(m$effect_names, each = length(m$units)))
    at <- match(inner, key)
    u <- (at - 1L) %% length(m$units) + 1L
    r <- (at - 1L) %/% length(m$units) + 1L
    L <- object$labels[[chain]][, u, drop = FALSE]
    if (!is.integer(L)) storage.mode(L) <- "integer"
    for (rr in unique(r)) {
      j <- which(r == rr)
      loc <- d[, .bracket("loc", paste0(seq_len(K), ",", m$effect_names[rr])), drop = FALSE]
      out[, mu[j]] <- loc[cbind(rep(seq_len(nrow(d)), length(j)), as.vector(L[, j, drop = FALSE]))]
    }
  }
  out
}

# The sds and correlations among `v`, as an iterations x chains x variables
# array, or NULL when `v` has none.
.chain_ran_pars <- function(object, v) {
  if (!any(grepl("^(sd|cor)\\[", v))) return(NULL)
  unclass(.ran_pars_array(object))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_array
as_draws_array.korvelin <- function(x, variable = NULL, regex = FALSE, pars = NULL, ...) {
  v <- .conversion_vars(x, variable, pars, regex)
  nch <- length(x$draws)
  rp <- .chain_ran_pars(x, v)
  arr <- array(NA_real_, c(nrow(x$draws[[1]]), nch, length(v)),
               dimnames = list(iteration = NULL, chain = NULL, variable = v))
  for (c in seq_len(nch)) arr[, c, ] <- .chain_variables(x, c, v, rp)
  posterior::as_draws_array(arr)
}

#' @rdname conversions
#' @details \code{as.array} gives the same draws as a plain array
#'   (iterations x chains x parameters), the form \pkg{bayesplot}'s
#'   \code{mcmc_} functions take, so that \code{bayesplot::mcmc_trace(fit)}
#'   works on the fit itself.
#' @export
as.array.korvelin <- function(x, pars = NULL, variable = NULL, regex = FALSE, ...) {
  arr <- unclass(as_draws_array.korvelin(x, variable = variable, regex = regex, pars = pars))
  dimnames(arr) <- list(iterations = NULL, chains = paste0("chain:", seq_len(dim(arr)[2])),
                        parameters = dimnames(arr)[[3]])
  arr
}

#' Plot a korvelin fit
#'
#' Trace plots (one line per chain, against the iteration) and posterior
#' densities of population quantities, the posterior distribution of the
#' number of occupied mixture components, and the random-effects
#' distribution. The density of a quantity that cannot be negative
#' (variances, \code{alpha}, weights) is a kernel density reflected at zero,
#' so that it puts no mass below zero and does not drop to zero at it; the
#' number of occupied components gets a bar per value.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param pars names of the draws to show; by default the error variance, the
#'   coefficients and \code{alpha} (at most eight).
#' @param which any of \code{"trace"}, \code{"clusters"} and
#'   \code{"effects"}; \code{"effects"} draws the posterior mean density of the
#'   random-effects distribution per random column, with its pointwise 90\%
#'   band, the units' posterior mean coefficients as a rug and the
#'   best-fitting normal distribution (see \code{\link{density.korvelin}}).
#' @param ... passed to \code{plot} for the trace panels.
#' @return \code{x}, invisibly.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 2, seed = 5,
#'                 progress = FALSE)
#' plot(fit)
#' plot(fit, which = "effects")
#' @export
plot.korvelin <- function(x, pars = NULL, which = c("trace", "clusters"), ...) {
  if (!is.character(which) || !all(which %in% c("trace", "clusters", "effects"))) {
    .fail("which", "must name \"trace\", \"clusters\" and/or \"effects\"")
  }
  if (identical(which, "effects")) {
    plot(density.korvelin(x))
    return(invisible(x))
  }
  if (is.null(pars)) {
    v <- .population_vars(x)
    pars <- utils::head(v[grepl("^(sigma2|beta\\[|alpha$)", v)], 8)
  } else {
    pars <- .select_vars(x, pars)
  }
  rows <- ("trace" %in% which) * length(pars) + ("clusters" %in% which)
  op <- graphics::par(mfrow = c(max(rows, 1), 2), mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
  on.exit(graphics::par(op))
  cols <- grDevices::hcl.colors(max(2, length(x$draws)), "Dark 3")
  s <- x$settings
  iters <- s$burnin + s$thin * seq_len(nrow(x$draws[[1]]))
  chainDraws <- function(p) do.call(cbind, lapply(x$draws, function(d) d[, p]))
  if ("trace" %in% which) {
    for (p in pars) {
      ys <- chainDraws(p)
      graphics::matplot(iters, ys, type = "l", lty = 1, col = cols,
                        xlab = "Iteration", ylab = "", ...)
      .fitted_title(paste("Trace of", p))
      .draw_density(as.vector(ys), p)
    }
  }
  if ("clusters" %in% which) {
    k <- chainDraws("n_clusters")
    .draw_density(as.vector(k), "n_clusters")
    graphics::matplot(iters, k, type = "s", lty = 1, col = cols, xlab = "Iteration",
                      ylab = "")
    .fitted_title("Trace of n_clusters")
  }
  if ("effects" %in% which) {
    graphics::par(op)
    plot(density.korvelin(x))
  }
  invisible(x)
}

# Draws that cannot be negative: variances, the concentration, the number
# of occupied components and the weights.
.positive_draw <- function(name) {
  grepl("^(sigma2|alpha|n_clusters|smooth_var|effect_var\\[|base_var\\[|beta_var\\[|w\\[)", name)
}

# The posterior density panel of one quantity: a bar per value for the
# number of occupied components, a density reflected at zero for other
# positive quantities (a plain kernel density would spill below zero), a
# kernel density otherwise.
.draw_density <- function(v, name) {
  if (name == "n_clusters") {
    tab <- table(factor(v, levels = seq_len(max(v))))
    graphics::barplot(tab / sum(tab), xlab = "Occupied components", ylab = "probability")
    .fitted_title("Posterior of n_clusters")
    return(invisible(tab / sum(tab)))
  }
  if (.positive_draw(name) && min(v) >= 0) {
    bw <- stats::bw.nrd0(v)
    den <- stats::density(c(v, -v), bw = bw, from = max(0, min(v) - 3 * bw), to = max(v) + 3 * bw)
    den$y <- 2 * den$y
  } else {
    den <- stats::density(v)
  }
  graphics::plot(den$x, den$y, type = "l", xlab = name, ylab = "density",
                 ylim = c(0, max(den$y) * 1.04))
  .fitted_title(paste("Density of", name))
  invisible(den)
}

# A panel title shrunk to the panel's width, so that long names show whole.
.fitted_title <- function(text) {
  cex <- graphics::par("cex.main")
  w <- graphics::strwidth(text, units = "inches", cex = cex, font = graphics::par("font.main"))
  avail <- graphics::par("pin")[1] + sum(graphics::par("mai")[c(2, 4)]) * 0.8
  graphics::title(main = text, cex.main = if (w > avail) cex * avail / w else cex)
}
