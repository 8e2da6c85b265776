# What a fit keeps per draw, and reading it a few columns or draws at a time.

# Indices of the units whose effect draws a fit keeps.
.keep_units <- function(keep, units) {
  n <- length(units)
  if (is.null(keep)) return(if (n <= 2000L) seq_len(n) else integer(0))
  if (isTRUE(keep)) return(seq_len(n))
  if (isFALSE(keep)) return(integer(0))
  idx <- if (is.character(keep)) match(keep, units) else keep
  if (!is.numeric(idx) || !length(idx) || anyNA(idx) || any(idx < 1 | idx > n | idx != round(idx))) {
    .fail("keep", "must be TRUE, FALSE, NULL or names or indices of units")
  }
  sort(unique(as.integer(idx)))
}

.n_draws <- function(object) sum(vapply(object$draws, nrow, 1L))

# The named columns of the draws of all chains, stacked: S x length(cols).
.draw_columns <- function(object, cols) {
  do.call(rbind, lapply(object$draws, function(d) d[, cols, drop = FALSE]))
}

# The units' component labels of all chains, S x units, integers.
.label_matrix <- function(object) .label_draws(object)

# The labels of draws `draws` (numbered over all chains) of units `units`,
# integers, without stacking the other draws or units.
.label_draws <- function(object, draws = NULL, units = NULL) {
  labs <- object$labels
  ends <- cumsum(vapply(labs, nrow, 1L))
  out <- lapply(seq_along(labs), function(c) {
    l <- labs[[c]]
    before <- ends[c] - nrow(l)
    rows <- if (is.null(draws)) seq_len(nrow(l)) else draws[draws > before & draws <= ends[c]] - before
    l <- if (is.null(units)) l[rows, , drop = FALSE] else l[rows, units, drop = FALSE]
    if (!is.integer(l)) storage.mode(l) <- "integer"
    l
  })
  do.call(rbind, out)
}

# Posterior means of the unit effects (deviations from the population
# coefficients), units x columns.
.effect_means <- function(object) object$effect_sum / .n_draws(object)

# Stops unless the fit kept the effect draws of the units `u` (indices).
.need_units <- function(object, u, what) {
  miss <- setdiff(unique(u[!is.na(u)]), object$kept)
  if (length(miss)) {
    .fail("keep", sprintf(paste0(
      "left out the effect draws of %d unit(s) that %s needs (%s, ...): ",
      "refit with keep = TRUE or name those units in keep"),
      length(miss), what, object$model$units[miss[1]]))
  }
  invisible(TRUE)
}

# Positions of the units' effect draws among the draws' columns: units x
# random columns, NA where the fit did not keep them.
.unit_positions <- function(object) {
  m <- object$model
  cn <- colnames(object$draws[[1]])
  # With no effect draws kept, every position is NA: the units' names (a
  # second of logLik() at 200,000 units) are not formed.
  if (!any(startsWith(cn, "b["))) {
    return(matrix(NA_integer_, length(m$units), length(m$effect_names)))
  }
  key <- .bracket("b", paste0(rep(m$units, length(m$effect_names)), ",",
                              rep(m$effect_names, each = length(m$units))))
  matrix(match(key, cn), length(m$units))
}

# Draws (S x length(u)) of the deviations of units `u` in random column r;
# `pos` from .unit_positions.
.unit_draws <- function(object, u, r, pos = .unit_positions(object)) {
  cols <- pos[u, r]
  do.call(rbind, lapply(object$draws, function(d) d[, cols, drop = FALSE]))
}

# Column quantiles of type 7, as stats::quantile gives them, compiled (a
# selection per column, not a sort); NA for a column with missing values.
.col_quantiles <- function(M, probs) {
  storage.mode(M) <- "double"
  .Call("R_korvelinColumnQuantiles", M, NULL, NULL, list(), NULL, NULL, as.double(probs),
        PACKAGE = "korvelin")
}

# Quantiles of the linear predictor's draws for a set of rows, formed column
# by column in compiled code: the population part from the coefficient
# draws, plus the unit part `up` (from .unit_part) when given.
.predictor_quantiles <- function(pd, X, Z, B, offset, up, probs) {
  coefs <- cbind(pd$X, if (length(pd$extra)) pd$Z, pd$smooth)
  design <- cbind(X, if (length(pd$extra)) Z[, pd$extra, drop = FALSE], B)
  storage.mode(coefs) <- "double"
  storage.mode(design) <- "double"
  storage.mode(Z) <- "double"
  units <- if (is.null(up)) list() else up$draws
  at <- if (is.null(up)) NULL else as.integer(up$at)
  .Call("R_korvelinColumnQuantiles", coefs, design, as.double(offset), units, at, Z,
        as.double(probs), PACKAGE = "korvelin")
}

# Groups of row indices of at most about `cells` draws x rows each (a
# single group may exceed it); rows sharing a value of `by` stay in one group.
.row_chunks <- function(by, S, cells = getOption("korvelin.chunk_cells", 4e6)) {
  per <- max(1L, floor(cells / max(1L, S)))
  f <- match(by, unique(by))
  o <- order(f)
  starts <- c(1L, which(diff(f[o]) != 0) + 1L)
  sizes <- diff(c(starts, length(o) + 1L))
  grp <- cumsum(sizes)
  cut <- (grp - 1L) %/% per
  split(o, rep(cut, sizes))
}
