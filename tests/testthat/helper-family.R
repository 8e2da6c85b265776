# Checks shared by the families' method tests.

# The response-scale methods of a fit whose link has inverse `inv`: the
# expected values are inv of the linear predictor draw by draw, and
# fitted(), predict() and its credible limits summarise them. Gives the
# draws and the limits for the family's own checks.
expectResponseScale <- function(fit, inv, nDraws, nRows) {
  mu <- posterior_epred(fit)
  eta <- posterior_linpred(fit)
  expect_equal(dim(mu), c(nDraws, nRows))
  expect_equal(mu, inv(eta))
  expect_equal(posterior_linpred(fit, transform = TRUE), mu)
  expect_equal(unname(fitted(fit)), unname(colMeans(mu)))
  expect_equal(unname(predict(fit)), unname(colMeans(mu)))
  expect_equal(unname(predict(fit, type = "link")), unname(colMeans(eta)))
  ci <- predict(fit, interval = "credible")
  expect_equal(unname(ci[, 2]), unname(apply(mu, 2, quantile, 0.025)))
  list(mu = mu, eta = eta, ci = ci)
}
