# Calls into the compiled toolkit for the tests.
toolkit <- function(what, x = NULL, y = NULL, z = NULL) {
  .Call("R_korvelinToolkit", what, x, y, z, PACKAGE = "korvelin")
}

# A random symmetric positive-definite matrix of size p.
randomSpd <- function(p) {
  A <- matrix(rnorm(p * p), p, p)
  crossprod(A) + diag(p) * 0.5
}
