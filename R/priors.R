# Prior hyperparameters and the concentration parameter of the mixture.

# Stops with a message that starts with the offending argument's name.
.fail <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

.check_number <- function(x, arg, positive = FALSE, whole = FALSE,
                          min = -Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    .fail(arg, "must be a single finite number")
  }
  if (positive && x <= 0) .fail(arg, "must be positive (got ", format(x), ")")
  if (whole && x != round(x)) .fail(arg, "must be a whole number (got ", format(x), ")")
  if (x < min) .fail(arg, "must be at least ", min, " (got ", format(x), ")")
  invisible(x)
}

.match_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !(x %in% choices)) {
    .fail(arg, "must be one of ", paste0('"', choices, '"', collapse = ", "))
  }
  x
}

.check_probs <- function(p, arg) {
  if (!is.numeric(p) || !length(p) || anyNA(p) || any(p < 0 | p > 1)) {
    .fail(arg, "must be probabilities between 0 and 1")
  }
  invisible(p)
}

.check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) .fail(arg, "must be TRUE or FALSE")
  invisible(x)
}

#' Prior hyperparameters of a korvelin model
#'
#' Collects and checks every prior hyperparameter of the model fitted by
#' \code{\link{korvelin}}. The names are those of the compiled sampler's
#' arguments (see \code{\link{korvelin_call}}).
#'
#' The model, on the scale on which the sampler works (see "Scale" below), is
#' \deqn{y = X\beta + B\gamma + Zb_i + e,\quad e \sim N(0, \sigma^2),}
#' with these priors:
#' \itemize{
#'   \item error variance \eqn{\sigma^2 \sim IG(}\code{errorShape}, \code{errorRate}\eqn{)};
#'   \item each fixed effect \eqn{\beta_k \sim N(m_k, v_k)} with its own
#'     \eqn{v_k \sim IG(}\code{fixedVarShape}, \code{fixedVarRate}\eqn{)} and
#'     \eqn{m_k \sim N(}\code{fixedMeanPriorMean}, \code{fixedMeanPriorVar}\eqn{)};
#'   \item smooth coefficients \eqn{\gamma} Gaussian with precision
#'     \eqn{S/\tau^2} (\eqn{S} the penalty matrix of all smooth terms together)
#'     and one variance \eqn{\tau^2 \sim IG(}\code{penalizedVarShape},
#'     \code{penalizedVarRate}\eqn{)};
#'   \item unit effects \eqn{b_i \sim N(\mu_{c_i}, diag(d))}, per dimension
#'     \eqn{d_l \sim IG(}\code{effectVarShape}, \code{effectVarRate}\eqn{)},
#'     where \eqn{\mu_k} is the location of mixture component \eqn{k};
#'   \item component locations \eqn{\mu_{kl} \sim N(a_l, s_l)} (the base
#'     distribution), with \eqn{s_l \sim IG(}\code{baseVarShape},
#'     \code{baseVarRate}\eqn{)} and \eqn{a_l \sim N(}\code{baseMeanPriorMean},
#'     \code{baseMeanPriorVar}\eqn{)}.
#' }
#' \eqn{IG(a, b)} is the inverse-gamma distribution with shape \eqn{a} and
#' rate \eqn{b}.
#'
#' @section Scale: With \code{standardize = TRUE} (the default of
#'   \code{\link{korvelin}}) the sampler sees a standardised problem: the
#'   response centred (when the model has an intercept) and divided by its
#'   standard deviation; in a design with an intercept the other columns are
#'   centred and divided by their standard deviation, otherwise divided by
#'   their root mean square. The defaults are weakly informative on that
#'   scale, whatever the units of the data, and centring helps the chains mix.
#'   All draws are reported on the data's scale, mapped back exactly.
#'
#' @param errorShape,errorRate inverse-gamma prior of the error variance.
#' @param fixedVarShape,fixedVarRate inverse-gamma prior of each fixed
#'   effect's prior variance.
#' @param fixedMeanPriorMean,fixedMeanPriorVar normal prior of each fixed
#'   effect's prior mean.
#' @param penalizedVarShape,penalizedVarRate inverse-gamma prior of the
#'   variance of the smooth terms' coefficients.
#' @param effectVarShape,effectVarRate inverse-gamma prior of the variance of
#'   the unit effects around their component's location (one per dimension).
#' @param baseVarShape,baseVarRate inverse-gamma prior of the variance of the
#'   base distribution (one per dimension).
#' @param baseMeanPriorMean,baseMeanPriorVar normal prior of the mean of the
#'   base distribution (one per dimension).
#' @return An object of class \code{korvelin_priors}: a named list of the
#'   hyperparameters.
#' @seealso \code{\link{dp_alpha}} for the prior of the concentration parameter.
#' @examples
#' korvelin_priors()
#' korvelin_priors(effectVarRate = 0.5)
#' @export
korvelin_priors <- function(errorShape = 1, errorRate = 0.1,
                            fixedVarShape = 1, fixedVarRate = 1,
                            fixedMeanPriorMean = 0, fixedMeanPriorVar = 100,
                            penalizedVarShape = 1, penalizedVarRate = 0.01,
                            effectVarShape = 1, effectVarRate = 0.1,
                            baseVarShape = 2, baseVarRate = 1,
                            baseMeanPriorMean = 0, baseMeanPriorVar = 100) {
  p <- as.list(environment())
  positive <- c("errorShape", "errorRate", "fixedVarShape", "fixedVarRate",
                "fixedMeanPriorVar", "penalizedVarShape", "penalizedVarRate",
                "effectVarShape", "effectVarRate", "baseVarShape",
                "baseVarRate", "baseMeanPriorVar")
  for (nm in names(p)) .check_number(p[[nm]], nm, positive = nm %in% positive)
  p <- lapply(p, as.double)
  structure(p, class = "korvelin_priors")
}

