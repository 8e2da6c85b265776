# Low-level access to the compiled sampler: the 42 positional arguments by name.

# Names of the sampler's arguments, in the order the compiled entry points take them.
.dpm_arg_names <- c(
  "nUnits", "nObs", "nComponents", "nFixed", "effectDim", "unitSizes",
  "response", "fixedFit", "centringFit", "penalizedFit", "effectFit",
  "fixedDesign", "penalizedDesign", "effectDesign", "nPenalized",
  "penaltyMatrix", "burnin", "nKeep", "thin", "printEvery", "errorShape",
  "errorRate", "fixedVarShape", "fixedVarRate", "fixedMeanPriorMean",
  "fixedMeanPriorVar", "penaltyRankDeficiency", "penalizedVarShape",
  "penalizedVarRate", "effectVarShape", "effectVarRate", "baseVarShape",
  "baseVarRate", "baseMeanPriorMean", "baseMeanPriorVar", "alpha",
  "alphaMode", "alphaShape", "alphaRate", "alphaGrid", "alphaGridProb",
  "errorVar")

.dpm_int_args <- c("nUnits", "nObs", "nComponents", "nFixed", "effectDim",
                   "nPenalized", "burnin", "nKeep", "thin", "printEvery",
                   "penaltyRankDeficiency", "alphaMode")

.dpm_matrix_args <- c("fixedDesign", "penalizedDesign", "effectDesign",
                      "penaltyMatrix")

#' Call the compiled sampler with its arguments by name
#'
#' \code{korvelin_call} is the escape hatch for users who assemble the
#' sampler's arguments themselves. It takes the 42 arguments by name,
#' coerces their storage modes (integer scalars to integer, everything
#' else to double, keeping the \code{dim} of the matrix arguments), and
#' calls the compiled entry point. The compiled code checks shapes and
#' sizes and stops with an error naming the offending argument; it does
#' not check hyperparameters: a non-positive shape, rate or prior variance
#' is passed to R's random-number generators unchanged, whose results are
#' then stored (usually \code{NaN}). Use \code{\link{korvelin}} for checked
#' priors.
#'
#' @param nUnits,nObs,nComponents,nFixed,effectDim,nPenalized integer sizes.
#' @param unitSizes number of observations of each unit (rows grouped by unit).
#' @param response the response vector.
#' @param fixedFit,centringFit,penalizedFit,effectFit initial fits (offsets
#'   for switched-off blocks).
#' @param fixedDesign,penalizedDesign,effectDesign design matrices.
#' @param penaltyMatrix penalty matrix of the penalized coefficients.
#' @param burnin,nKeep,thin,printEvery run schedule.
#' @param errorShape,errorRate,fixedVarShape,fixedVarRate,fixedMeanPriorMean,fixedMeanPriorVar,penaltyRankDeficiency,penalizedVarShape,penalizedVarRate,effectVarShape,effectVarRate,baseVarShape,baseVarRate,baseMeanPriorMean,baseMeanPriorVar
#'   prior hyperparameters.
#' @param alpha initial concentration; \code{alphaMode} 1 keeps it fixed,
#'   2 draws it from a gamma prior (\code{alphaShape}, \code{alphaRate}),
#'   3 from a discrete prior on \code{alphaGrid} with weights
#'   \code{alphaGridProb}.
#' @param alphaMode,alphaShape,alphaRate,alphaGrid,alphaGridProb see \code{alpha}.
#' @param errorVar initial error variance.
#' @param base \code{"components"} (default) draws the base distribution of
#'   the mixture from the component locations; \code{"units"} from the
#'   units' means, as \code{.Call("R_DPMmodel", ...)} does.
#' @return The matrix of kept draws, one row per draw, without column names.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
#'                 components = 3, iter = 100, chains = 1, seed = 15,
#'                 progress = FALSE)
#' # The sampler's own arguments of that fit, on the sampler's scale.
#' raw <- do.call(korvelin_call, fit$args)
#' dim(raw)
#' @export
korvelin_call <- function(nUnits, nObs, nComponents, nFixed, effectDim,
                          unitSizes, response, fixedFit, centringFit,
                          penalizedFit, effectFit, fixedDesign,
                          penalizedDesign, effectDesign, nPenalized,
                          penaltyMatrix, burnin, nKeep, thin, printEvery,
                          errorShape, errorRate, fixedVarShape, fixedVarRate,
                          fixedMeanPriorMean, fixedMeanPriorVar,
                          penaltyRankDeficiency, penalizedVarShape,
                          penalizedVarRate, effectVarShape, effectVarRate,
                          baseVarShape, baseVarRate, baseMeanPriorMean,
                          baseMeanPriorVar, alpha, alphaMode, alphaShape,
                          alphaRate, alphaGrid, alphaGridProb, errorVar,
                          base = c("components", "units")) {
  base <- match.arg(base)
  args <- mget(.dpm_arg_names, environment())
  .dpm_run(args, base)
}

# Coerce a named list of the 42 arguments and call the chosen entry point;
# with run options (a named list) the interface's own entry point.
.dpm_run <- function(args, base = "components", options = NULL) {
  args <- args[.dpm_arg_names]
  for (nm in names(args)) {
    x <- args[[nm]]
    if (nm %in% .dpm_int_args) {
      # Coercion would turn these into NA, and the message into a wrong one.
      if (is.double(x) && any(is.finite(x) & abs(x) > .Machine$integer.max)) {
        .fail(nm, "must be at most ", .Machine$integer.max, " in absolute value (got ",
              format(x[is.finite(x) & abs(x) > .Machine$integer.max][1]), ")")
      }
      if (is.numeric(x) || is.logical(x)) storage.mode(x) <- "integer"
    } else if (is.numeric(x) || is.logical(x)) {
      d <- dim(x)
      storage.mode(x) <- "double"
      if (!(nm %in% .dpm_matrix_args) && is.null(d)) dim(x) <- NULL
    }
    args[[nm]] <- x
  }
  if (!is.null(options)) {
    options$base <- base
    # The compiled sampler then computes the normals' quantiles in parallel.
    options$normalInversion <- identical(RNGkind()[2L], "Inversion")
    return(do.call(.Call, c(list("R_korvelinRun"), unname(args), list(options),
                            list(PACKAGE = "korvelin"))))
  }
  entry <- if (identical(base, "units")) "R_DPMmodel" else "R_DPMmodelComponents"
  do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "korvelin")))
}
