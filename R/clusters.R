# Clusters of units: posterior similarity, a point partition, their number.

#' Clusters of units in a korvelin fit
#'
#' Summarises the mixture allocation of the units over the draws of all
#' chains: the posterior similarity of units (the probability that two units
#' share a component), a point partition, and the posterior distribution of
#' the number of occupied components.
#'
#' The point partition is Dahl's least-squares clustering: among the draws,
#' the partition whose co-clustering matrix \eqn{\delta} is closest to the
#' posterior similarity \eqn{\pi} in squared distance,
#' \eqn{\sum_{ij} (\delta_{ij} - \pi_{ij})^2 = \sum_{ij}\delta_{ij} -
#' 2\sum_{ij}\delta_{ij}\pi_{ij} + \sum_{ij}\pi_{ij}^2}. No \eqn{n \times n}
#' matrix is needed for it: \eqn{\sum_{ij}\delta^{(s)}_{ij}} is the sum of the
#' squared cluster sizes of draw \eqn{s}, and
#' \eqn{\sum_{ij}\delta^{(s)}_{ij}\pi_{ij}} is the average over the draws
#' \eqn{t} of the summed squared counts of the cross-table of the labels of
#' draws \eqn{s} and \eqn{t}. The work grows as \code{candidates} x
#' \code{reference} x the number of units, and memory only linearly in the
#' number of units, so the criterion is fine for hundreds of thousands of
#' units; it is compiled and runs on \code{threads} threads.
#' With more draws than \code{candidates} (or \code{reference}), evenly
#' spaced subsets of the draws serve as candidates (or as the draws that
#' estimate \eqn{\pi}).
#'
#' The similarity matrix itself, \eqn{n \times n}, is returned only for at
#' most \code{max_units} units, or for the units named in \code{similarity};
#' it is computed from all draws.
#'
#' @param fit a \code{\link{korvelin}} fit.
#' @param similarity \code{NULL} (the full matrix when there are at most
#'   \code{max_units} units), \code{FALSE} (none), \code{TRUE} (always), or a
#'   vector of unit names or indices for the similarity of those units only.
#' @param max_units the largest number of units for which the full
#'   similarity matrix is returned by default.
#' @param candidates,reference the largest numbers of draws used as
#'   candidate partitions and to estimate the similarity in the criterion.
#' @param threads number of threads for the criterion (1 to 1024); by
#'   default those the fit ran with. The result is the same for every number
#'   of threads.
#' @return An object of class \code{korvelin_clusters}, a list with
#'   \code{partition} (a named integer vector, clusters numbered by first
#'   appearance), \code{sizes}, \code{similarity} (a matrix or \code{NULL}),
#'   \code{n_clusters} (posterior probabilities of the number of occupied
#'   components), \code{criterion} (the least-squares distance of the chosen
#'   partition, estimated when subsets of draws were used) and \code{draw}
#'   (chain and row of the chosen draw).
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 5, iter = 400, chains = 2, seed = 6,
#'                 progress = FALSE)
#' cl <- clusters(fit)
#' cl
#' table(cl$partition)
#' @export
clusters <- function(fit, similarity = NULL, max_units = 2000, candidates = 500,
                     reference = 1000, threads = NULL) {
  if (!inherits(fit, "korvelin")) .fail("fit", "must be a korvelin fit")
  .check_number(max_units, "max_units", min = 0)
  .check_number(candidates, "candidates", whole = TRUE, min = 1)
  .check_number(reference, "reference", whole = TRUE, min = 1)
  threads <- .post_threads(threads, fit)
  units <- fit$model$units
  n <- length(units)
  labs <- fit$labels
  S <- sum(vapply(labs, nrow, 1L))
  if (!S) .fail("fit", "has no draws")
  K <- fit$settings$components

  spaced <- function(m) unique(round(seq(1, S, length.out = min(S, m))))
  cand <- spaced(candidates)
  ref <- spaced(reference)
  exact <- length(cand) == S && length(ref) == S
  sums <- .cross_sums(labs, cand, ref, K, threads)
  cross <- sums[, 1]
  own <- sums[, 2]
  crit <- own - 2 * cross + mean(cross)
  best <- cand[which.min(crit)]

  lab <- .label_draws(fit, best)[1, ]
  part <- stats::setNames(match(lab, unique(lab)), units)
  chain <- findInterval(best - 1, cumsum(vapply(labs, nrow, 1L))) + 1L
  row <- best - c(0L, cumsum(vapply(labs, nrow, 1L)))[chain]

  sim <- NULL
  if (is.null(similarity)) similarity <- n <= max_units
  if (isTRUE(similarity)) {
    sim <- .similarity(.label_draws(fit, units = seq_len(n)), seq_len(n), K)
  } else if (!isFALSE(similarity)) {
    idx <- if (is.character(similarity)) match(similarity, units) else similarity
    if (!is.numeric(idx) || anyNA(idx) || any(idx < 1 | idx > n | idx != round(idx))) {
      .fail("similarity", "must be TRUE, FALSE, NULL or names or indices of units")
    }
    idx <- as.integer(idx)
    sim <- .similarity(.label_draws(fit, units = idx), seq_along(idx), K)
  }

  k <- table(factor(unlist(lapply(fit$draws, function(d) d[, "n_clusters"])),
                    levels = seq_len(fit$settings$components)))
  structure(list(
    partition = part, sizes = table(part, dnn = NULL), similarity = sim,
    n_clusters = k / sum(k), criterion = crit[which.min(crit)] / n^2,
    criterion_exact = exact, draw = c(chain = as.integer(chain), row = as.integer(row))),
    class = "korvelin_clusters")
}

