# Methods for korvelin fits: summaries, diagnostics, predictions, conversions.

.all_draws <- function(object) do.call(rbind, object$draws)

# Label-invariant population quantities, the ones worth diagnosing.
.population_vars <- function(object) {
  v <- colnames(object$draws[[1]])
  v[grepl("^(sigma2|beta\\[|smooth_var|effect_var\\[|base_mean\\[|base_var\\[|alpha$|n_clusters$)", v)]
}

.select_vars <- function(object, pars) {
  v <- colnames(object$draws[[1]])
  if (is.null(pars)) return(v)
  if (!is.character(pars)) .fail("pars", "must be a character vector of draw names")
  bad <- setdiff(pars, v)
  if (length(bad)) .fail("pars", "has unknown names: ", paste(utils::head(bad, 5), collapse = ", "))
  pars
}

#' @export
print.korvelin <- function(x, digits = 3, ...) {
  m <- x$model
  s <- x$settings
  cat("korvelin fit: linear mixed model, Dirichlet-process mixture of unit effects\n")
  cat("Formula:  ", paste(deparse(m$formula), collapse = " "), "\n")
  cat("Random:   ", paste(deparse(m$random), collapse = " "), "\n")
  if (!is.null(m$smooth)) cat("Smooth:   ", paste(deparse(m$smooth), collapse = " "), "\n")
  cat(sprintf("Data: %d observations, %d units (%s); %d components, base from %s\n",
              length(m$y), length(m$units), m$group_label, s$components, x$base))
  cat(sprintf("Draws: %d chain(s) x %d kept (iter %d, burn-in %d, thin %d)\n",
              s$chains, s$nKeep, s$iter, s$burnin, s$thin))
  cat("\nPosterior means of the population-level coefficients:\n")
  print(round(coef(x), digits))
  d <- .all_draws(x)
  cat(sprintf("\nError variance %s; occupied components %s (mean)\n",
              format(mean(d[, "sigma2"]), digits = digits),
              format(mean(d[, "n_clusters"]), digits = digits)))
  invisible(x)
}

#' Summarise a korvelin fit
#'
#' Posterior mean, standard deviation and quantiles of the population-level
#' quantities, with the convergence diagnostics of \pkg{posterior}: R-hat and
#' the bulk and tail effective sample sizes. Only label-invariant quantities
#' are listed (coefficients, variances, the base distribution, \code{alpha}
#' and the number of occupied components): component labels switch between
#' draws, so diagnostics of label-dependent quantities mean nothing.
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
  vars <- if (is.null(pars)) .population_vars(object) else .select_vars(object, pars)
  arr <- as_draws_array.korvelin(object, pars = vars)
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
                 base = object$base), class = "summary.korvelin")
}

#' @export
print.summary.korvelin <- function(x, digits = 3, ...) {
  cat("korvelin fit:", paste(deparse(x$call), collapse = " "), "\n")
  s <- x$settings
  cat(sprintf("%d chain(s) x %d draws; base distribution from %s\n\n",
              s$chains, s$nKeep, x$base))
  tab <- x$table
  tab$ess_bulk <- round(tab$ess_bulk)
  tab$ess_tail <- round(tab$ess_tail)
  print(format(tab, digits = digits), quote = FALSE)
  invisible(x)
}

#' Population-level coefficients of a korvelin fit
#'
#' Posterior means of the population-level coefficients: one per column of
#' the fixed model matrix, then one per column of the unit-effect design that
#' is not in it. The coefficient of a random column is the mean of the
#' random-effects distribution \eqn{G = \sum_k w_k N(\mu_k, D)} of each
#' draw, \eqn{\sum_k w_k \mu_k}, plus the fixed coefficient of the same
#' column when the model has a smooth term (the unit effects are then
#' centred); see \code{\link{korvelin}}. Columns of the fixed design that
#' are aliased with others are dropped before the fit and reported as
#' \code{NA}, as \code{lm} does.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param ... unused.
#' @return A named numeric vector.
#' @export
coef.korvelin <- function(object, ...) {
  d <- .all_draws(object)
  pn <- .population_names(object$model)
  out <- stats::setNames(rep(NA_real_, length(pn$all)), pn$all)
  out[pn$kept] <- colMeans(d[, .bracket("beta", pn$kept), drop = FALSE])
  out
}

