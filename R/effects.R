# The random-effects distribution G of a fit: its density, its covariance and the plot.

# Per draw: G's weights, locations and variances on the scale of the units'
# whole coefficients (shifted by the fixed coefficient of a column when the
# effects are centred), G's mean and its covariance.
.g_draws <- function(object, idx = NULL) {
  m <- object$model
  d <- .all_draws(object)
  if (!is.null(idx)) d <- d[idx, , drop = FALSE]
  mix <- .mixture_draws(object, d)
  S <- nrow(d)
  q <- length(m$effect_names)
  gmean <- vapply(mix$loc, function(L) rowSums(mix$w * L), numeric(S))
  gmean <- matrix(gmean, S, q)
  pop <- .population_columns(object, d)
  shift <- pop - gmean
  loc <- lapply(seq_len(q), function(r) mix$loc[[r]] + shift[, r])
  cov <- array(0, c(S, q, q))
  for (r in seq_len(q)) for (t in seq_len(q)) {
    v <- rowSums(mix$w * (mix$loc[[r]] - gmean[, r]) * (mix$loc[[t]] - gmean[, t]))
    cov[, r, t] <- v + mix$Dfull[, r, t]
  }
  list(w = mix$w, loc = loc, D = mix$D, Dfull = mix$Dfull, mean = pop, cov = cov,
       sigma2 = d[, "sigma2"])
}

# Draws (S x q) of the population coefficient of every random column.
.population_columns <- function(object, d) {
  m <- object$model
  d[, .bracket("beta", .random_population_names(m)), drop = FALSE]
}

#' Variances and correlations of the random effects
#'
#' The standard deviations and correlations of the random-effects
#' distribution \eqn{G = \sum_k w_k N(\mu_k, D)} of a fit, on the data's
#' scale, and the error standard deviation, printed as \code{lme4} prints
#' them (Groups, Name, Std.Dev., Corr). Per draw, \eqn{G}'s covariance is
#' \eqn{D + \sum_k w_k (\mu_k - \bar\mu)(\mu_k - \bar\mu)'} with
#' \eqn{\bar\mu = \sum_k w_k \mu_k}, so that the spread between mixture
#' components counts, not only the within-component covariance \eqn{D}; with
#' one component it is \eqn{D}. Correlations are those of \eqn{D}'s full
#' matrix when the effects are correlated (\code{(x | g)}), and come only
#' from the spread between components otherwise.
#'
#' Every reported standard deviation is the posterior median of that
#' standard deviation's draws (the square root of the variance's median),
#' and every correlation the posterior median of its draws; \code{sigma()}
#' reports the error's standard deviation the same way, so
#' \code{sigma(fit)} is \code{attr(VarCorr(fit), "sc")}. Medians do not
#' depend on whether a standard deviation or a variance is summarised.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param sigma unused; for compatibility with the generic.
#' @param ... unused.
#' @return An object of class \code{VarCorr.korvelin}: a list with the
#'   standard deviations \code{sd}, the correlation matrix \code{cor}, the
#'   covariance matrix \code{cov} they give, the error standard deviation
#'   \code{sigma} (also as attribute \code{sc}, as lme4 keeps it), its
#'   square \code{sigma2} and the grouping factor's name \code{group}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ age | Subject, data = Orthodont,
#'                 components = 3, iter = 300, chains = 1, seed = 13,
#'                 progress = FALSE)
#' VarCorr(fit)
#' @method VarCorr korvelin
#' @export
VarCorr.korvelin <- function(x, sigma = 1, ...) {
  en <- x$model$effect_names
  q <- length(en)
  rp <- .ran_pars_draws(x)
  med <- apply(rp, 2, stats::median)
  sds <- stats::setNames(med[seq_len(q)], en)
  cr <- diag(1, q)
  pairs <- attr(rp, "pairs")
  cr[pairs] <- cr[pairs[, 2:1, drop = FALSE]] <- med[q + seq_len(nrow(pairs))]
  dimnames(cr) <- list(en, en)
  cv <- cr * outer(sds, sds)
  sg <- sigma.korvelin(x)
  # The binary links' error sd, 1, is fixed, not a variance
  # component: as lme4's useSc of a binomial glmer.
  structure(list(cov = cv, sd = sds, cor = cr, sigma = sg, sigma2 = sg^2,
                 useSc = .has_sigma(x$model),
                 group = x$model$group_label, factors = .factor_varcorr(x)),
            sc = sg, class = "VarCorr.korvelin")
}

