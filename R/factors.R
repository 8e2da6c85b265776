# Further grouping factors: normal random effects beside the mixture's, from the formula to the sampler and back.

# Each further term's design, grouping factor and names, rows as in `used`.
.build_factors <- function(terms, used, env, fixed_terms, arg) {
  lapply(terms, function(t) {
    mf <- stats::model.frame(t$formula, used, na.action = stats::na.pass,
                             drop.unused.levels = TRUE)
    tt <- stats::terms(mf)
    Z <- stats::model.matrix(tt, mf)
    term <- paste0("(", .deparse1(t$formula[[2L]]), " | ", t$group_label, ")")
    if (!ncol(Z)) .fail(arg, "term ", term, " has no effect columns")
    if (qr(Z)$rank < ncol(Z)) {
      .fail(arg, "term ", term, " has aliased columns: ", paste(colnames(Z), collapse = ", "))
    }
    g <- .group_values(t$group, used, env)
    if (length(g) != nrow(used)) .fail(arg, "term ", term, ": grouping variable has the wrong length")
    g <- droplevels(as.factor(g))
    if (anyNA(g)) .fail(arg, "term ", term, ": grouping variable has missing values")
    .check_grouping(t, g, Z, fixed_terms, arg)
    list(label = t$group_label, formula = t$formula, group = t$group,
         correlated = isTRUE(t$correlated) && ncol(Z) > 1L, names = colnames(Z),
         levels = levels(g), index = as.integer(g), Z = unname(Z),
         meta = list(terms = tt, xlevels = stats::.getXlevels(tt, mf),
                     contrasts = attr(Z, "contrasts")))
  })
}

# The run option of the further factors, rows in the sampler's order. The
# response is divided by its scale and the designs are left as they are, so
# an effect on the sampler's scale is the data's divided by that scale. The
# priors are those of the mixture's effects, each sd's scale relative to
# sd(y) / rms(z_l), as weakly informative priors of lme4-style models are.
.factor_options <- function(model, priors) {
  fs <- model$factors
  if (!length(fs)) return(NULL)
  p <- unclass(priors)
  o <- model$order
  sy <- model$scale$y
  sdy <- stats::sd(model$y - model$offset)
  halfT <- !identical(p$effectPrior, "inverse-gamma")
  list(factors = lapply(fs, function(f) {
    Z <- f$Z[o, , drop = FALSE]
    scale <- sdy / sqrt(colMeans(Z^2)) / sy
    out <- list(levels = length(f$levels), index = as.integer(f$index[o]),
                design = Z, prior = if (halfT) "half-t" else "inverse-gamma",
                covariance = isTRUE(f$correlated))
    if (halfT) {
      out$sdScales <- as.double(p$effectSdScale * scale)
      out$sdDf <- as.double(p$effectSdDf)
    } else {
      if (isTRUE(f$correlated)) {
        .fail("priors", "has effectPrior = \"inverse-gamma\", a prior for uncorrelated effects, ",
              "and the term of ", sQuote(f$label, FALSE), " has correlated effects: write it with ",
              "'||', or keep effectPrior = \"half-t\"")
      }
      out$varShape <- as.double(p$effectVarShape)
      out$varRates <- as.double(p$effectVarRate * scale^2)
    }
    out
  }))
}

# Columns each further factor adds to a raw draw: variances, covariances,
# effects.
.factor_widths <- function(model) {
  vapply(model$factors, function(f) {
    q <- length(f$names)
    pairs <- if (isTRUE(f$correlated)) q * (q - 1) / 2 else 0
    q + pairs + q * length(f$levels)
  }, 0)
}

# The further factors' draws on the data's scale, with names, from the raw
# columns `idx`: re_var[factor,column], re_cov[factor,column,column] and the
# effects u[factor,level,column].
.factor_draws <- function(raw, model, idx) {
  sy <- model$scale$y
  pos <- 0L
  parts <- list()
  nm <- character(0)
  for (f in model$factors) {
    q <- length(f$names)
    L <- length(f$levels)
    take <- function(k) { r <- idx[pos + seq_len(k)]; pos <<- pos + k; r }
    parts[[length(parts) + 1L]] <- raw[, take(q), drop = FALSE] * sy^2
    nm <- c(nm, paste0("re_var[", f$label, ",", f$names, "]"))
    if (isTRUE(f$correlated)) {
      pairs <- .effect_pairs(q)
      parts[[length(parts) + 1L]] <- raw[, take(nrow(pairs)), drop = FALSE] * sy^2
      nm <- c(nm, paste0("re_cov[", f$label, ",", f$names[pairs[, 1]], ",", f$names[pairs[, 2]], "]"))
    }
    parts[[length(parts) + 1L]] <- raw[, take(q * L), drop = FALSE] * sy
    nm <- c(nm, paste0("u[", f$label, ",", rep(f$levels, times = q), ",", rep(f$names, each = L), "]"))
  }
  out <- do.call(cbind, parts)
  colnames(out) <- nm
  out
}

