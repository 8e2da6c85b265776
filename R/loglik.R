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
#' \code{plogis}\eqn{(\eta_j)} (logit). For the poisson family it is the
#' Poisson log-probability of the count at mean \eqn{\exp(\eta_j)}, the
#' offset included, and for the negative binomial its log-probability at
#' that mean and the draw's size.
#'
#' \code{type = "marginal"} integrates the unit effects out, in closed form:
#' given the draw's weights \eqn{w_k}, locations \eqn{\mu_k}, effect variances
#' \eqn{D} and error variance, the responses \eqn{y_i} of unit \eqn{i} follow
#' \eqn{\sum_k w_k N(m_i + Z_i(\mu_k - \bar\mu), Z_i D Z_i' + \sigma^2 I)},
#' with \eqn{m_i} the population-level linear predictor and \eqn{\bar\mu} the
#' mean of \eqn{G}. A unit's observations are then dependent, so there is one
#' column per unit: \code{loo()} leaves out one unit at a time, which judges
#' the model's prediction for new units. With a smooth term the sampler
#' centres the unit effects (save under \code{family = poisson}); the
#' marginal density ignores that constraint.
#' It is formed in compiled code, blocks of draws and units at a time, the
#' further grouping factors' effects of each draw conditioned on.
#'
#' For the binomial, poisson and negative binomial families the marginal
#' form has no closed form: per draw and unit it is
#' \eqn{\log \sum_k w_k \int \prod_j p(y_j \mid \eta_j(b)) N(b; \mu_k - \bar\mu, D) db},
#' over the unit's rows as given (a row of \eqn{t} trials contributes its
#' binomial probability, the offset is in \eqn{\eta_j}), computed by
#' adaptive Gauss-Hermite quadrature as \code{lme4::glmer} does with
#' \code{nAGQ}: for each draw, unit and component, Newton's method finds the
#' mode \eqn{\hat b} of the integrand and its curvature \eqn{H} there, and
#' the integral is the Gauss-Hermite rule of \code{nodes} nodes centred at
#' \eqn{\hat b} and scaled by \eqn{H^{-1/2}} (a tensor grid of
#' \code{nodes}\eqn{^2} nodes for two effects per unit). One node is the
#' Laplace approximation. Components whose weight is below
#' \eqn{e^{-40}} of the largest term so far are left out, which changes
#' nothing at double precision. Units with more than two effects are
#' refused. The quadrature is exact for a normal integrand; it converges
#' more slowly for one far from normal, such as a unit whose responses are
#' all 0 (or all 1) under a wide effect variance. glmer's own
#' log-likelihood with \code{nAGQ > 1} leaves out the saturated model's
#' (zero for a 0/1 response), these values do not.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param type \code{"conditional"} or \code{"marginal"}.
#' @param threads number of threads for the marginal log-likelihood (1 to
#'   1024); by default those the fit ran with. The result is the same for
#'   every number of threads.
#' @param nodes the number of quadrature nodes per effect of the marginal
#'   form for the binomial, poisson and negative binomial families: by
#'   default 15 for one effect per unit, 7 (a grid of 49) for two; at most
#'   100 and 30. Unused for the gaussian family, whose integral is exact.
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
log_lik.korvelin <- function(object, type = c("conditional", "marginal"), threads = NULL,
                             nodes = NULL, ...) {
  type <- .match_choice(type, c("conditional", "marginal"), "type")
  threads <- .post_threads(threads, object)
  m <- object$model
  ops <- .family_ops(m)
  if (type == "marginal") nodes <- .marginal_nodes(object, nodes)
  nd <- .prediction_design(object, NULL, "unit")
  pd <- .predictor_draws(object)
  ops <- .family_ops(m, .size_draws(m, pd$d))
  S <- nrow(pd$d)
  if (type == "conditional") {
    .need_units(object, seq_along(m$units), "log_lik(type = \"conditional\")")
    out <- matrix(0, S, length(m$y), dimnames = list(NULL, .model_rows(m)))
    .conditional_pieces(object, nd, pd, ops, function(rows, ll) out[, rows] <<- ll)
  } else {
    out <- .marginal_loglik(object, nd, pd, threads = threads, nodes = nodes)
    dimnames(out) <- list(NULL, m$units)
  }
  attr(out, "chain_id") <- rep(seq_along(object$draws), vapply(object$draws, nrow, 1L))
  out
}