# Each further factor's sds and correlations, posterior medians, as VarCorr
# gives the mixture's.
.factor_varcorr <- function(x) {
  fs <- x$model$factors
  if (!length(fs)) return(list())
  d <- .all_draws(x)
  out <- lapply(fs, function(f) {
    q <- length(f$names)
    D <- .factor_cov(d, f)
    sds <- vapply(seq_len(q), function(r) stats::median(sqrt(D[, r, r])), 0)
    cr <- diag(1, q)
    for (l in seq_len(q)) for (m in seq_len(q)) {
      if (l != m) cr[l, m] <- stats::median(D[, l, m] / sqrt(D[, l, l] * D[, m, m]))
    }
    names(sds) <- f$names
    dimnames(cr) <- list(f$names, f$names)
    list(sd = sds, cor = cr, cov = cr * outer(sds, sds))
  })
  stats::setNames(out, vapply(fs, `[[`, "", "label"))
}

# Per draw (rows of the stacked chains) the standard deviations sd[a] and
# the correlations cor[a,b], a before b, of the random-effects
# distribution G; the pairs in lme4's order (a's row first), as attribute.
.ran_pars_draws <- function(object, g = .g_draws(object)) {
  en <- object$model$effect_names
  q <- length(en)
  pairs <- .upper_pairs(q)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  sds <- vapply(seq_len(q), function(r) sqrt(g$cov[, r, r]), numeric(nrow(g$w)))
  sds <- matrix(sds, ncol = q)
  cors <- vapply(seq_len(nrow(pairs)), function(j) {
    l <- pairs[j, 1]
    m <- pairs[j, 2]
    g$cov[, l, m] / (sds[, l] * sds[, m])
  }, numeric(nrow(sds)))
  out <- cbind(sds, matrix(cors, nrow = nrow(sds)))
  colnames(out) <- c(.bracket("sd", en),
                     .bracket("cor", .pair_names(en, pairs)))
  attr(out, "pairs") <- pairs
  out
}

#' @export
print.VarCorr.korvelin <- function(x, digits = 4, ...) {
  num <- function(v) format(signif(v, digits), drop0trailing = FALSE)
  terms <- c(stats::setNames(list(list(sd = x$sd, cor = x$cor)), x$group), x$factors)
  width <- max(vapply(terms, function(t) length(t$sd), 1L))
  rows <- lapply(names(terms), function(g) {
    t <- terms[[g]]
    en <- names(t$sd)
    q <- length(en)
    cr <- matrix("", q, max(width - 1L, 0L))
    for (r in seq_len(q)[-1]) cr[r, seq_len(r - 1L)] <- formatC(t$cor[r, seq_len(r - 1L)], format = "f", digits = 2)
    cbind(Groups = c(g, rep("", q - 1L)), Name = en, Std.Dev. = num(t$sd), cr)
  })
  # As lme4 prints a binomial glmer's: no residual row.
  resid <- if (!isFALSE(x$useSc)) c(Groups = "Residual", Name = "", Std.Dev. = num(x$sigma),
                                  rep("", max(width - 1L, 0L)))
  tab <- rbind(do.call(rbind, rows), resid)
  if (width > 1L) colnames(tab)[3L + seq_len(width - 1L)] <- c("Corr", rep("", width - 2L))
  rownames(tab) <- rep("", nrow(tab))
  cat("Posterior medians\n")
  print(tab, quote = FALSE, right = FALSE)
  invisible(x)
}