# The pairs (l, m), l < m, in the order the sampler records covariances:
# m = 2..q, l = 1..m-1.
.effect_pairs <- function(q) {
  if (q < 2L) return(matrix(0L, 0, 2))
  do.call(rbind, lapply(2:q, function(m) cbind(seq_len(m - 1L), m)))
}

# Per draw the further factor's covariance (S x q x q).
.factor_cov <- function(d, f) {
  q <- length(f$names)
  S <- nrow(d)
  out <- array(0, c(S, q, q))
  for (r in seq_len(q)) out[, r, r] <- d[, paste0("re_var[", f$label, ",", f$names[r], "]")]
  if (isTRUE(f$correlated)) {
    pairs <- .effect_pairs(q)
    for (k in seq_len(nrow(pairs))) {
      v <- d[, paste0("re_cov[", f$label, ",", f$names[pairs[k, 1]], ",", f$names[pairs[k, 2]], "]")]
      out[, pairs[k, 1], pairs[k, 2]] <- out[, pairs[k, 2], pairs[k, 1]] <- v
    }
  }
  out
}

# Draws (S x rows) of the further factors' part of the linear predictor for
# rows of `newdata` (NULL: the fit's rows), of the factors in `which` (labels).
# A level not in the fit is an error unless `allow.new.levels`, and then its
# effects are drawn from N(0, D_f) per draw.
.factor_part <- function(object, d, newdata = NULL, which = NULL, allow.new.levels = FALSE) {
  m <- object$model
  fs <- m$factors
  if (!is.null(which)) fs <- fs[vapply(fs, `[[`, "", "label") %in% which]
  rows <- if (is.null(newdata)) length(m$y) else nrow(newdata)
  out <- matrix(0, nrow(d), rows)
  for (f in fs) {
    if (is.null(newdata)) {
      Z <- f$Z
      lev <- f$index
      new <- rep(FALSE, rows)
    } else {
      mf <- stats::model.frame(stats::delete.response(f$meta$terms), newdata,
                               na.action = stats::na.pass, xlev = f$meta$xlevels)
      Z <- stats::model.matrix(f$meta$terms, mf, contrasts.arg = f$meta$contrasts)
      g <- as.character(.group_values(f$group, newdata, environment(f$formula)))
      lev <- match(g, f$levels)
      new <- is.na(lev)
      if (any(new) && !isTRUE(allow.new.levels)) {
        .fail("newdata", "has level", if (sum(new) > 1) "s", " ",
              paste(sQuote(unique(g[new]), FALSE), collapse = ", "), " of ", sQuote(f$label, FALSE),
              " not in the fit: set allow.new.levels = TRUE to draw them from their distribution")
      }
    }
    q <- length(f$names)
    L <- length(f$levels)
    for (r in seq_len(q)) {
      cols <- paste0("u[", f$label, ",", f$levels, ",", f$names[r], "]")
      U <- d[, cols, drop = FALSE]
      known <- which(!new)
      if (length(known)) out[, known] <- out[, known] + sweep(U[, lev[known], drop = FALSE], 2, Z[known, r], "*")
    }
    if (any(new)) {
      D <- .factor_cov(d, f)
      ng <- unique(g[new])
      for (lv in ng) {
        at <- which(new & g == lv)
        u <- .draw_normal_rows(D)
        out[, at] <- out[, at] + tcrossprod(u, Z[at, , drop = FALSE])
      }
    }
  }
  out
}

# One draw of N(0, D[s, , ]) per row s of an S x q x q array (S x q).
.draw_normal_rows <- function(D) {
  S <- dim(D)[1]
  q <- dim(D)[2]
  z <- matrix(stats::rnorm(S * q), S, q)
  out <- matrix(0, S, q)
  for (s in seq_len(S)) out[s, ] <- drop(crossprod(chol(matrix(D[s, , ], q, q)), z[s, ]))
  out
}

# Posterior means of the further factors' effects: a list by factor of data
# frames, one row per level, one column per effect.
.factor_means <- function(object, d = .all_draws(object)) {
  out <- lapply(object$model$factors, function(f) {
    q <- length(f$names)
    L <- length(f$levels)
    mm <- vapply(seq_len(q), function(r) {
      colMeans(d[, paste0("u[", f$label, ",", f$levels, ",", f$names[r], "]"), drop = FALSE])
    }, numeric(L))
    mm <- matrix(mm, L, q, dimnames = list(f$levels, f$names))
    as.data.frame(mm, check.names = FALSE)
  })
  stats::setNames(out, vapply(object$model$factors, `[[`, "", "label"))
}
