# Pointwise log-likelihoods of a fit, and the loo package's criteria built on them.

#' Pointwise log-likelihood of a korvelin fit
#'
#' The log-likelihood of the data under every posterior draw, as the
#' \pkg{loo} package and \code{rstantools::log_lik} expect it: a matrix with
#' one row per draw (chains one after another) and one column per
#' observation or per unit.
#'
#' \code{type = "conditional"} conditions on the draw's unit effects: column
#' \eqn{j} is \eqn{\log N(y_j; \eta_j, \sigma^2)} with \eqn{\eta_j} the unit-level
#' linear predictor of the draw, one column per observation (leaving one
#' observation out keeps its unit's other observations). It needs the draws
#' of every unit's effects (see \code{keep} in \code{\link{korvelin}}).
#'
#' For the binomial family column \eqn{j} of the conditional form is the
#' binomial log-probability of the row's successes in its trials (Bernoulli
#' for a 0/1 response) at \eqn{\Phi(\eta_j)} (probit) or
#' \code{plogis}\eqn{(\eta_j)} (logit); the
#' marginal form has no closed form there and is an error.
#'
#' \code{type = "marginal"} integrates the unit effects out, in closed form:
#' given the draw's weights \eqn{w_k}, locations \eqn{\mu_k}, effect variances
#' \eqn{D} and error variance, the responses \eqn{y_i} of unit \eqn{i} follow
#' \eqn{\sum_k w_k N(m_i + Z_i(\mu_k - \bar\mu), Z_i D Z_i' + \sigma^2 I)},
#' with \eqn{m_i} the population-level linear predictor and \eqn{\bar\mu} the
#' mean of \eqn{G}. A unit's observations are then dependent, so there is one
#' column per unit: \code{loo()} leaves out one unit at a time, which judges
#' the model's prediction for new units. With a smooth term the sampler
#' centres the unit effects; the marginal density ignores that constraint.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param type \code{"conditional"} or \code{"marginal"}.
#' @param ... unused.
#' @return A numeric matrix, draws x observations (conditional) or draws x
#'   units (marginal), with attribute \code{chain_id}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 2, seed = 7,
#'                 progress = FALSE)
#' ll <- log_lik(fit)
#' dim(ll)
#' dim(log_lik(fit, type = "marginal"))
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
#' @rawNamespace S3method(rstantools::log_lik, korvelin)
log_lik.korvelin <- function(object, type = c("conditional", "marginal"), ...) {
  type <- .match_choice(type, c("conditional", "marginal"), "type")
  m <- object$model
  probit <- .is_binary(m)
  if (probit && type == "marginal") {
    .fail("type", "\"marginal\" is not available for family = binomial(link = \"", m$family$link, "\"): ",
          "the unit effects have no closed-form integral there; use type = \"conditional\"")
  }
  nd <- .prediction_design(object, NULL, "unit")
  pd <- .predictor_draws(object)
  S <- nrow(pd$d)
  sd <- sqrt(pd$sigma2)
  if (type == "conditional") {
    .need_units(object, seq_along(m$units), "log_lik(type = \"conditional\")")
    out <- matrix(0, S, length(m$y), dimnames = list(NULL, m$rows))
    for (rows in .row_chunks(nd$gval, S)) {
      eta <- .linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                               if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                               nd$offset[rows], nd$units[rows]) +
        .factor_eta(object, pd$d, nd$factors, rows)
      out[, rows] <- if (probit) {
        .binomial_loglik(rep(m$y[rows], each = S), rep(.row_trials(object)[rows], each = S), eta,
                         .is_logit(m))
      } else {
        stats::dnorm(rep(m$y[rows], each = S), eta, sd, log = TRUE)
      }
    }
  } else {
    out <- .marginal_loglik(object, nd, pd)
  }
  attr(out, "chain_id") <- rep(seq_along(object$draws), vapply(object$draws, nrow, 1L))
  out
}