#' Density of the random-effects distribution
#'
#' The distribution of the units' coefficients that the model estimates,
#' \eqn{G = \sum_k w_k N(\mu_k, D)}: its posterior mean density with
#' pointwise credible bands, on a grid for each random column, and as a
#' joint density for a pair of columns. The units' posterior mean
#' coefficients and the normal distribution with \eqn{G}'s posterior mean and
#' variance (what a model with normal random effects would fit) come with it,
#' for comparison. \code{plot(fit, which = "effects")} draws it.
#'
#' @param x a \code{\link{korvelin}} fit.
#' @param columns random columns (names or numbers); all by default.
#' @param pair two random columns for a joint density, or \code{NULL}.
#' @param n number of grid points per column (\code{n} x \code{n} for the pair).
#' @param level probability of the pointwise bands.
#' @param ndraws at most this many draws, evenly spaced, are used.
#' @param ... unused.
#' @return An object of class \code{korvelin_density}: \code{marginal}, a list
#'   per column of data frames with \code{x}, \code{density}, \code{lower},
#'   \code{upper} and \code{normal}; \code{units}, the units' posterior mean
#'   coefficients; and, with \code{pair}, \code{joint}: the grids \code{x},
#'   \code{y} and the matrices \code{density}, \code{lower}, \code{upper}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 5, iter = 400, chains = 1, seed = 6,
#'                 progress = FALSE)
#' dens <- density(fit)
#' plot(dens)
#' @importFrom stats density
#' @export
density.korvelin <- function(x, columns = NULL, pair = NULL, n = 200, level = 0.9,
                             ndraws = 1000, ...) {
  m <- x$model
  en <- m$effect_names
  pick <- function(v, arg) {
    if (is.numeric(v)) {
      if (any(!(v %in% seq_along(en)))) .fail(arg, "must name random columns or give their numbers")
      return(as.integer(v))
    }
    if (!is.character(v) || any(!(v %in% en))) {
      .fail(arg, "must name random columns: ", paste(en, collapse = ", "))
    }
    match(v, en)
  }
  cols <- if (is.null(columns)) seq_along(en) else pick(columns, "columns")
  if (!is.null(pair)) {
    pair <- pick(pair, "pair")
    if (length(pair) != 2L || pair[1] == pair[2]) .fail("pair", "must give two different random columns")
  }
  .check_number(n, "n", whole = TRUE, min = 5)
  .check_number(level, "level", positive = TRUE)
  if (level >= 1) .fail("level", "must be below 1")
  .check_number(ndraws, "ndraws", whole = TRUE, min = 1)
  S <- sum(vapply(x$draws, nrow, 1L))
  idx <- unique(round(seq(1, S, length.out = min(S, ndraws))))
  g <- .g_draws(x, idx)
  lo <- (1 - level) / 2
  units <- .effect_means(x) + rep(colMeans(.population_columns(x, .all_draws(x))), each = length(m$units))
  gm <- colMeans(g$mean)
  # With one random column apply() drops the matrix to a number; the print
  # method reads G's moments by column name.
  gv <- matrix(apply(g$cov, c(2, 3), mean), length(en), length(en), dimnames = list(en, en))
  names(gm) <- en
  grid <- function(r) {
    sdr <- sqrt(gv[r, r])
    rng <- range(c(gm[r] - 4 * sdr, gm[r] + 4 * sdr, units[, r]))
    seq(rng[1], rng[2], length.out = n)
  }
  # One draw's component densities on a grid: length(xs) x K.
  comp <- function(xs, s, r) {
    stats::dnorm(outer(xs, g$loc[[r]][s, ], "-") / sqrt(g$D[s, r])) / sqrt(g$D[s, r])
  }
  marginal <- lapply(cols, function(r) {
    xs <- grid(r)
    dens <- matrix(0, length(idx), n)
    for (s in seq_along(idx)) dens[s, ] <- drop(comp(xs, s, r) %*% g$w[s, ])
    data.frame(x = xs, density = colMeans(dens),
               lower = apply(dens, 2, stats::quantile, lo, names = FALSE),
               upper = apply(dens, 2, stats::quantile, 1 - lo, names = FALSE),
               normal = stats::dnorm(xs, gm[r], sqrt(gv[r, r])))
  })
  names(marginal) <- en[cols]
  joint <- NULL
  if (!is.null(pair)) {
    nj <- min(n, 80L)
    xs <- grid(pair[1])[round(seq(1, n, length.out = nj))]
    ys <- grid(pair[2])[round(seq(1, n, length.out = nj))]
    dens <- matrix(0, length(idx), nj * nj)
    a <- pair[1]
    b <- pair[2]
    for (s in seq_along(idx)) {
      # Each component's joint density as the first column's marginal times
      # the second's conditional on it, which carries their covariance.
      sa <- sqrt(g$Dfull[s, a, a])
      slope <- g$Dfull[s, a, b] / g$Dfull[s, a, a]
      sdc <- sqrt(max(g$Dfull[s, b, b] - slope * g$Dfull[s, a, b], 0))
      jd <- matrix(0, nj, nj)
      for (k in seq_along(g$w[s, ])) {
        ma <- g$loc[[a]][s, k]
        mb <- g$loc[[b]][s, k] + slope * (xs - ma)
        jd <- jd + g$w[s, k] * stats::dnorm(xs, ma, sa) *
          stats::dnorm(outer(-mb, ys, "+") / sdc) / sdc
      }
      dens[s, ] <- as.vector(jd)
    }
    shape <- function(v) matrix(v, nj, nj)
    joint <- list(x = xs, y = ys, columns = en[pair],
                  density = shape(colMeans(dens)),
                  lower = shape(apply(dens, 2, stats::quantile, lo, names = FALSE)),
                  upper = shape(apply(dens, 2, stats::quantile, 1 - lo, names = FALSE)))
  }
  structure(list(marginal = marginal, joint = joint, units = units, level = level,
                 mean = gm, cov = gv, ndraws = length(idx)),
            class = "korvelin_density")
}

