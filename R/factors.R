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
    if (.qr_rank(Z) < ncol(Z)) {
      .fail(arg, "term ", term, " has aliased columns: ", paste(colnames(Z), collapse = ", "))
    }
    g <- .group_values(t$group, used, env)
    if (length(g) != nrow(used)) .fail(arg, "term ", term, ": grouping variable has the wrong length")
    g <- .drop_levels(as.factor(g))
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
  o <- .sampler_rows(model)$rows
  sy <- model$scale$y
  # On a binary link's scale the error's sd, 1, sets the scales.
  sdy <- if (!.has_sigma(model)) 1 else stats::sd(model$y - model$offset)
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
      pairs <- .upper_pairs(q)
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

# Per draw the further factor's covariance (S x q x q).
.factor_cov <- function(d, f) {
  q <- length(f$names)
  S <- nrow(d)
  out <- array(0, c(S, q, q))
  for (r in seq_len(q)) out[, r, r] <- d[, paste0("re_var[", f$label, ",", f$names[r], "]")]
  if (isTRUE(f$correlated)) {
    pairs <- .upper_pairs(q)
    for (k in seq_len(nrow(pairs))) {
      v <- d[, paste0("re_cov[", f$label, ",", f$names[pairs[k, 1]], ",", f$names[pairs[k, 2]], "]")]
      out[, pairs[k, 1], pairs[k, 2]] <- out[, pairs[k, 2], pairs[k, 1]] <- v
    }
  }
  out
}

.factor_labels <- function(model) vapply(model$factors, `[[`, "", "label")

# The rows' designs and levels of the further factors in `which` (labels):
# the fit's rows, or those of `newdata`; a level not in the fit is NA.
.factor_rows <- function(object, newdata, which) {
  fs <- object$model$factors
  fs <- fs[vapply(fs, `[[`, "", "label") %in% which]
  lapply(fs, function(f) {
    if (is.null(newdata)) return(list(f = f, Z = f$Z, lev = f$index, g = f$levels[f$index]))
    if (!all(all.vars(f$group) %in% names(newdata))) {
      .fail("newdata", "needs the grouping variable of ", sQuote(f$label, FALSE),
            " for its effects, or leave it out with re.form")
    }
    mf <- stats::model.frame(stats::delete.response(f$meta$terms), newdata,
                             na.action = stats::na.pass, xlev = f$meta$xlevels)
    Z <- stats::model.matrix(stats::delete.response(f$meta$terms), mf, contrasts.arg = f$meta$contrasts)
    g <- as.character(.group_values(f$group, newdata, environment(f$formula)))
    list(f = f, Z = Z, lev = match(g, f$levels), g = g)
  })
}

# lme4's rule: a level not in the fit is an error unless allowed.
.check_new_levels <- function(rows, allow) {
  for (r in rows) {
    new <- unique(r$g[is.na(r$lev)])
    if (length(new) && !isTRUE(allow)) {
      .fail("allow.new.levels", sprintf(
        "is FALSE, but newdata has %d level(s) of %s not in the fit (%s): set allow.new.levels = TRUE to draw their effects from their distribution",
        length(new), r$f$label, paste(utils::head(new, 5), collapse = ", ")))
    }
  }
  invisible()
}

# Posterior means of the further factors' part of the linear predictor; a
# new level's effects have mean zero.
.factor_mean <- function(object, rows) {
  n <- if (length(rows)) nrow(rows[[1]]$Z) else 0L
  out <- numeric(n)
  if (!n) return(0)
  means <- .factor_means(object)
  for (r in rows) {
    known <- which(!is.na(r$lev))
    M <- as.matrix(means[[r$f$label]])
    out[known] <- out[known] + rowSums(r$Z[known, , drop = FALSE] * M[r$lev[known], , drop = FALSE])
  }
  out
}

