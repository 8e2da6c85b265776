# The marginal log-likelihood as the package formed it in R, draws x rows at a
# time: the reference for the compiled routine. Kept literal, as it was.

# Draws x units: the fit's own designs and draws, through the old loop.
refMarginalLoglik <- function(object) {
  nd <- korvelin:::.prediction_design(object, NULL, "unit")
  refMarginalLoop(object, nd, korvelin:::.predictor_draws(object))
}

# Per draw and unit, log sum_k w_k N(y_i; m_i + Z_i delta_k, Z_i D Z_i' +
# sigma2 I) by the Woodbury identity, with M = sigma2 D^-1 + Z_i'Z_i:
# r'V^-1 r = (r'r - r'Z_i M^-1 Z_i'r) / sigma2 and
# log det V = (n_i - q) log sigma2 + log det M + log det D, for the whole
# within-component covariance D of every draw.
refMarginalLoop <- function(object, nd, pd) {
  m <- object$model
  mix <- korvelin:::.mixture_draws(object, pd$d)
  S <- nrow(pd$d)
  q <- ncol(nd$Z)
  K <- ncol(mix$w)
  s2 <- pd$sigma2
  delta <- lapply(mix$loc, function(L) L - rowSums(mix$w * L))
  logw <- log(mix$w)
  Dinv <- refBatchedInverse(mix$Dfull)
  out <- matrix(0, S, length(m$units), dimnames = list(NULL, m$units))
  for (rows in korvelin:::.row_chunks(nd$gval, S)) {
    e <- korvelin:::.linear_predictor(object, pd, nd$X[rows, , drop = FALSE], nd$Z[rows, , drop = FALSE],
                           if (is.null(nd$B)) NULL else nd$B[rows, , drop = FALSE],
                           nd$offset[rows], NULL) + korvelin:::.factor_eta(object, pd$d, nd$factors, rows)
    e <- rep(m$y[rows], each = S) - e
    for (i in unique(nd$units[rows])) {
      at <- which(nd$units[rows] == i)
      Zi <- nd$Z[rows[at], , drop = FALSE]
      ZtZ <- crossprod(Zi)
      ei <- e[, at, drop = FALSE]
      ee <- rowSums(ei^2)
      Ze <- ei %*% Zi
      Mi <- array(0, c(S, q, q))
      for (r in seq_len(q)) for (t in seq_len(q)) Mi[, r, t] <- ZtZ[r, t] + s2 * Dinv$inv[, r, t]
      inv <- refBatchedInverse(Mi)
      logdet <- (length(at) - q) * log(s2) + inv$logdet + Dinv$logdet
      terms <- matrix(0, S, K)
      for (k in seq_len(K)) {
        dk <- vapply(delta, function(dl) dl[, k], numeric(S))
        dim(dk) <- c(S, q)
        Zr <- Ze - dk %*% ZtZ
        rr <- ee - 2 * rowSums(dk * Ze) + rowSums((dk %*% ZtZ) * dk)
        quad <- rr
        for (r in seq_len(q)) for (t in seq_len(q)) quad <- quad - Zr[, r] * inv$inv[, r, t] * Zr[, t]
        terms[, k] <- logw[, k] - 0.5 * quad / s2
      }
      top <- apply(terms, 1, max)
      out[, i] <- top + log(rowSums(exp(terms - top))) -
        0.5 * (length(at) * log(2 * pi) + logdet)
    }
  }
  out
}

# Inverses and log-determinants of S symmetric positive definite q x q
# matrices held as an S x q x q array; closed forms for q of 1 and 2.
refBatchedInverse <- function(M) {
  S <- dim(M)[1]
  q <- dim(M)[2]
  if (q == 1L) return(list(inv = 1 / M, logdet = log(M[, 1, 1])))
  if (q == 2L) {
    det <- M[, 1, 1] * M[, 2, 2] - M[, 1, 2] * M[, 2, 1]
    inv <- array(0, c(S, 2, 2))
    inv[, 1, 1] <- M[, 2, 2] / det
    inv[, 2, 2] <- M[, 1, 1] / det
    inv[, 1, 2] <- -M[, 1, 2] / det
    inv[, 2, 1] <- -M[, 2, 1] / det
    return(list(inv = inv, logdet = log(det)))
  }
  inv <- array(0, c(S, q, q))
  logdet <- numeric(S)
  for (s in seq_len(S)) {
    R <- chol(M[s, , ])
    inv[s, , ] <- chol2inv(R)
    logdet[s] <- 2 * sum(log(diag(R)))
  }
  list(inv = inv, logdet = logdet)
}


