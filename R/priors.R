# Prior hyperparameters and the concentration parameter of the mixture.

# Stops with a message that starts with the offending argument's name.
.fail <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

.check_number <- function(x, arg, positive = FALSE, whole = FALSE,
                          min = -Inf, max = Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    .fail(arg, "must be a single finite number")
  }
  if (positive && x <= 0) .fail(arg, "must be positive (got ", format(x), ")")
  if (whole && x != round(x)) .fail(arg, "must be a whole number (got ", format(x), ")")
  if (x < min) .fail(arg, "must be at least ", min, " (got ", format(x), ")")
  if (x > max) .fail(arg, "must be at most ", format(max, scientific = FALSE), " (got ", format(x), ")")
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
#'   \item unit effects \eqn{b_i \sim N(\mu_{c_i}, D)}, where \eqn{\mu_k} is
#'     the location of mixture component \eqn{k} and \eqn{D} the covariance
#'     within a component, with the prior of \code{effectPrior} (see
#'     "Effects' prior" below): by default each standard deviation
#'     \eqn{\sqrt{D_{ll}}} is half-t with \code{effectSdDf} degrees of
#'     freedom and scale \eqn{A_l}; with \code{effectPrior =
#'     "inverse-gamma"}, \eqn{D = diag(d)} and per dimension
#'     \eqn{d_l \sim IG(}\code{effectVarShape}, \code{effectVarRate}\eqn{)};
#'   \item component locations \eqn{\mu_{kl} \sim N(a_l, s_l)} (the base
#'     distribution), with \eqn{s_l \sim IG(}\code{baseVarShape},
#'     \code{baseVarRate}\eqn{)} and \eqn{a_l \sim N(}\code{baseMeanPriorMean},
#'     \code{baseMeanPriorVar}\eqn{)};
#'   \item under \code{family = \link{negbinomial}()}, the size (shape)
#'     \eqn{r} of the counts' distribution, of variance \eqn{\mu + \mu^2/r},
#'     \eqn{r \sim Gamma(}\code{sizeShape}, \code{sizeRate}\eqn{)} (shape and
#'     rate; as \code{brms}'s default for its negative binomial's shape):
#'     weak, with mean 1 and sd 10, so that both near-Poisson counts (large
#'     \eqn{r}) and strongly overdispersed ones (\eqn{r} well below 1) stay
#'     within reach. It is on the counts' own scale, whatever the data's.
#' }
#' \eqn{IG(a, b)} is the inverse-gamma distribution with shape \eqn{a} and
#' rate \eqn{b}.
#'
#' @section Effects' prior: The default, \code{effectPrior = "half-t"},
#'   gives the standard deviation of every effect column a half-t
#'   distribution with \eqn{\nu =} \code{effectSdDf} degrees of freedom and
#'   scale \eqn{A_l} (Gelman 2006). The inverse-gamma prior with the small
#'   shape of 1/4 puts a density of about \eqn{s^{-3/2}} on the standard
#'   deviation \eqn{s} and pulls standard deviations that the data determine
#'   weakly (few units, a slope that varies little) towards zero; the
#'   half-t's density is flat near zero and falls off only beyond \eqn{A_l}.
#'   The sampler keeps it conjugate as a scale mixture: for uncorrelated
#'   effects \eqn{d_l | a_l \sim IG(\nu/2, \nu/a_l)} and
#'   \eqn{a_l \sim IG(1/2, 1/A_l^2)}. Correlated effects (lme4's
#'   \code{(x | g)}) have a full covariance \eqn{D} with the hierarchical
#'   inverse-Wishart prior of Huang and Wand (2013),
#'   \eqn{D | a \sim IW(\nu + q - 1, 2\nu\, diag(1/a_1, \ldots, 1/a_q))}
#'   with the same \eqn{a_l}: every standard deviation is again half-t
#'   \eqn{(\nu, A_l)}, and for \eqn{\nu = 2} every correlation is uniform on
#'   \eqn{(-1, 1)}. The inverse-gamma prior is for uncorrelated effects
#'   only (\code{(x || g)}); \code{effectVarShape} and \code{effectVarRate}
#'   are used with it alone, \code{effectSdScale} and \code{effectSdDf} with
#'   the half-t alone.
#'
#'   Gelman, A. (2006). Prior distributions for variance parameters in
#'   hierarchical models. \emph{Bayesian Analysis} 1, 515--534. Huang, A.
#'   and Wand, M. P. (2013). Simple marginally noninformative prior
#'   distributions for covariance matrices. \emph{Bayesian Analysis} 8,
#'   439--452.
#'
#' @section Scale: The priors are relative to the data's scales, so that the
#'   same numbers suit any units of measurement and the data dominate the
#'   posterior; the scales are calibrated from least-squares fits of the data
#'   itself, as BART-type models calibrate their error prior from an
#'   \code{lm} fit:
#'   \itemize{
#'     \item \code{errorRate} multiplies \eqn{s^2}, the residual variance of a
#'       least-squares fit in which every unit has its own coefficients;
#'     \item \code{effectVarRate} and \code{baseVarRate} multiply, per random
#'       column, \eqn{v_l}: the variance over the units of their
#'       least-squares coefficients less its average sampling variance (kept
#'       above a twentieth of the former); \code{effectSdScale} multiplies
#'       \eqn{\sqrt{v_l}}, giving the half-t scale \eqn{A_l}, so that the
#'       default of 2 puts most of the prior's mass below twice the spread
#'       the units' own fits show;
#'     \item \code{fixedVarRate}, \code{fixedMeanPriorVar} and
#'       \code{baseMeanPriorVar} multiply \eqn{(sd(y)/c_j)^2}, with
#'       \eqn{c_j} the sd of column \eqn{j} (its root mean square for a
#'       constant or uncentred column), and \code{fixedMeanPriorMean},
#'       \code{baseMeanPriorMean} are in units of \eqn{sd(y)/c_j} from the
#'       response's mean for the intercept and from 0 otherwise;
#'     \item \code{penalizedVarRate} multiplies \eqn{var(y)}.
#'   }
#'   Under the binomial family (\code{binomial}, the logit link, or
#'   \code{binomial(link = "probit")}) the scales are those of the link
#'   instead, the same for both links: \eqn{sd(y)} and
#'   \eqn{s^2} are 1, and \eqn{v_l} is \eqn{1/rms(z_l)^2}. With the
#'   defaults a coefficient's prior mean then has sd 10 per sd of its
#'   (standardized) covariate, and its prior variance \eqn{v_k \sim IG(1,
#'   1/c_j^2)}: weak on the probit scale, where effects beyond 3 per sd of a
#'   covariate already move probabilities from near 0 to near 1, and on the
#'   logit scale, about 1.7 times the probit's (the logistic error's sd is
#'   1.8), where the same holds beyond 5. The half-t
#'   scale of the unit effects' sd is 2 on the link scale (2 per
#'   \eqn{rms(z_l)} for a slope), which leaves sds up to about 2 nearly
#'   unconstrained and puts little mass on the extreme sds that would make
#'   the probabilities of whole units 0 or 1.
#'
#'   Under the poisson family (log link) the scales are those of the log
#'   link, as for the binomial: \eqn{sd(y)} and \eqn{s^2} are 1 and
#'   \eqn{v_l} is \eqn{1/rms(z_l)^2}, and the intercept's prior mean is 0.
#'   A coefficient's prior mean then has sd 10 per sd of its covariate on
#'   the log scale, a factor of \eqn{e^{10}} in the mean count: weak against
#'   any count data, so that with \code{components = 1} the posterior agrees
#'   with \code{lme4::glmer(family = poisson)}. The half-t scale 2 of the
#'   unit effects' sd leaves sds up to about 2 (units' mean counts apart by
#'   factors of 7 per sd) nearly unconstrained.
#'
#'   The defaults are chosen for that: under \code{effectPrior =
#'   "inverse-gamma"}, an effect variance with shape 1/4 and a
#'   rate of 1/20 of \eqn{v_l} is nearly scale-free wherever the variance is
#'   not small against \eqn{v_l} (its density falls off like \eqn{d^{-5/4}},
#'   between the \eqn{d^{-1}} of a prior flat in \eqn{\log d}, which lets the
#'   variances of a few units drift up, and the heavier pull towards zero of
#'   larger shapes), and its rate keeps the chain away from the spike at zero
#'   that inverse-gamma priors with vanishing rates put there;
#'   the error variance's prior, with shape 1/2, carries the weight of one
#'   observation, so that its posterior median stays close to REML's
#'   estimate even when the units' own coefficients leave few residual
#'   degrees of freedom (a shape of 1 pulls it down by a tenth with twelve). With
#'   one mixture component the posterior medians of the variances are then
#'   close to the REML estimates of \code{nlme::lme} wherever those are well
#'   determined. The same model is fitted with \code{standardize} on or off;
#'   it only changes the scale on which the sampler works.
#'
#' @param errorShape,errorRate inverse-gamma prior of the error variance.
#' @param fixedVarShape,fixedVarRate inverse-gamma prior of each fixed
#'   effect's prior variance.
#' @param fixedMeanPriorMean,fixedMeanPriorVar normal prior of each fixed
#'   effect's prior mean.
#' @param penalizedVarShape,penalizedVarRate inverse-gamma prior of the
#'   variance of the smooth terms' coefficients.
#' @param effectPrior \code{"half-t"} (the default) or
#'   \code{"inverse-gamma"}: the prior of the unit effects' covariance within
#'   a component; see "Effects' prior".
#' @param effectSdScale the half-t scale of each effect's standard deviation,
#'   in units of the spread of the units' coefficients (see "Scale").
#' @param effectSdDf the half-t degrees of freedom \eqn{\nu}; with the
#'   default 2 the correlations of correlated effects are uniform.
#' @param effectVarShape,effectVarRate with \code{effectPrior =
#'   "inverse-gamma"}, the inverse-gamma prior of the variance of the unit
#'   effects around their component's location (one per dimension).
#' @param baseVarShape,baseVarRate inverse-gamma prior of the variance of the
#'   base distribution (one per dimension).
#' @param baseMeanPriorMean,baseMeanPriorVar normal prior of the mean of the
#'   base distribution (one per dimension).
#' @param sizeShape,sizeRate gamma prior (shape, rate) of the negative
#'   binomial's size \eqn{r}; read under \code{family = negbinomial()} only.
#' @return An object of class \code{korvelin_priors}: a named list of the
#'   hyperparameters.
#' @seealso \code{\link{dp_alpha}} for the prior of the concentration parameter.
#' @examples
#' korvelin_priors()
#' korvelin_priors(effectSdScale = 1)
#' korvelin_priors(effectPrior = "inverse-gamma", effectVarRate = 0.5)
#' @export
korvelin_priors <- function(errorShape = 0.5, errorRate = 0.1,
                            fixedVarShape = 1, fixedVarRate = 1,
                            fixedMeanPriorMean = 0, fixedMeanPriorVar = 100,
                            penalizedVarShape = 1, penalizedVarRate = 0.01,
                            effectPrior = c("half-t", "inverse-gamma"),
                            effectSdScale = 2, effectSdDf = 2,
                            effectVarShape = 0.25, effectVarRate = 0.05,
                            baseVarShape = 2, baseVarRate = 1,
                            baseMeanPriorMean = 0, baseMeanPriorVar = 100,
                            sizeShape = 0.01, sizeRate = 0.01) {
  effectPrior <- .match_choice(effectPrior, c("half-t", "inverse-gamma"), "effectPrior")
  p <- as.list(environment())
  positive <- c("errorShape", "errorRate", "fixedVarShape", "fixedVarRate",
                "fixedMeanPriorVar", "penalizedVarShape", "penalizedVarRate",
                "effectSdScale", "effectSdDf", "effectVarShape", "effectVarRate",
                "baseVarShape", "baseVarRate", "baseMeanPriorVar", "sizeShape", "sizeRate")
  numbers <- setdiff(names(p), "effectPrior")
  for (nm in numbers) .check_number(p[[nm]], nm, positive = nm %in% positive)
  p[numbers] <- lapply(p[numbers], as.double)
  structure(p, class = "korvelin_priors")
}

