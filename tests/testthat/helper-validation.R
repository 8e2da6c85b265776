# The validation table's functions live in the package, so that the vignette
# prints the same table.
validationTable <- korvelin:::.validation_table
validationFailures <- korvelin:::.validation_failures
lmerValidationTable <- korvelin:::.lmer_validation_table
lmerValidationFailures <- korvelin:::.lmer_validation_failures

# The fixed coefficients' sd that draws of the variances imply: per draw, the
# generalized least-squares mean and covariance of the coefficients given
# sigma2 and the effects' covariances (in lme4's relative Cholesky factor
# theta, on lmer's own Z), mixed over the draws. `variances` is a list of
# draws, each a list of sigma2 and one covariance matrix per lmer term.
impliedCoefSd <- function(ref, variances) {
  X <- lme4::getME(ref, "X")
  y <- lme4::getME(ref, "y")
  Zt <- lme4::getME(ref, "Zt")
  Lambdat <- lme4::getME(ref, "Lambdat")
  Lind <- lme4::getME(ref, "Lind")
  one <- function(v) {
    theta <- unlist(lapply(v$cov, function(D) {
      L <- t(chol(D / v$sigma2))
      L[lower.tri(L, diag = TRUE)]
    }))
    Lambdat@x <- theta[Lind]
    A <- t(as.matrix(Lambdat %*% Zt))
    V <- diag(nrow(A)) + tcrossprod(A)
    ViX <- solve(V, X)
    P <- crossprod(X, ViX)
    list(var = v$sigma2 * diag(solve(P)), mean = drop(solve(P, crossprod(ViX, y))))
  }
  parts <- lapply(variances, one)
  cv <- sapply(parts, `[[`, "var")
  cm <- sapply(parts, `[[`, "mean")
  if (is.null(dim(cv))) { cv <- matrix(cv, 1); cm <- matrix(cm, 1) }
  m <- if (ncol(cm) > 1) apply(cm, 1, stats::var) else 0
  stats::setNames(sqrt(rowMeans(cv) + m), colnames(X))
}

# The variances of lmer's terms as impliedCoefSd takes them: from lmer's
# estimates, or from korvelin draws matched to lmer's terms.
lmerVariances <- function(ref) {
  vc <- lme4::VarCorr(ref)
  list(list(sigma2 = stats::sigma(ref)^2, cov = lapply(vc, function(D) matrix(D, nrow(D)))))
}
drawVariances <- function(ref, dr, mixture, rows) {
  terms <- ref@cnms
  factors <- sub("\\.[0-9]+$", "", names(terms))
  factors[names(terms) %in% names(ref@flist)] <- names(terms)[names(terms) %in% names(ref@flist)]
  lapply(rows, function(k) {
    d <- dr[k, , drop = FALSE]
    cov <- Map(function(cols, f) {
      sdOf <- function(a) korvelin:::.korvelin_component(d, list(factor = f, var1 = a, kind = "sd"), mixture)
      D <- diag(vapply(cols, sdOf, 0)^2, length(cols))
      for (i in seq_along(cols)) for (j in seq_len(i - 1L)) {
        r <- korvelin:::.korvelin_component(d, list(factor = f, var1 = cols[j], var2 = cols[i], kind = "correlation"), mixture)
        D[i, j] <- D[j, i] <- r * sqrt(D[i, i] * D[j, j])
      }
      D
    }, terms, factors)
    list(sigma2 = d[, "sigma2"], cov = unname(cov))
  })
}
probitValidationTable <- korvelin:::.probit_validation_table
binaryValidationTable <- korvelin:::.binary_validation_table