# The binary and count families' marginal log-likelihood of draws `idx`, one
# effect per unit, by stats::integrate per draw, unit and component around
# the integrand's mode: the reference for the compiled quadrature.
refQuadratureLoglik <- function(object, idx) {
  m <- object$model
  nd <- korvelin:::.prediction_design(object, NULL, "unit")
  pd <- korvelin:::.predictor_draws(object, idx)
  mix <- korvelin:::.mixture_draws(object, pd$d)
  rows <- seq_along(m$y)
  eta0 <- korvelin:::.linear_predictor(object, pd, nd$X, nd$Z, nd$B, nd$offset, NULL) +
    korvelin:::.factor_eta(object, pd$d, nd$factors, rows)
  tr <- korvelin:::.row_trials(object)
  size <- korvelin:::.size_draws(m, pd$d)
  out <- matrix(NA_real_, length(idx), length(m$units))
  for (s in seq_along(idx)) {
    ops <- korvelin:::.family_ops(m, size[s])
    w <- mix$w[s, ]
    loc <- mix$loc[[1]][s, ]
    delta <- loc - sum(w * loc)
    sdD <- sqrt(mix$Dfull[s, 1, 1])
    for (i in seq_along(m$units)) {
      at <- which(nd$units == i)
      z <- nd$Z[at, 1]
      terms <- vapply(seq_along(w), function(k) {
        f <- function(b) vapply(b, function(bb) sum(ops$loglik(m$y[at], eta0[s, at] + z * bb, tr[at])), 0) +
          stats::dnorm(b, delta[k], sdD, log = TRUE)
        mode <- stats::optimize(f, delta[k] + c(-12, 12) * sdD, maximum = TRUE, tol = 1e-10)$maximum
        top <- f(mode)
        h <- 1e-3 * sdD
        sc <- sqrt(h^2 / max(1e-12, -(f(mode + h) - 2 * top + f(mode - h))))
        v <- stats::integrate(function(b) exp(f(b) - top), mode - 40 * sc, mode + 40 * sc,
                              subdivisions = 500L, rel.tol = 1e-12, abs.tol = 0)$value
        log(w[k]) + top + log(v)
      }, 0)
      top <- max(terms)
      out[s, i] <- top + log(sum(exp(terms - top)))
    }
  }
  out
}

# The same for two effects per unit, draw s of `idx` and units `units`: per
# component the trapezoidal rule on a fine grid around the integrand's mode,
# in the coordinates that make its curvature there the identity (the rule
# converges geometrically for so smooth and fast-decaying a function).
refQuadratureLoglik2 <- function(object, idx, units) {
  m <- object$model
  nd <- korvelin:::.prediction_design(object, NULL, "unit")
  pd <- korvelin:::.predictor_draws(object, idx)
  mix <- korvelin:::.mixture_draws(object, pd$d)
  eta0 <- korvelin:::.linear_predictor(object, pd, nd$X, nd$Z, nd$B, nd$offset, NULL) +
    korvelin:::.factor_eta(object, pd$d, nd$factors, seq_along(m$y))
  tr <- korvelin:::.row_trials(object)
  size <- korvelin:::.size_draws(m, pd$d)
  u <- seq(-9, 9, by = 0.04)
  grid <- as.matrix(expand.grid(u, u))
  out <- matrix(NA_real_, length(idx), length(units))
  for (s in seq_along(idx)) {
    ops <- korvelin:::.family_ops(m, size[s])
    w <- mix$w[s, ]
    loc <- sapply(mix$loc, function(L) L[s, ])
    delta <- sweep(loc, 2, colSums(w * loc))
    D <- mix$Dfull[s, , ]
    Dinv <- solve(D)
    for (ii in seq_along(units)) {
      at <- which(nd$units == units[ii])
      Z <- nd$Z[at, , drop = FALSE]
      terms <- vapply(seq_along(w), function(k) {
        f <- function(B) {  # B: points x 2
          E <- sweep(B %*% t(Z), 2, eta0[s, at], "+")
          ll <- rowSums(matrix(ops$loglik(rep(m$y[at], each = nrow(B)), c(E), rep(tr[at], each = nrow(B))), nrow(B)))
          C <- sweep(B, 2, delta[k, ])
          ll - 0.5 * rowSums((C %*% Dinv) * C) - log(2 * pi) - 0.5 * log(det(D))
        }
        o <- stats::optim(delta[k, ], function(b) -f(rbind(b)), method = "BFGS",
                          control = list(reltol = 1e-14))
        H <- stats::optimHess(o$par, function(b) -f(rbind(b)))
        A <- solve(chol(H))  # b = mode + A v has unit curvature
        vals <- f(sweep(grid %*% t(A), 2, o$par, "+"))
        top <- max(vals)
        log(w[k]) + top + log(sum(exp(vals - top)) * 0.04^2 * abs(det(A)))
      }, 0)
      top <- max(terms)
      out[s, ii] <- top + log(sum(exp(terms - top)))
    }
  }
  out
}
