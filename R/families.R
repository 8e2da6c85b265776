# The response families as the methods see them: one entry per family, so
# that a new family is one more entry.

# What a family's methods need: whether it has an error variance (gaussian
# only), the inverse link, a new observation given the mean and the row's
# trials (for the binomial its successes, for counts the count), the
# variance of an observation given its mean (of the proportion
# for the binomial), the deviance terms and the log-likelihood of each
# observation given eta, all as glm's families define them.
#
# The negative binomial's pmf, draws, variance and deviance need its size:
# `size` is one per draw (the rows of a draws x rows matrix of means) or
# one value for all (the residuals' plug-in).
.family_ops <- function(model, size = NULL) {
  fam <- .family_of(model)
  switch(fam$family,
    gaussian = list(
      name = "gaussian", scale = TRUE, counts = FALSE, inv_link = identity),
    binomial = {
      pinv <- if (identical(fam$link, "logit")) stats::plogis else stats::pnorm
      list(name = "binomial", scale = FALSE, counts = FALSE, inv_link = pinv,
           draw = function(mu, t) stats::rbinom(length(mu), t, mu),
           variance = function(mu, t) mu * (1 - mu) / t,
           dev = function(y, mu, t) stats::binomial()$dev.resids(y, mu, t),
           loglik = function(y, eta, t) .binomial_loglik(y, t, eta, identical(fam$link, "logit")))
    },
    poisson = list(
      name = "poisson", scale = FALSE, counts = TRUE, inv_link = exp,
      draw = function(mu, t) stats::rpois(length(mu), mu),
      variance = function(mu, t) mu,
      dev = function(y, mu, t) stats::poisson()$dev.resids(y, mu, rep(1, length(y))),
      loglik = function(y, eta, t) stats::dpois(y, exp(eta), log = TRUE)),
    negbinomial = {
      fam <- negbinomial()
      r <- function(n) rep_len(size, n)
      list(name = "negbinomial", scale = FALSE, counts = TRUE, inv_link = exp,
           draw = function(mu, t) stats::rnbinom(length(mu), size = r(length(mu)), mu = mu),
           variance = function(mu, t) fam$variance(mu, r(length(mu))),
           dev = function(y, mu, t) fam$dev.resids(y, mu, 1, r(length(y))),
           loglik = function(y, eta, t) stats::dnbinom(y, size = r(length(y)), mu = exp(eta), log = TRUE))
    },
    .fail("family", "of the fit, ", sQuote(fam$family, FALSE), ", is not known to this version"))
}

# Whether a model's response is a count (the log link), and whether it has
# an error variance to estimate (the gaussian alone).
.is_count <- function(model) isTRUE(.family_ops(model)$counts)
.has_sigma <- function(model) isTRUE(.family_ops(model)$scale)

# A count response as glm's poisson takes it: whole numbers >= 0, at least
# one of them positive.
.count_response <- function(y, family) {
  if (is.factor(y)) {
    .fail("formula", "response is a factor, but the ", family, " family needs counts ",
          "(whole numbers >= 0)")
  }
  if (is.logical(y)) y <- as.numeric(y)
  if (!is.numeric(y) || !is.null(dim(y))) {
    .fail("formula", "response of the ", family, " family must be a numeric vector of counts")
  }
  if (any(!is.finite(y))) .fail("formula", "response has infinite values")
  if (any(y < 0)) {
    .fail("formula", "response of the ", family, " family has negative values (",
          paste(utils::head(sort(unique(y[y < 0])), 3), collapse = ", "), "): counts are >= 0")
  }
  bad <- y != round(y)
  if (any(bad)) {
    .fail("formula", "response of the ", family, " family has values that are not whole ",
          "numbers (", paste(utils::head(unique(y[bad]), 3), collapse = ", "), "): counts are ",
          "whole numbers; a rate goes in as its count with the log exposure as an offset")
  }
  if (all(y == 0)) {
    .fail("formula", "response of the ", family, " family is zero in every row: the log ",
          "link's predictor has no finite estimate")
  }
  as.numeric(y)
}

# The size draws of a negative binomial fit among draws `d` (NULL for
# other families).
.size_draws <- function(model, d) if (.is_negbin(model)) d[, "size"]

# The `offset` argument: an expression evaluated in the data (or `newdata`
# for a prediction), one finite number per row; NULL for none.
.offset_argument <- function(expr, data, env, what = "data") {
  if (is.null(expr)) return(NULL)
  if (!is.data.frame(data)) return(NULL)
  v <- tryCatch(eval(expr, data, env), error = function(e) .fail("offset", conditionMessage(e)))
  if (is.null(v)) return(NULL)
  if (!is.numeric(v) || !is.null(dim(v))) .fail("offset", "must be a numeric vector")
  if (length(v) != nrow(data)) {
    .fail("offset", "must have one value per row of '", what, "' (", nrow(data), "), not ", length(v))
  }
  if (any(!is.finite(v))) .fail("offset", "has missing or infinite values")
  as.numeric(v)
}