#' @rdname coef.korvelin
#' @method fixef korvelin
#' @export
fixef.korvelin <- function(object, ...) coef.korvelin(object)

#' Unit effects of a korvelin fit
#'
#' Posterior means of the unit effects as deviations from the
#' population-level coefficients (the mean of the random-effects
#' distribution), one row per unit and one column per column of the
#' unit-effect design, as \code{lme4} and \code{nlme} report them.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param ... unused.
#' @return A data frame.
#' @method ranef korvelin
#' @export
ranef.korvelin <- function(object, ...) {
  m <- object$model
  d <- .all_draws(object)
  n <- length(m$units)
  q <- length(m$effect_names)
  means <- colMeans(d[, .bracket("b", paste0(rep(m$units, q), ",",
                                              rep(m$effect_names, each = n))), drop = FALSE])
  out <- as.data.frame(matrix(means, n, q, dimnames = list(m$units, m$effect_names)),
                       check.names = FALSE)
  out
}

# Draws (S x units) of each random column's unit deviations, one matrix per column.
.unit_coefficients <- function(object, d) {
  m <- object$model
  lapply(seq_along(m$effect_names), function(r) {
    d[, .bracket("b", paste0(m$units, ",", m$effect_names[r])), drop = FALSE]
  })
}

# Per draw, the weights (S x K), locations (one S x K matrix per random
# column) and effect variances (S x q) of the random-effects distribution.
.mixture_draws <- function(object, d = .all_draws(object)) {
  m <- object$model
  K <- object$settings$components
  en <- m$effect_names
  list(w = d[, .bracket("w", seq_len(K)), drop = FALSE],
       loc = lapply(en, function(e) d[, .bracket("loc", paste0(seq_len(K), ",", e)), drop = FALSE]),
       D = d[, .bracket("effect_var", en), drop = FALSE])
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

# Draws of the linear predictor for a set of rows: the population part (the
# fixed design, the random-only columns at the mean of G, smooth terms and
# the offset), plus each row's unit deviations when `units` gives the row's
# unit index (NA for a unit not in the data).
.linear_predictor <- function(object, X, Z, B, offset, units, d) {
  m <- object$model
  pop <- .population_draws(object, d)
  eta <- pop$X %*% t(X)
  if (length(pop$extra)) eta <- eta + pop$Z %*% t(Z[, pop$extra, drop = FALSE])
  if (!is.null(B)) eta <- eta + d[, .bracket("smooth", m$sblock$names), drop = FALSE] %*% t(B)
  eta <- sweep(eta, 2, offset, "+")
  if (!is.null(units)) {
    bl <- .unit_coefficients(object, d)
    known <- !is.na(units)
    for (r in seq_along(bl)) {
      eta[, known] <- eta[, known, drop = FALSE] +
        bl[[r]][, units[known], drop = FALSE] * rep(Z[known, r], each = nrow(d))
    }
  }
  eta
}

# Adds, per draw, the effects of new units drawn from G: `newunit` gives the
# new unit of every row (rows of one new unit share its effects), NA for rows
# that keep what they have.
.add_new_units <- function(object, eta, Z, newunit, d) {
  if (!any(!is.na(newunit))) return(eta)
  mix <- .mixture_draws(object, d)
  S <- nrow(d)
  K <- ncol(mix$w)
  cw <- t(apply(mix$w, 1, cumsum))
  if (K == 1L) cw <- matrix(cw, S, 1L)
  q <- length(mix$loc)
  gmean <- vapply(mix$loc, function(L) rowSums(mix$w * L), numeric(S))
  if (S == 1L) gmean <- matrix(gmean, 1L)
  for (u in unique(newunit[!is.na(newunit)])) {
    rows <- which(newunit == u)
    k <- pmin(rowSums(stats::runif(S) * cw[, K] > cw) + 1L, K)
    for (r in seq_len(q)) {
      b <- mix$loc[[r]][cbind(seq_len(S), k)] + sqrt(mix$D[, r]) * stats::rnorm(S) - gmean[, r]
      eta[, rows] <- eta[, rows, drop = FALSE] + outer(b, Z[rows, r])
    }
  }
  eta
}

.posterior_mean_fit <- function(object, level = "unit") {
  m <- object$model
  d <- .all_draws(object)
  pop <- .population_draws(object, d)
  eta <- drop(m$X %*% colMeans(pop$X)) + m$offset
  if (length(pop$extra)) eta <- eta + drop(m$Z[, pop$extra, drop = FALSE] %*% colMeans(pop$Z))
  if (!is.null(m$sblock)) {
    eta <- eta + drop(m$sblock$design %*% colMeans(d[, .bracket("smooth", m$sblock$names), drop = FALSE]))
  }
  if (level == "population") return(eta)
  re <- as.matrix(ranef.korvelin(object))
  eta + rowSums(m$Z * re[as.integer(m$group), , drop = FALSE])
}

#' Fitted values and residuals of a korvelin fit
#'
#' Posterior means of the linear predictor for the observations used, in the
#' order of the data given to \code{\link{korvelin}}: at the unit level (the
#' default: population part, smooth terms, offset and the unit's effects) or
#' at the population level (the unit effects at the mean of the
#' random-effects distribution). With \code{na.action = na.exclude}, rows
#' dropped for missing values come back as \code{NA}.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param level \code{"unit"} or \code{"population"}.
#' @param ... unused.
#' @return A named numeric vector.
#' @export
fitted.korvelin <- function(object, level = c("unit", "population"), ...) {
  level <- .match_choice(level, c("unit", "population"), "level")
  f <- stats::setNames(.posterior_mean_fit(object, level), object$model$rows)
  stats::naresid(object$model$na.action, f)
}

#' @rdname fitted.korvelin
#' @export
residuals.korvelin <- function(object, level = c("unit", "population"), ...) {
  level <- .match_choice(level, c("unit", "population"), "level")
  m <- object$model
  r <- stats::setNames(m$y - .posterior_mean_fit(object, level), m$rows)
  stats::naresid(m$na.action, r)
}

#' Predictions from a korvelin fit
#'
#' Posterior mean and, optionally, credible or prediction limits, for new
#' data or the data of the fit. At the population level the unit effects are
#' at the mean of the random-effects distribution \eqn{G}; at the unit level
#' each row gets its unit's effects, and a row whose unit is not in the data
#' gets those of a new unit.
#'
#' With \code{interval = "credible"} the limits are posterior quantiles of the
#' mean response. With \code{interval = "prediction"} they are quantiles of a
#' new observation: per draw, a new unit's effects are drawn from \eqn{G}
#' (for every row at the population level, for rows of units not in the data
#' at the unit level; rows with the same value of the grouping factor share
#' one new unit), then the error. Prediction intervals use R's random-number
#' generator, so \code{set.seed()} reproduces them.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param newdata a data frame; by default the data of the fit.
#' @param level \code{"population"} or \code{"unit"}.
#' @param interval \code{"none"}, \code{"credible"} or \code{"prediction"}.
#' @param probs the quantiles of the interval.
#' @param ... unused.
#' @return A numeric vector, or with an interval a matrix with columns
#'   \code{fit} and one per quantile.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 3,
#'                 progress = FALSE)
#' nd <- data.frame(age = c(8, 14), Subject = c("M01", "new"))
#' predict(fit, nd, level = "unit")
#' predict(fit, nd, level = "population", interval = "credible")
#' predict(fit, nd, level = "unit", interval = "prediction")
#' @export
predict.korvelin <- function(object, newdata = NULL, level = c("population", "unit"),
                             interval = c("none", "credible", "prediction"),
                             probs = c(0.025, 0.975), ...) {
  level <- .match_choice(level, c("population", "unit"), "level")
  interval <- .match_choice(interval, c("none", "credible", "prediction"), "interval")
  .check_probs(probs, "probs")
  m <- object$model
  if (is.null(newdata)) {
    X <- m$X
    Z <- m$Z
    B <- if (is.null(m$sblock)) NULL else m$sblock$design
    offset <- m$offset
    units <- as.integer(m$group)
    gval <- as.character(m$group)
    rn <- m$rows
  } else {
    if (!is.data.frame(newdata)) .fail("newdata", "must be a data frame")
    fm <- m$fixed_meta
    mf <- stats::model.frame(fm$terms, newdata, na.action = stats::na.pass, xlev = fm$xlevels)
    X <- stats::model.matrix(fm$terms, mf, contrasts.arg = fm$contrasts)
    offset <- stats::model.offset(mf)
    if (is.null(offset)) offset <- numeric(nrow(X))
    B <- if (is.null(m$sblock)) NULL else .smooth_predict(m$sblock, newdata)
    rm <- m$random_meta
    tz <- stats::delete.response(rm$terms)
    mz <- stats::model.frame(tz, newdata, na.action = stats::na.pass, xlev = rm$xlevels)
    Z <- stats::model.matrix(tz, mz, contrasts.arg = rm$contrasts)
    g <- tryCatch(eval(m$group_expr, newdata, environment(m$random)), error = function(e) NULL)
    if (is.null(g) || length(g) != nrow(X)) {
      if (level == "unit") .fail("newdata", "needs the grouping variable ", m$group_label, " for level = \"unit\"")
      g <- seq_len(nrow(X))
    }
    gval <- as.character(g)
    units <- match(gval, m$units)
    rn <- rownames(newdata)
  }
  if (level == "population") units <- NULL
  d <- .all_draws(object)
  eta <- .linear_predictor(object, X, Z, B, offset, units, d)
  fit <- stats::setNames(colMeans(eta), rn)
  if (interval == "none") return(fit)
  if (interval == "prediction") {
    newunit <- if (is.null(units)) gval else ifelse(is.na(units), gval, NA)
    eta <- .add_new_units(object, eta, Z, newunit, d)
    eta <- eta + sqrt(d[, "sigma2"]) * matrix(stats::rnorm(length(eta)), nrow(eta))
  }
  q <- t(apply(eta, 2, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1L) q <- t(q)
  out <- cbind(fit = fit, q)
  colnames(out)[-1] <- paste0(format(100 * probs, trim = TRUE), "%")
  rownames(out) <- rn
  out
}

#' Draws of a korvelin fit as coda or posterior objects
#'
#' \code{as.mcmc.list} gives a \code{coda::mcmc.list} with one
#' \code{mcmc} object per chain; \code{as_draws_array} gives a
#' \code{posterior::draws_array} (iterations x chains x variables).
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param pars names of the draws to keep; all by default.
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
#' @name conversions
NULL

#' @rdname conversions
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.korvelin <- function(x, pars = NULL, ...) {
  v <- .select_vars(x, pars)
  s <- x$settings
  coda::mcmc.list(lapply(x$draws, function(d) {
    coda::mcmc(d[, v, drop = FALSE], start = s$burnin + s$thin, thin = s$thin)
  }))
}

#' @rdname conversions
#' @exportS3Method posterior::as_draws_array
as_draws_array.korvelin <- function(x, pars = NULL, ...) {
  v <- .select_vars(x, pars)
  nch <- length(x$draws)
  arr <- array(NA_real_, c(nrow(x$draws[[1]]), nch, length(v)),
               dimnames = list(iteration = NULL, chain = NULL, variable = v))
  for (c in seq_len(nch)) arr[, c, ] <- x$draws[[c]][, v, drop = FALSE]
  posterior::as_draws_array(arr)
}

#' Plot a korvelin fit
#'
#' Trace plots (one line per chain) and posterior densities of population
#' quantities, the posterior distribution of the number of occupied mixture
#' components, and the random-effects distribution.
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
  op <- graphics::par(mfrow = c(max(rows, 1), 2), mar = c(3, 4, 2, 1))
  on.exit(graphics::par(op))
  cols <- grDevices::hcl.colors(max(2, length(x$draws)), "Dark 3")
  if ("trace" %in% which) {
    for (p in pars) {
      ys <- lapply(x$draws, function(d) d[, p])
      graphics::matplot(do.call(cbind, ys), type = "l", lty = 1, col = cols,
                        xlab = "", ylab = p, main = paste("Trace of", p), ...)
      den <- stats::density(unlist(ys))
      graphics::plot(den, main = paste("Density of", p), xlab = "", ylab = "")
    }
  }
  if ("clusters" %in% which) {
    k <- unlist(lapply(x$draws, function(d) d[, "n_clusters"]))
    tab <- table(factor(k, levels = seq_len(max(k))))
    graphics::barplot(tab / sum(tab), main = "Occupied components",
                      xlab = "", ylab = "posterior probability")
    graphics::matplot(do.call(cbind, lapply(x$draws, function(d) d[, "n_clusters"])),
                      type = "s", lty = 1, col = cols, xlab = "", ylab = "n_clusters",
                      main = "Trace of the number of occupied components")
  }
  if ("effects" %in% which) {
    graphics::par(op)
    plot(density.korvelin(x))
  }
  invisible(x)
}

#' @export
nobs.korvelin <- function(object, ...) length(object$model$y)