# The conditional pointwise log-likelihood in groups of rows (whole units,
# about 4e6 values each): each(rows, ll) with ll the S x length(rows) values.
.conditional_pieces <- function(object, nd, pd, ops, each) {
  m <- object$model
  S <- nrow(pd$d)
  sd <- sqrt(pd$sigma2)
  for (rows in .row_chunks(nd$gval, S)) {
    eta <- .linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                             if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                             nd$offset[rows], nd$units[rows]) +
      .factor_eta(object, pd$d, nd$factors, rows)
    ll <- if (!ops$scale) {
      ops$loglik(rep(m$y[rows], each = S), eta, rep(.row_trials(object)[rows], each = S))
    } else {
      stats::dnorm(rep(m$y[rows], each = S), eta, sd, log = TRUE)
    }
    dim(ll) <- c(S, length(rows))
    each(rows, ll)
  }
  invisible()
}

# The quadrature's nodes per effect for the binary and count families
# (NULL for the gaussian, whose integral is closed): 15 for one effect per
# unit, 7 (a grid of 49) for two; more effects are refused.
.marginal_nodes <- function(object, nodes) {
  m <- object$model
  if (.has_sigma(m)) return(NULL)
  q <- length(m$effect_names)
  if (q > 2) {
    .fail("type", "\"marginal\" for family = ", m$family$family, "(link = \"", m$family$link,
          "\") integrates the unit effects by quadrature, which takes at most two effects per ",
          "unit (this fit has ", q, "); use type = \"conditional\"")
  }
  if (is.null(nodes)) return(if (q == 1) 15L else 7L)
  .check_number(nodes, "nodes", whole = TRUE, min = 1)
  top <- if (q == 1) 100 else 30
  if (nodes > top) .fail("nodes", "must be at most ", top, " for ", q, " effect(s) per unit (got ", format(nodes), ")")
  as.integer(nodes)
}