# Draws (S x length(at)) of the further factors' part of the linear
# predictor on rows `at` of `rows`; a new level's effects are drawn from
# N(0, D_f) per draw, once for all its rows.
.factor_eta <- function(object, d, rows, at) {
  out <- matrix(0, nrow(d), length(at))
  for (r in rows) {
    f <- r$f
    lev <- r$lev[at]
    Z <- r$Z[at, , drop = FALSE]
    known <- which(!is.na(lev))
    for (j in seq_along(f$names)) {
      if (!length(known)) break
      U <- d[, paste0("u[", f$label, ",", f$levels, ",", f$names[j], "]"), drop = FALSE]
      out[, known] <- out[, known] + U[, lev[known], drop = FALSE] * rep(Z[known, j], each = nrow(d))
    }
    g <- r$g[at]
    if (anyNA(lev)) {
      D <- .factor_cov(d, f)
      for (lv in unique(g[is.na(lev)])) {
        on <- which(is.na(lev) & g == lv)
        out[, on] <- out[, on] + tcrossprod(.draw_normal_rows(D), Z[on, , drop = FALSE])
      }
    }
  }
  out
}

# The labels of the random-effects terms of a re.form formula such as
# ~ (1 | plate) + (1 | sample), or NULL when it has none; a term of a
# grouping factor the model does not have is an error.
.re_form_labels <- function(re.form, model) {
  if (!inherits(re.form, "formula") || length(re.form) != 2L) return(NULL)
  sp <- .split_bars(re.form[[2L]])
  if (!length(sp$bars)) return(NULL)
  labs <- vapply(.parse_bars(sp$bars, environment(re.form), "re.form"), `[[`, "", "label")
  known <- c(model$group_label, .factor_labels(model))
  bad <- labs[!(.label_key(labs) %in% .label_key(known))]
  if (length(bad)) {
    .fail("re.form", "has the grouping factor", if (length(bad) > 1) "s", " ",
          paste(sQuote(bad, FALSE), collapse = ", "), ", which the model does not have; its ",
          "grouping factors are ", paste(sQuote(known, FALSE), collapse = ", "))
  }
  labs
}

# The further factors a prediction includes: all by default (re.form NULL,
# or the older level = "unit"), none with NA or ~0, else those of re.form.
.prediction_factors <- function(model, re.form, level = NULL) {
  all <- .factor_labels(model)
  if (!length(all)) return(character(0))
  if (!is.null(level)) return(if (identical(level, "unit")) all else character(0))
  if (is.null(re.form)) return(all)
  labs <- .re_form_labels(re.form, model)
  if (is.null(labs)) return(character(0))
  all[.label_key(all) %in% .label_key(labs)]
}

# One draw of N(0, D[s, , ]) per row s of an S x q x q array (S x q),
# dimension by dimension as a new unit's effects are drawn.
.draw_normal_rows <- function(D) {
  S <- dim(D)[1]
  q <- dim(D)[2]
  L <- .batched_cholesky(D)
  z <- matrix(0, S, q)
  out <- matrix(0, S, q)
  for (r in seq_len(q)) {
    z[, r] <- stats::rnorm(S)
    for (t in seq_len(r)) out[, r] <- out[, r] + L[, r, t] * z[, t]
  }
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

# Per draw each further factor's sds sd[factor,column] and correlations
# cor[factor,a,b]; broom.mixed's term names and the groups as attributes.
.factor_ran_pars <- function(object, d = .all_draws(object)) {
  cols <- list()
  nm <- character(0)
  terms <- character(0)
  groups <- character(0)
  for (f in object$model$factors) {
    D <- .factor_cov(d, f)
    q <- length(f$names)
    for (r in seq_len(q)) {
      cols[[length(cols) + 1L]] <- sqrt(D[, r, r])
      nm <- c(nm, paste0("sd[", f$label, ",", f$names[r], "]"))
      terms <- c(terms, paste0("sd__", f$names[r]))
    }
    if (isTRUE(f$correlated)) {
      pairs <- .upper_pairs(q)
      pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
      for (k in seq_len(nrow(pairs))) {
        l <- pairs[k, 1]
        m <- pairs[k, 2]
        cols[[length(cols) + 1L]] <- D[, l, m] / sqrt(D[, l, l] * D[, m, m])
        nm <- c(nm, paste0("cor[", f$label, ",", f$names[l], ",", f$names[m], "]"))
        terms <- c(terms, paste0("cor__", f$names[l], ".", f$names[m]))
      }
    }
    groups <- c(groups, rep(f$label, length(terms) - length(groups)))
  }
  out <- if (length(cols)) do.call(cbind, cols) else matrix(0, nrow(d), 0)
  colnames(out) <- nm
  attr(out, "terms") <- terms
  attr(out, "groups") <- groups
  out
}