# log of the binomial pmf of y successes in t trials at probability
# pnorm(eta), or plogis(eta) with `logit`, both tails on the log scale so
# that a far predictor keeps its accuracy.
.binomial_loglik <- function(y, t, eta, logit = FALSE) {
  p <- if (logit) stats::plogis else stats::pnorm
  lchoose(t, y) + ifelse(y > 0, y * p(eta, log.p = TRUE), 0) +
    ifelse(t > y, (t - y) * p(eta, lower.tail = FALSE, log.p = TRUE), 0)
}

# Per draw and unit, log sum_k w_k N(y_i; m_i + Z_i delta_k, Z_i D Z_i' +
# sigma2 I) by the Woodbury identity, with M = sigma2 D^-1 + Z_i'Z_i:
# r'V^-1 r = (r'r - r'Z_i M^-1 Z_i'r) / sigma2 and
# log det V = (n_i - q) log sigma2 + log det M + log det D, for the whole
# within-component covariance D of every draw.
.marginal_loglik <- function(object, nd, pd) {
  m <- object$model
  mix <- .mixture_draws(object, pd$d)
  S <- nrow(pd$d)
  q <- ncol(nd$Z)
  K <- ncol(mix$w)
  s2 <- pd$sigma2
  delta <- lapply(mix$loc, function(L) L - rowSums(mix$w * L))
  logw <- log(mix$w)
  Dinv <- .batched_inverse(mix$Dfull)
  out <- matrix(0, S, length(m$units), dimnames = list(NULL, m$units))
  for (rows in .row_chunks(nd$gval, S)) {
    e <- .linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                           if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                           nd$offset[rows], NULL) + .factor_eta(object, pd$d, nd$factors, rows)
    e <- rep(m$y[rows], each = S) - e
    for (i in unique(nd$units[rows])) {
      at <- which(nd$units[rows] == i)
      Zi <- nd$Z[rows[at], , drop = FALSE]
      ZtZ <- crossprod(Zi)
      ei <- e[, at, drop = FALSE]
      ee <- rowSums(ei^2)
      Ze <- ei %*% Zi
      Mi <- array(0, c(S, q, q))
      for (r in seq_len(q)) for (t in seq_len(q)) Mi[, r, t] <- ZtZ[r, t] + s2 * Dinv$inv[, r, t]
      inv <- .batched_inverse(Mi)
      logdet <- (length(at) - q) * log(s2) + inv$logdet + Dinv$logdet
      terms <- matrix(0, S, K)
      for (k in seq_len(K)) {
        dk <- vapply(delta, function(dl) dl[, k], numeric(S))
        dim(dk) <- c(S, q)
        Zr <- Ze - dk %*% ZtZ
        rr <- ee - 2 * rowSums(dk * Ze) + rowSums((dk %*% ZtZ) * dk)
        quad <- rr
        for (r in seq_len(q)) for (t in seq_len(q)) quad <- quad - Zr[, r] * inv$inv[, r, t] * Zr[, t]
        terms[, k] <- logw[, k] - 0.5 * quad / s2
      }
      top <- apply(terms, 1, max)
      out[, i] <- top + log(rowSums(exp(terms - top))) -
        0.5 * (length(at) * log(2 * pi) + logdet)
    }
  }
  out
}

# Inverses and log-determinants of S symmetric positive definite q x q
# matrices held as an S x q x q array; closed forms for q of 1 and 2.
.batched_inverse <- function(M) {
  S <- dim(M)[1]
  q <- dim(M)[2]
  if (q == 1L) return(list(inv = 1 / M, logdet = log(M[, 1, 1])))
  if (q == 2L) {
    det <- M[, 1, 1] * M[, 2, 2] - M[, 1, 2] * M[, 2, 1]
    inv <- array(0, c(S, 2, 2))
    inv[, 1, 1] <- M[, 2, 2] / det
    inv[, 2, 2] <- M[, 1, 1] / det
    inv[, 1, 2] <- -M[, 1, 2] / det
    inv[, 2, 1] <- -M[, 2, 1] / det
    return(list(inv = inv, logdet = log(det)))
  }
  inv <- array(0, c(S, q, q))
  logdet <- numeric(S)
  for (s in seq_len(S)) {
    R <- chol(M[s, , ])
    inv[s, , ] <- chol2inv(R)
    logdet[s] <- 2 * sum(log(diag(R)))
  }
  list(inv = inv, logdet = logdet)
}

