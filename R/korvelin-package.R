#' korvelin: linear mixed models with Dirichlet-process mixtures of random effects
#'
#' The compiled sampler is reached through \code{.Call("R_DPMmodel", ...)}
#' and \code{.Call("R_DPMmodelComponents", ...)}; the routines are
#' registered with their number of arguments and found by name.
#'
#' @useDynLib korvelin, .registration = TRUE
#' @importFrom stats coef fitted predict residuals nobs
#' @importFrom graphics plot
#' @docType package
#' @name korvelin-package
#' @aliases korvelin-package
#' @keywords internal
NULL

#' @importFrom nlme fixef ranef VarCorr
#' @export
nlme::fixef

#' @export
nlme::ranef

#' @export
nlme::VarCorr