# The hyperparameters of korvelin_priors() that are not among the compiled
# sampler's 42 arguments: they travel as run options.
.effect_prior_names <- c("effectPrior", "effectSdScale", "effectSdDf", "sizeShape", "sizeRate")

#' @export
print.korvelin_priors <- function(x, ...) {
  cat("korvelin priors (relative to the data's scales)\n")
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

# Scales of the data that the default priors are relative to, on the data's
# scale: a residual variance from a least-squares fit with every unit's own
# coefficients (fixed design and smooth basis shared), and per column of the
# unit-effect design the spread of those unit coefficients over the units.
.calibrate <- function(model) {
  # The binary links' response has error variance 1 (the probit's latent
  # normal, the logit's weighted rows), and the counts' log link has no
  # error term: the scales are those of the link, an sd of 1 for the
  # response and 1 / rms(z_l) for the spread of the units' coefficients.
  if (!.has_sigma(model)) {
    return(list(s2 = 1, sdy = 1, spread = signif(1 / sqrt(colMeans(model$Z^2)), 6)))
  }
  y <- model$y - model$offset
  N <- length(y)
  sdy <- stats::sd(y)
  W <- cbind(model$X[, model$fixed_block, drop = FALSE],
             if (!is.null(model$sblock)) model$sblock$design)
  Z <- model$Z
  q <- ncol(Z)
  g <- as.integer(model$group)
  n <- length(model$units)
  inv <- .unit_inverses(Z, g, n)
  unitFit <- function(r) {
    zr <- .unit_products(Z, r, g, n)
    .unit_apply(inv$A, zr)
  }
  # What remains of each column of M after its unit-wise projection on the
  # unit design: a compiled pass for each column's sums by unit and one for
  # the residuals of all columns.
  within <- function(M) {
    M <- as.matrix(M)
    # zr[[m]][, c]: column c's sums of Z[, m] * M[, c] by unit.
    zc <- lapply(seq_len(ncol(M)), function(c) .unit_products(Z, M[, c], g, n))
    zr <- lapply(seq_len(q), function(m) {
      matrix(vapply(zc, function(s) s[, m], numeric(n)), n, ncol(M))
    })
    b <- lapply(seq_len(q), function(l) {
      Reduce(`+`, lapply(seq_len(q), function(m) inv$A[, l, m] * zr[[m]]))
    })
    # M - Z[, l] * b[[l]][g, ] for each l in turn, in compiled code.
    .Call("R_korvelinUnitResidual", .as_double(M), .as_double(Z), b, as.integer(g),
          PACKAGE = "korvelin")
  }
  # The unit coefficients' spread is read off the residuals of the whole fixed
  # design: shared and unit parts overlap (between-unit covariates, the
  # population means of the random columns), and a joint fit would split
  # what they share arbitrarily.
  X1 <- if (is.null(model$sblock) && !length(model$aliased)) model$X else
    cbind(model$X[, setdiff(seq_along(model$fixed_names), model$aliased), drop = FALSE],
          if (!is.null(model$sblock)) model$sblock$design)
  b1 <- if (ncol(X1)) unitFit(.least_squares(X1, y, coef = FALSE)$resid) else unitFit(y)
  # The residual variance of the joint fit, by Frisch-Waugh-Lovell: the
  # shared design and the response, each with its unit-wise projection on
  # the unit design removed, then least squares of one on the other.
  yw <- within(y)[, 1]
  Ww <- if (ncol(W)) within(W) else NULL
  # A between-unit column has no part within the units: what the projection
  # leaves of it is rounding, which qr() would count as a rank of its own
  # (its tolerance is relative to the column), costing a degree of freedom.
  if (!is.null(Ww)) {
    norm <- function(M) sqrt(colSums(M^2))
    Ww <- Ww[, norm(Ww) > 1e-7 * norm(W), drop = FALSE]
  }
  qw <- if (!is.null(Ww) && ncol(Ww)) .least_squares(Ww, yw, tol = 1e-7, coef = FALSE) else NULL
  res <- if (is.null(qw)) yw else qw$resid
  df <- N - (if (is.null(qw)) 0 else qw$rank) - sum(inv$rank)
  s2 <- if (df >= 1) sum(res^2) / df else NA_real_
  qw <- if (ncol(W)) qr(W) else NULL
  if (!is.finite(s2) || s2 <= 0) {
    r0 <- if (is.null(qw)) y - mean(y) else qr.resid(qw, y)
    s2 <- sum(r0^2) / max(1, N - if (is.null(qw)) 1 else qw$rank)
  }
  if (!is.finite(s2) || s2 <= 0) s2 <- sdy^2
  # The between-unit variance of each unit coefficient: the variance of the
  # least-squares coefficients less their average sampling variance, kept
  # above a twentieth of the former.
  rmsZ <- sqrt(colMeans(Z^2))
  spread <- vapply(seq_len(q), function(l) {
    ok <- inv$ok
    v <- if (sum(ok) >= 2) stats::var(b1[ok, l]) else NA_real_
    if (!is.finite(v) || v <= 0) return(sdy / rmsZ[l])
    noise <- s2 * mean(inv$A[ok, l, l])
    sqrt(max(v - noise, v / 20))
  }, 0)
  # Priors need no more digits than these; fewer keep a fit from depending on
  # rounding (a shifted covariate gives the same priors to the last bit).
  list(s2 = signif(s2, 6), sdy = signif(sdy, 6), spread = signif(spread, 6))
}

# Sums of the rows of x (a vector or an N x m matrix) by unit, g each row's
# unit 1 to n: an n x m matrix with rowsum()'s sums (the rows' order), in
# compiled code, without rowsum()'s sort of the groups and their names.
.unit_sums <- function(x, g, n) {
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call("R_korvelinUnitSums", x, as.integer(g), as.integer(n), PACKAGE = "korvelin")
}

# Per unit, Z_i'Z_i (n x q x q), units in the order of their codes in g:
# element (i, l, m) .unit_sums(Z[, l] * Z[, m], g, n)[i, 1], in compiled code
# without the products' vectors.
.unit_cross <- function(Z, g, n) {
  .Call("R_korvelinUnitCross", .as_double(Z), as.integer(g), as.integer(n), PACKAGE = "korvelin")
}

# Sums by unit of Z * x (x one value per row): .unit_sums(Z * x, g, n)
# without the product's matrix.
.unit_products <- function(Z, x, g, n) {
  .Call("R_korvelinUnitProducts", .as_double(Z), .as_double(x), as.integer(g), as.integer(n),
        PACKAGE = "korvelin")
}

# Each row's fit of per-unit coefficients b (n x q) on Z:
# rowSums(Z * b[g, , drop = FALSE]), summed as rowSums() sums.
.unit_fit <- function(Z, b, g) {
  .Call("R_korvelinUnitFit", .as_double(Z), .as_double(b), as.integer(g), PACKAGE = "korvelin")
}

# Per unit, A_i zr_i for A n x q x q and zr n x q: column l
# rowSums(matrix(A[, l, ], n, q) * zr), summed as rowSums() sums.
.unit_apply <- function(A, zr) {
  .Call("R_korvelinUnitApply", .as_double(A), .as_double(zr), PACKAGE = "korvelin")
}

# A matrix or vector as doubles, copied only when it is not.
.as_double <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# Per unit, the inverse of Z_i'Z_i (n x q x q) where it is well conditioned,
# else a ridge-regularised inverse; `ok` marks the units of full rank. One
# and two effects have closed forms over all units at once; a loop over
# hundreds of thousands of units would dominate a large fit's set-up.
.unit_inverses <- function(Z, g, n) {
  q <- ncol(Z)
  cross <- .unit_cross(Z, g, n)
  if (q <= 2L) return(c(.small_inverses(cross), list(cross = cross)))
  if (all(is.finite(cross)))
    return(c(.Call("R_korvelinUnitInverses", .as_double(cross), TRUE, PACKAGE = "korvelin"), list(cross = cross)))
  c(.unit_inverses_r(cross), list(cross = cross))
}

# The same unit by unit in R, for input with non-finite entries (eigen()
# says what is wrong with it).
.unit_inverses_r <- function(cross) {
  n <- dim(cross)[1]
  q <- dim(cross)[2]
  A <- array(0, c(n, q, q))
  ok <- logical(n)
  rank <- integer(n)
  for (i in seq_len(n)) {
    C <- matrix(cross[i, , ], q, q)
    e <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
    tol <- max(e[1], 0) * 1e-9
    rank[i] <- sum(e > tol)
    ok[i] <- rank[i] == q && e[1] > 0
    ridge <- if (ok[i]) 0 else max(e[1], 1) * 1e-6
    A[i, , ] <- solve(C + diag(ridge, q))
  }
  list(A = A, ok = ok, rank = rank)
}

# The same for one or two effects, vectorised over the units: eigenvalues of
# a 2 x 2 matrix in closed form (the smaller as determinant over the larger,
# which keeps its relative accuracy), the ridge added where the rank falls
# short.
.small_inverses <- function(cross) {
  # Finite ones, the usual case, unit by unit in compiled code with these
  # operations in this order (the vectorised form's temporaries are a few
  # hundred MB at a million units).
  if (all(is.finite(cross))) return(.Call("R_korvelinSmallInverses", .as_double(cross), PACKAGE = "korvelin"))
  .small_inverses_r(cross)
}

# The same in vectorised R, for input with non-finite entries.
.small_inverses_r <- function(cross) {
  n <- dim(cross)[1]
  q <- dim(cross)[2]
  A <- array(0, c(n, q, q))
  if (q == 1L) {
    a <- cross[, 1, 1]
    ok <- a > 0
    A[, 1, 1] <- 1 / (a + ifelse(ok, 0, pmax(a, 1) * 1e-6))
    return(list(A = A, ok = ok, rank = as.integer(ok)))
  }
  a <- cross[, 1, 1]; b <- cross[, 1, 2]; d <- cross[, 2, 2]
  top <- (a + d + sqrt((a - d)^2 + 4 * b^2)) / 2
  bottom <- ifelse(top > 0, (a * d - b^2) / top, 0)
  tol <- pmax(top, 0) * 1e-9
  rank <- as.integer(top > tol) + as.integer(bottom > tol)
  ok <- rank == 2L & top > 0
  ridge <- ifelse(ok, 0, pmax(top, 1) * 1e-6)
  a <- a + ridge; d <- d + ridge
  det <- a * d - b^2
  A[, 1, 1] <- d / det
  A[, 2, 2] <- a / det
  A[, 1, 2] <- A[, 2, 1] <- -b / det
  list(A = A, ok = ok, rank = rank)
}

# Scale of each column in the standardised problem: the sd of a centred
# column, the root mean square otherwise (as the sampler's standardisation).
.natural_scales <- function(M, centre) {
  .design_transform(M, TRUE, 1, centre = centre)$c
}

# The model's priors from korvelin_priors(), relative to the data's scales,
# on the scale that the sampler sees: the scalar arguments of the sampler
# and the per-coefficient and per-dimension vectors of its run options.
.sampler_priors <- function(model, priors) {
  p <- unclass(priors)
  sc <- model$scale
  cal <- .calibrate(model)
  Xf <- model$X[, model$fixed_block, drop = FALSE]
  lend <- isTRUE(model$lend)
  # Standardised, the model's own transforms hold these scales already.
  std <- isTRUE(model$standardize)
  wX <- cal$sdy / if (std) sc$X$c else .natural_scales(Xf, centre = if (lend) TRUE else NA)
  wZ <- cal$sdy / if (std) sc$Z$c else .natural_scales(model$Z, centre = FALSE)
  fX <- sc$X$c / sc$y
  fZ <- sc$Z$c / sc$y
  origin <- model$origin
  vectors <- list(
    fixedMeanPriorMeans = (origin$X - sc$X$shift + p$fixedMeanPriorMean * wX) * fX,
    fixedMeanPriorVars = p$fixedMeanPriorVar * (wX * fX)^2,
    fixedVarRates = p$fixedVarRate * (wX * fX)^2,
    effectVarRates = p$effectVarRate * (cal$spread * fZ)^2,
    effectSdScales = p$effectSdScale * cal$spread * fZ,
    baseVarRates = p$baseVarRate * (cal$spread * fZ)^2,
    baseMeanPriorMeans = (origin$Z - sc$Z$shift + p$baseMeanPriorMean * wZ) * fZ,
    baseMeanPriorVars = p$baseMeanPriorVar * (wZ * fZ)^2)
  vectors <- lapply(vectors, function(v) as.double(unname(v)))
  scalars <- p[setdiff(names(p), .effect_prior_names)]
  scalars$errorRate <- p$errorRate * cal$s2 / sc$y^2
  scalars$penalizedVarRate <- p$penalizedVarRate * cal$sdy^2 / sc$y^2
  list(scalars = scalars, vectors = vectors, errorVar = cal$s2 / sc$y^2,
       calibration = cal)
}