#' @export
print.korvelin_density <- function(x, ...) {
  cat(sprintf("Density of the random-effects distribution from %d draws, %g%% pointwise bands\n",
              x$ndraws, 100 * x$level))
  for (nm in names(x$marginal)) {
    d <- x$marginal[[nm]]
    modes <- d$x[which(diff(sign(diff(d$density))) < 0) + 1L]
    cat(sprintf("  %s: mean %s, sd %s, modes at %s\n", nm, format(x$mean[nm], digits = 3),
                format(sqrt(x$cov[nm, nm]), digits = 3), paste(format(modes, digits = 3), collapse = ", ")))
  }
  if (!is.null(x$joint)) cat(sprintf("  joint density of %s\n", paste(x$joint$columns, collapse = " and ")))
  invisible(x)
}

#' @rdname density.korvelin
#' @param y unused.
#' @export
plot.korvelin_density <- function(x, y, ...) {
  np <- length(x$marginal) + !is.null(x$joint)
  op <- graphics::par(mfrow = c(1, np), mar = c(4, 4, 2, 1), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(op))
  band <- "#C6DBEF"
  for (nm in names(x$marginal)) {
    d <- x$marginal[[nm]]
    graphics::plot(d$x, d$upper, type = "n", ylim = c(0, max(d$upper, d$normal)),
                   xlab = nm, ylab = "density")
    .fitted_title(nm)
    # One filled region between the pointwise limits.
    graphics::polygon(c(d$x, rev(d$x)), c(d$lower, rev(d$upper)), col = band, border = NA)
    graphics::lines(d$x, d$density, lwd = 2)
    graphics::lines(d$x, d$normal, lty = 2, col = "firebrick")
    graphics::rug(x$units[, nm])
    graphics::legend("topright", c("posterior mean", sprintf("%g%% band", 100 * x$level), "normal fit"),
                     lty = c(1, NA, 2), lwd = c(2, NA, 1), pch = c(NA, 15, NA), pt.cex = 2,
                     col = c("black", band, "firebrick"), bty = "n", cex = 0.8)
  }
  if (!is.null(x$joint)) {
    j <- x$joint
    graphics::contour(j$x, j$y, j$density, xlab = j$columns[1], ylab = j$columns[2])
    .fitted_title("Joint density")
    graphics::points(x$units[, j$columns[1]], x$units[, j$columns[2]], pch = 20, cex = 0.6)
  }
  graphics::mtext("Random-effects distribution", outer = TRUE, font = 2, line = 0.5)
  invisible(x)
}
