# The negative binomial family of counts with a sampled size: its family object, and its pmf, draws, variance and deviance for the methods.

#' The negative binomial family
#'
#' A family object, as \code{glm}'s families, for counts \eqn{y} of mean
#' \eqn{\mu = \exp(\eta)} and variance \eqn{\mu + \mu^2/r}: the negative
#' binomial of size (shape) \eqn{r}, which \code{\link{korvelin}} samples
#' along with the rest of the model under the prior of
#' \code{\link{korvelin_priors}}'s \code{sizeShape} and \code{sizeRate}
#' (MASS's \code{negative.binomial(theta)} and glmmTMB's \code{nbinom2} with
#' \eqn{\theta = r}). The size is not fixed, so the members that need it
#' take it as an argument: \code{variance(mu, size)}, \code{dev.resids(y,
#' mu, wt, size)} and \code{aic(y, n, mu, wt, dev, size)}.
#'
#' @param link the link, \code{"log"} (the only one available).
#' @return An object of class \code{"family"} with family name
#'   \code{"negbinomial"}.
#' @seealso \code{\link{korvelin}}'s \code{family}.
#' @examples
#' fam <- negbinomial()
#' fam$linkinv(0.5)
#' fam$variance(2, size = 4)
#' @export
negbinomial <- function(link = "log") {
  if (!is.character(link)) link <- deparse(substitute(link))
  if (!identical(link, "log")) {
    .fail("link", "of negbinomial must be \"log\" (got ", sQuote(paste(link, collapse = " "), FALSE), ")")
  }
  lk <- stats::make.link("log")
  variance <- function(mu, size) mu + mu^2 / size
  dev.resids <- function(y, mu, wt, size) {
    # As MASS's negative.binomial(theta = size): 2 wt (y log(y / mu) - (y +
    # r) log((y + r) / (mu + r))), the first term 0 at y = 0.
    2 * wt * (y * log(pmax(1, y) / mu) - (y + size) * log((y + size) / (mu + size)))
  }
  aic <- function(y, n, mu, wt, dev, size) {
    -2 * sum(wt * stats::dnbinom(y, size = size, mu = mu, log = TRUE))
  }
  structure(list(
    family = "negbinomial", link = "log", linkfun = lk$linkfun, linkinv = lk$linkinv,
    variance = variance, dev.resids = dev.resids, aic = aic, mu.eta = lk$mu.eta,
    initialize = expression({
      if (any(y < 0 | y != round(y))) stop("negative or fractional values not allowed for the negative binomial family")
      n <- rep.int(1, nobs)
      mustart <- y + (y == 0) / 6
    }),
    validmu = function(mu) all(is.finite(mu)) && all(mu > 0),
    valideta = lk$valideta), class = "family")
}

# Whether a model's response is a negative binomial count.
.is_negbin <- function(model) identical(model$family$family, "negbinomial")

# A starting size for the sampler from a Poisson glm's fitted means: the
# moment estimate of r from sum((y - mu)^2 - y) = sum(mu^2) / r, kept within
# [0.1, 100] (counts without overdispersion start at the upper end).
.start_size <- function(y, mu) {
  excess <- sum((y - mu)^2 - y)
  r <- if (excess > 0) sum(mu^2) / excess else 100
  min(max(r, 0.1), 100)
}