#' @export
print.korvelin_priors <- function(x, ...) {
  cat("korvelin priors (on the standardised scale)\n")
  v <- vapply(unclass(x), format, "")
  print(noquote(v))
  invisible(x)
}

#' Concentration parameter of the Dirichlet-process mixture
#'
#' The concentration \eqn{\alpha} governs how many mixture components the unit
#' effects occupy. It is either held at a fixed value, given a gamma prior, or
#' given a discrete prior on a grid of values; give exactly one of
#' \code{value}, \code{shape} with \code{rate}, or \code{grid}.
#'
#' @param value a fixed positive value.
#' @param shape,rate shape and rate of a gamma prior.
#' @param grid positive candidate values of a discrete prior.
#' @param prob prior weights of \code{grid} (non-negative, need not sum to 1;
#'   uniform by default).
#' @param start starting value of the chain; by default the prior mean
#'   (gamma) or the most probable grid value.
#' @return An object of class \code{dp_alpha}.
#' @examples
#' dp_alpha(value = 1)
#' dp_alpha(shape = 2, rate = 2)
#' dp_alpha(grid = c(0.5, 1, 2, 4), prob = c(1, 2, 2, 1))
#' @export
dp_alpha <- function(value = NULL, shape = NULL, rate = NULL, grid = NULL,
                     prob = NULL, start = NULL) {
  given <- c(value = !is.null(value), gamma = !is.null(shape) || !is.null(rate),
             grid = !is.null(grid))
  if (sum(given) != 1L) {
    .fail("value", "or 'shape'/'rate' or 'grid': give exactly one way of ",
          "setting alpha")
  }
  if (!is.null(prob) && !given[["grid"]]) .fail("prob", "needs 'grid'")
  if (given[["value"]]) {
    .check_number(value, "value", positive = TRUE)
    out <- list(mode = 1L, value = as.double(value), shape = 1, rate = 1,
                grid = 1, prob = 1)
    if (!is.null(start)) .fail("start", "is not used with a fixed 'value'")
    out$start <- out$value
  } else if (given[["gamma"]]) {
    if (is.null(shape)) .fail("shape", "is needed with 'rate'")
    if (is.null(rate)) .fail("rate", "is needed with 'shape'")
    .check_number(shape, "shape", positive = TRUE)
    .check_number(rate, "rate", positive = TRUE)
    out <- list(mode = 2L, shape = as.double(shape), rate = as.double(rate),
                grid = 1, prob = 1, start = shape / rate)
  } else {
    if (!is.numeric(grid) || !length(grid) || anyNA(grid) ||
        any(!is.finite(grid)) || any(grid <= 0)) {
      .fail("grid", "must be a vector of positive finite numbers")
    }
    if (is.null(prob)) prob <- rep(1, length(grid))
    if (!is.numeric(prob) || length(prob) != length(grid) || anyNA(prob) ||
        any(!is.finite(prob)) || any(prob < 0) || sum(prob) <= 0) {
      .fail("prob", "must be non-negative weights, one per grid value, ",
            "not all zero")
    }
    out <- list(mode = 3L, shape = 1, rate = 1, grid = as.double(grid),
                prob = as.double(prob), start = grid[which.max(prob)])
  }
  if (!is.null(start)) {
    .check_number(start, "start", positive = TRUE)
    out$start <- as.double(start)
  }
  structure(out, class = "dp_alpha")
}

#' @export
print.dp_alpha <- function(x, ...) {
  cat(switch(x$mode,
             sprintf("alpha fixed at %g\n", x$value),
             sprintf("alpha ~ Gamma(shape = %g, rate = %g)\n", x$shape, x$rate),
             sprintf("alpha on a grid of %d values in [%g, %g]\n",
                     length(x$grid), min(x$grid), max(x$grid))))
  invisible(x)
}
