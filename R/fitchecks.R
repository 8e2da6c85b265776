# Checks around a fit for a model the data or the truncation do not suit.

# At most one component per unit can be occupied: a larger truncation only
# costs memory and time (per draw and iteration, K weights and locations),
# so it is cut to the number of units before anything K-sized is allocated.
.cap_components <- function(components, model) {
  n <- length(model$units)
  if (components <= n) return(components)
  message("'components' capped at ", n, ", the number of units (got ",
          format(components, big.mark = ",", scientific = FALSE),
          "): no more components can be occupied")
  n
}

# The truncation binds when the occupied components reach the truncation
# level in a noticeable share of the draws: the posterior would put mass on
# more clusters than the mixture can hold. One component (normal effects),
# or one per unit, cannot be raised usefully.
.warn_truncation <- function(fit, share = 0.05) {
  if (!isTRUE(getOption("korvelin.check_convergence", TRUE))) return(invisible(NULL))
  K <- fit$settings$components
  n <- length(fit$model$units)
  if (K <= 1L || K >= n) return(invisible(NULL))
  k <- unlist(lapply(fit$draws, function(d) d[, "n_clusters"]), use.names = FALSE)
  # One draw gives no share to speak of, as it gives no diagnostics.
  if (length(k) < 2L) return(invisible(NULL))
  full <- mean(k >= K)
  if (!(full >= share)) return(invisible(full))
  warning(structure(class = c("korvelin_truncation", "warning", "condition"), list(
    message = sprintf(paste0(
      "All %d components were occupied in %.0f%% of the draws: the truncation ",
      "'components' binds and limits the number of clusters; raise it (for example ",
      "components = %d) and fit again."), K, 100 * full, min(n, 2L * K)),
    call = NULL)))
  invisible(full)
}

# A binary or small-count response fitted as normal would get a model that
# cannot hold it, silently: the warning names the family that suits it.
.warn_response <- function(model) {
  if (!identical(model$family$family, "gaussian") && !is.null(model$family)) return(invisible(NULL))
  # unique(y[is.finite(y)]), stopped at 11 values: a million rows' hash
  # table for a question about ten of them.
  y <- model$y
  values <- if (is.numeric(y)) .Call("R_korvelinFewValues", y, 11L, PACKAGE = "korvelin")
            else unique(y[is.finite(y)])
  if (length(values) == 2L) {
    family <- "binomial"
    what <- "two distinct values"
  } else if (length(values) > 2L && length(values) <= 10L && all(values >= 0) &&
             all(values == round(values))) {
    family <- "poisson"
    what <- sprintf("%d distinct values, all non-negative whole numbers,", length(values))
  } else {
    return(invisible(NULL))
  }
  warning(structure(class = c("korvelin_response", "warning", "condition"), list(
    message = paste0(
      "The response has ", what, " but is fitted as normal (family = gaussian). ",
      if (family == "binomial") "For a binary response korvelin takes family = binomial (the logit link) or family = binomial(link = \"probit\"); "
      else "For counts korvelin takes family = poisson (the log link); ",
      "for such a response lme4 would take lme4::glmer(..., family = ", family, ")."),
    call = NULL)))
  invisible(family)
}