#' Leave-one-out cross-validation and WAIC of a korvelin fit
#'
#' Methods for the \pkg{loo} package's generics on the pointwise
#' log-likelihood of \code{\link{log_lik}}: \code{type = "conditional"}
#' (the default) leaves out one observation given the unit effects,
#' \code{type = "marginal"} one unit with its effects integrated out. The
#' relative efficiencies of \code{loo()} come from the chains.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param type \code{"conditional"} or \code{"marginal"}; see
#'   \code{\link{log_lik}}.
#' @param ... passed to \code{loo::loo.matrix} or \code{loo::waic.matrix}.
#' @return A \code{loo} or \code{waic} object of the \pkg{loo} package.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   data(Orthodont, package = "nlme")
#'   fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                   components = 3, iter = 300, chains = 2, seed = 7,
#'                   progress = FALSE)
#'   loo::loo(fit)
#'   loo::waic(fit, type = "marginal")
#' }
#' @name loo.korvelin
NULL

#' @rdname loo.korvelin
#' @exportS3Method loo::loo
loo.korvelin <- function(x, type = c("conditional", "marginal"), ...) {
  ll <- log_lik.korvelin(x, type = type)
  chain <- attr(ll, "chain_id")
  attr(ll, "chain_id") <- NULL
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain)
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname loo.korvelin
#' @exportS3Method loo::waic
waic.korvelin <- function(x, type = c("conditional", "marginal"), ...) {
  ll <- log_lik.korvelin(x, type = type)
  attr(ll, "chain_id") <- NULL
  loo::waic(ll, ...)
}

#' Log-likelihood of a korvelin fit
#'
#' The posterior mean of the total log-likelihood (\code{\link{log_lik}}
#' summed over observations or units), as a \code{logLik} object. It is not
#' a maximised likelihood: use it for an overview, and \code{loo()} to
#' compare models.
#'
#' The \code{df} counts the parameters as \code{lme4} counts them for the
#' normal mixed model with the same columns: the population-level
#' coefficients that are estimated (aliased columns left out), the variances
#' and covariances of the unit effects within a component (one variance per
#' random column, plus the covariances the fit estimates), and the error
#' standard deviation; a smooth term adds its unpenalized directions and one
#' variance per smooth block, as \code{gamm4} counts them. The mixture's
#' weights, locations and concentration are not counted: their number is
#' set by \code{components}, not by the data, and most components are empty
#' in most draws. The effective number of parameters of WAIC,
#' \eqn{p_{WAIC}} (the sum of the posterior variances of the pointwise
#' log-likelihoods), comes as the attribute \code{p_waic}.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param type \code{"marginal"} (the default: the unit effects integrated
#'   out) or \code{"conditional"} (the default, and the only form, for
#'   the binomial family).
#' @param ... unused.
#' @return An object of class \code{logLik}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 7,
#'                 progress = FALSE)
#' logLik(fit)
#' attr(logLik(fit), "p_waic")
#' @importFrom stats logLik
#' @export
logLik.korvelin <- function(object, type = c("marginal", "conditional"), ...) {
  # The binary links have only the conditional form.
  if (missing(type) && .is_binary(object$model)) type <- "conditional"
  type <- .match_choice(type, c("marginal", "conditional"), "type")
  ll <- log_lik.korvelin(object, type = type)
  structure(mean(rowSums(ll)), df = .parameter_count(object),
            p_waic = sum(apply(ll, 2, stats::var)),
            nobs = length(object$model$y), class = "logLik")
}

# Parameters as lme4 (and gamm4 for smooth terms) counts them: estimated
# fixed coefficients, the unit effects' variances and covariances, sigma.
.parameter_count <- function(object) {
  m <- object$model
  v <- colnames(object$draws[[1]])
  smooth <- if (is.null(m$sblock)) 0L else m$sblock$deficiency + sum(grepl("^smooth_var", v))
  as.integer(length(.population_names(m)$kept) + smooth + length(m$effect_names) +
             sum(startsWith(v, "effect_cov[")) + !.is_binary(m))
}