# The compiled code's family: 0 the gaussian, then logit, probit, poisson and
# the negative binomial.
.marginal_family <- function(m) {
  fam <- .family_of(m)
  switch(fam$family, gaussian = 0L, binomial = if (identical(fam$link, "logit")) 1L else 2L,
         poisson = 3L, negbinomial = 4L)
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
# sigma2 I), in compiled code over blocks of draws and pieces of units, with
# the whole within-component covariance D of every draw and the further
# factors' effects of the draw conditioned on. The S x n matrix, or with
# `summaries` each unit's posterior mean and variance (n x 2) without it;
# with `criterion` "loo" or "waic" that criterion's pointwise values and
# flags (.pointwise_criterion), again without it, the draws in `chains`
# chains of equal lengths.
.marginal_loglik <- function(object, nd, pd, summaries = FALSE, threads = 1L, nodes = NULL,
                             criterion = NULL, chains = 1L) {
  m <- object$model
  fam <- .marginal_family(m)
  if (fam > 0L && is.null(nodes)) nodes <- .marginal_nodes(object, NULL)
  mix <- .mixture_draws(object, pd$d)
  cn <- colnames(pd$d)
  factors <- lapply(nd$factors, function(r) {
    f <- r$f
    cols <- vapply(f$names, function(nm) match(paste0("u[", f$label, ",", f$levels, ",", nm, "]"), cn),
                   integer(length(f$levels)))
    list(as.integer(r$lev), .double_matrix(r$Z), matrix(as.integer(cols), length(f$levels)))
  })
  smooth <- !is.null(nd$B)
  .Call("R_korvelinMarginalLoglik", as.double(m$y), as.integer(nd$units), length(m$units),
        as.double(nd$offset), .double_matrix(nd$X), .double_matrix(pd$X), .double_matrix(nd$Z),
        as.integer(pd$extra), .double_matrix(pd$Z),
        if (smooth) .double_matrix(nd$B), if (smooth) .double_matrix(pd$smooth),
        as.double(pd$sigma2), .double_matrix(mix$w), lapply(mix$loc, .double_matrix),
        .double_array(mix$Dfull), if (length(factors)) .double_matrix(pd$d), factors,
        isTRUE(summaries) || !is.null(criterion), as.integer(threads), fam,
        if (fam > 0L) as.double(.row_trials(object)),
        if (fam == 4L) as.double(pd$d[, "size"]), if (fam > 0L) as.integer(nodes),
        .criterion_code(criterion), as.integer(chains), PACKAGE = "korvelin")
}

.double_matrix <- function(x) {
  if (!is.matrix(x)) x <- as.matrix(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

.double_array <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The threads of post-processing: by default those the fit ran with.
.post_threads <- function(threads, object) {
  if (is.null(threads)) {
    threads <- object$options$threads
    return(if (is.null(threads)) 1L else as.integer(threads))
  }
  .check_number(threads, "threads", whole = TRUE, min = 1)
  if (threads > 1024) .fail("threads", "must be at most 1024 (got ", format(threads), ")")
  as.integer(threads)
}

#' Leave-one-out cross-validation and WAIC of a korvelin fit
#'
#' Methods for the \pkg{loo} package's generics on the pointwise
#' log-likelihood of \code{\link{log_lik}}: \code{type = "conditional"}
#' (the default) leaves out one observation given the unit effects,
#' \code{type = "marginal"} one unit with its effects integrated out. The
#' relative efficiencies of \code{loo()} come from the chains.
#'
#' Both are formed in compiled code a unit (marginal) or a group of rows
#' (conditional) at a time, without the draws x units matrix of
#' \code{\link{log_lik}}, on \code{threads} threads: for each column its
#' relative efficiency (as \code{loo::relative_eff} of \code{exp(ll)} with
#' the chains), the Pareto-smoothed importance weights, \code{elpd_loo},
#' \code{p_loo}, \code{looic}, the Monte Carlo SE and the Pareto \eqn{k},
#' as the \pkg{loo} package forms them. The results are the objects
#' \code{loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id))} and
#' \code{loo::waic(ll)} return on that matrix (\code{print},
#' \code{loo_compare} and \code{pareto_k_table} work on them), equal to
#' rounding (the loo package forms the autocovariances by an FFT, these by
#' their sums), and the same for every number of threads. \code{loo()} with
#' \code{save_psis = TRUE}, another \code{is_method}, an \code{r_eff} of
#' the caller's, or chains of different lengths hands the matrix to
#' \code{loo::loo} instead.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param type \code{"conditional"} or \code{"marginal"}; see
#'   \code{\link{log_lik}}.
#' @param nodes quadrature nodes per effect of the marginal form for the
#'   binomial, poisson and negative binomial families; see
#'   \code{\link{log_lik}}.
#' @param threads number of threads (1 to 1024); by default those the fit
#'   ran with. The result is the same for every number. When \code{loo()}
#'   hands the matrix to the \pkg{loo} package, that package runs on as many
#'   cores unless \code{cores} is given.
#' @param ... for \code{loo()}, passed to \code{loo::loo.matrix} (see
#'   above); \code{cores} is used only there. Unused by \code{waic()}.
#' @return A \code{psis_loo} or \code{waic} object of the \pkg{loo} package.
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
loo.korvelin <- function(x, type = c("conditional", "marginal"), threads = NULL, nodes = NULL, ...) {
  dots <- list(...)
  # What only the loo package gives (the smoothed weights kept, another
  # importance sampling, an r_eff of the caller's) goes by way of the
  # pointwise matrix; everything else is formed unit by unit.
  chains <- .equal_chains(x)
  if (isTRUE(dots$save_psis) || !is.null(dots$r_eff) || is.null(chains) ||
      (!is.null(dots$is_method) && !identical(dots$is_method, "psis"))) {
    ll <- log_lik.korvelin(x, type = type, threads = threads, nodes = nodes)
    chain <- attr(ll, "chain_id")
    attr(ll, "chain_id") <- NULL
    if (is.null(dots$cores)) dots$cores <- .post_threads(threads, x)
    if (is.null(dots$r_eff)) dots$r_eff <- loo::relative_eff(exp(ll), chain_id = chain, cores = dots$cores)
    return(do.call(loo::loo, c(list(ll), dots)))
  }
  pw <- .pointwise_criterion(x, "loo", type, threads, nodes, chains)
  .loo_object(pw$values, pw$status, pw$names, pw$S)
}

#' @rdname loo.korvelin
#' @exportS3Method loo::waic
waic.korvelin <- function(x, type = c("conditional", "marginal"), threads = NULL, nodes = NULL, ...) {
  pw <- .pointwise_criterion(x, "waic", type, threads, nodes, 1L)
  .waic_object(pw$values, pw$status, pw$names, pw$S)
}

# The number of chains when all have the same length, of at least two
# draws, as loo's relative efficiencies need; NULL otherwise.
.equal_chains <- function(object) {
  n <- vapply(object$draws, nrow, 1L)
  if (all(n == n[1]) && n[1] >= 2L) length(n)
}

.criterion_code <- function(criterion) {
  if (is.null(criterion)) 0L else match(criterion, c("loo", "waic"))
}

# Per unit (marginal) or observation (conditional) the values of `criterion`
# ("loo", "waic" or "summaries": mean and variance over the draws) and its
# flags, formed a unit or a group of rows at a time, never the whole draws x
# columns matrix: list(values, status, names, S).
.pointwise_criterion <- function(object, criterion, type, threads, nodes, chains) {
  type <- .match_choice(type, c("conditional", "marginal"), "type")
  threads <- .post_threads(threads, object)
  m <- object$model
  if (type == "marginal") nodes <- .marginal_nodes(object, nodes)
  nd <- .prediction_design(object, NULL, "unit")
  pd <- .predictor_draws(object)
  S <- nrow(pd$d)
  code <- if (criterion == "summaries") 0L else .criterion_code(criterion)
  if (type == "marginal") {
    res <- .marginal_loglik(object, nd, pd, summaries = TRUE, threads = threads, nodes = nodes,
                            criterion = if (code > 0L) criterion, chains = chains)
    names <- m$units
  } else {
    .need_units(object, seq_along(m$units), sprintf("%s(type = \"conditional\")",
                                                  if (criterion == "summaries") "logLik" else criterion))
    ops <- .family_ops(m, .size_draws(m, pd$d))
    N <- length(m$y)
    cols <- c(2L, 7L, 3L)[code + 1L]
    values <- matrix(NA_real_, N, cols)
    status <- integer(if (code > 0L) N else 0L)
    .conditional_pieces(object, nd, pd, ops, function(rows, ll) {
      r <- .Call("R_korvelinPointwise", ll, as.integer(chains), code, threads, PACKAGE = "korvelin")
      if (code > 0L) {
        values[rows, ] <<- r[[1]]
        status[rows] <<- r[[2]]
      } else {
        values[rows, ] <<- r
      }
    })
    res <- if (code > 0L) list(values, status) else values
    names <- .model_rows(m)
  }
  if (code == 0L) return(list(values = res, status = integer(), names = names, S = S))
  list(values = res[[1]], status = res[[2]], names = names, S = S)
}

# Estimate and SE of each pointwise column, as the loo package's tables.
.loo_estimates <- function(pointwise) {
  n <- nrow(pointwise)
  se <- sqrt(n * apply(pointwise, 2, stats::var))
  out <- cbind(Estimate = colSums(pointwise), SE = se)
  rownames(out) <- colnames(pointwise)
  out
}

# Stops when some column held a value that is not finite, as loo does.
.check_pointwise_finite <- function(status, names, what) {
  bad <- which(bitwAnd(status, 1L) > 0L)
  if (length(bad)) {
    stop(sprintf("%s: the pointwise log-likelihood is not finite for %d column(s) (%s, ...); the loo package takes finite values only",
                 what, length(bad), names[bad[1]]), call. = FALSE)
  }
}

# A psis_loo object of the loo package from the values of the compiled
# PSIS-LOO (n x 7), with the warnings loo::loo gives on the same matrix.
.loo_object <- function(v, status, names, S) {
  .check_pointwise_finite(status, names, "loo()")
  short <- which(bitwAnd(status, 2L) > 0L)
  if (length(short)) {
    if (length(status) == 1L) {
      warning("Not enough tail samples to fit the generalized Pareto distribution.",
              call. = FALSE, immediate. = TRUE)
    } else {
      nb <- length(short)
      warning("Not enough tail samples to fit the generalized Pareto distribution ",
              "in some or all columns of matrix of log importance ratios. ",
              "Skipping the following columns: ",
              paste(if (nb <= 10) short else short[1:10], collapse = ", "),
              if (nb > 10) paste0(", ... [", nb - 10, " more not printed].\n") else "\n",
              call. = FALSE, immediate. = TRUE)
    }
  }
  for (i in which(bitwAnd(status, 4L) > 0L)) {
    warning("Can't fit generalized Pareto distribution ",
            "because all tail values are the same.", call. = FALSE)
  }
  k <- v[, 5]
  help <- "See help('pareto-k-diagnostic') for details.\n"
  if (any(k > 0.7)) {
    warning("Some Pareto k diagnostic values are too high. ", help, call. = FALSE)
  } else if (any(k > 0.5)) {
    warning("Some Pareto k diagnostic values are slightly high. ", help, call. = FALSE)
  }
  pointwise <- v[, 1:5, drop = FALSE]
  dimnames(pointwise) <- list(names, c("elpd_loo", "mcse_elpd_loo", "p_loo", "looic", "influence_pareto_k"))
  estimates <- .loo_estimates(pointwise[, c("elpd_loo", "p_loo", "looic"), drop = FALSE])
  out <- list(estimates = estimates, pointwise = pointwise,
              diagnostics = list(pareto_k = v[, 5], n_eff = v[, 6]), psis_object = NULL)
  out <- c(out, stats::setNames(as.list(estimates),
                                c("elpd_loo", "p_loo", "looic", "se_elpd_loo", "se_p_loo", "se_looic")))
  structure(out, dims = c(as.integer(S), nrow(v)),
            class = c("psis_loo", "importance_sampling_loo", "loo"))
}

# A waic object of the loo package from the compiled values (n x 3), with
# loo::waic's warning.
.waic_object <- function(v, status, names, S) {
  .check_pointwise_finite(status, names, "waic()")
  dimnames(v) <- list(names, c("elpd_waic", "p_waic", "waic"))
  bad <- v[, "p_waic"] > 0.4
  if (any(bad)) {
    warning(paste0("\n", sum(bad), " (", format(round(100 * mean(bad), 1), nsmall = 1),
                   "%) p_waic estimates greater than 0.4. ", "We recommend trying loo instead."),
            call. = FALSE)
  }
  estimates <- .loo_estimates(v)
  out <- list(estimates = estimates, pointwise = v)
  out <- c(out, stats::setNames(as.list(estimates),
                                c("elpd_waic", "p_waic", "waic", "se_elpd_waic", "se_p_waic", "se_waic")))
  structure(out, dims = c(as.integer(S), nrow(v)), class = c("waic", "loo"))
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
#' log-likelihoods), comes as the attribute \code{p_waic}. Both are
#' accumulated unit by unit (\code{type = "marginal"}) or a group of rows at a
#' time (\code{"conditional"}) over the draws, without the draws x columns
#' matrix of \code{\link{log_lik}}, so that they stay cheap in memory for
#' fits of many units.
#'
#' @param object a \code{\link{korvelin}} fit.
#' @param type \code{"marginal"} (the default for the gaussian family: the
#'   unit effects integrated out) or \code{"conditional"} (the default for
#'   the binomial and count families, whose marginal form is by quadrature;
#'   see \code{\link{log_lik}}).
#' @param threads number of threads (1 to 1024); see \code{\link{log_lik}}.
#'   The result is the same for every number.
#' @param nodes quadrature nodes per effect of the marginal form for the
#'   binomial, poisson and negative binomial families; see
#'   \code{\link{log_lik}}.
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
logLik.korvelin <- function(object, type = c("marginal", "conditional"), threads = NULL,
                            nodes = NULL, ...) {
  # The binary links and the counts integrate by quadrature, which is slower:
  # their default is the conditional form.
  if (missing(type) && !.has_sigma(object$model)) type <- "conditional"
  type <- .match_choice(type, c("marginal", "conditional"), "type")
  threads <- .post_threads(threads, object)
  if (type == "marginal") {
    nodes <- .marginal_nodes(object, nodes)
    # Each unit's mean and variance over the draws, never the draws x units matrix.
    mv <- .marginal_loglik(object, .prediction_design(object, NULL, "unit"),
                           .predictor_draws(object), summaries = TRUE, threads = threads,
                           nodes = nodes)
    total <- sum(mv[, 1])
    p_waic <- sum(mv[, 2])
  } else {
    mv <- .pointwise_criterion(object, "summaries", "conditional", threads, NULL, 1L)$values
    total <- sum(mv[, 1])
    p_waic <- sum(mv[, 2])
  }
  structure(total, df = .parameter_count(object), p_waic = p_waic,
            nobs = length(object$model$y), class = "logLik")
}

# Parameters as lme4 (and gamm4 for smooth terms) counts them: estimated
# fixed coefficients, the unit effects' variances and covariances, sigma.
.parameter_count <- function(object) {
  m <- object$model
  v <- colnames(object$draws[[1]])
  smooth <- if (is.null(m$sblock)) 0L else m$sblock$deficiency + sum(grepl("^smooth_var", v))
  as.integer(length(.population_names(m)$kept) + smooth + length(m$effect_names) +
             sum(startsWith(v, "effect_cov[")) + .has_sigma(m))
}