# For each candidate draw s: mean over the reference draws t of the sum of
# squared counts of the cross-table of labels s and t, i.e. sum_ij delta_ij
# pi_ij with pi estimated from the reference draws, and s's sum of squared
# cluster sizes (a candidates x 2 matrix); compiled, from the chains' label
# matrices in place. `cap` bounds the label combinations of the runs of
# draws counted together (0 by the number of units, 1 one draw at a time);
# the sums are the same whatever it is.
.cross_sums <- function(labels, cand, ref, K, threads = 1L, cap = 0L) {
  .Call("R_korvelinCrossSums", labels, as.integer(cand), as.integer(ref), as.integer(K),
        as.integer(threads), as.integer(cap), PACKAGE = "korvelin")
}

# Posterior similarity of the units `idx`: for chunks of draws, the indicator
# rows of each occupied (draw, component) pair, cross-multiplied.
.similarity <- function(L, idx, K) {
  S <- nrow(L)
  m <- length(idx)
  sim <- matrix(0, m, m)
  chunk <- max(1L, floor(2e6 / (m * K)))
  for (s0 in seq(1L, S, by = chunk)) {
    rows <- s0:min(S, s0 + chunk - 1L)
    sub <- L[rows, idx, drop = FALSE]
    H <- matrix(0, length(rows) * K, m)
    H[cbind((rep(seq_along(rows), m) - 1L) * K + as.vector(sub), rep(seq_len(m), each = length(rows)))] <- 1
    H <- H[rowSums(H) > 0, , drop = FALSE]
    sim <- sim + crossprod(H)
  }
  sim <- sim / S
  dimnames(sim) <- list(colnames(L)[idx], colnames(L)[idx])
  sim
}

#' @export
print.korvelin_clusters <- function(x, ...) {
  cat(sprintf("Point partition (least-squares clustering): %d clusters of %d units\n",
              length(x$sizes), length(x$partition)))
  cat("Cluster sizes:", paste(x$sizes, collapse = " "), "\n")
  p <- x$n_clusters[x$n_clusters > 0]
  cat("Posterior of the number of occupied components:\n")
  print(round(p, 3))
  if (!is.null(x$similarity)) {
    cat(sprintf("Posterior similarity: %d x %d matrix\n", nrow(x$similarity),
                ncol(x$similarity)))
  }
  invisible(x)
}
