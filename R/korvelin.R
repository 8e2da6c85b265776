# The model-fitting function: formulas in, a korvelin fit with every chain out.

#' Fit a linear mixed model with a Dirichlet-process mixture of unit effects
#'
#' Fits \eqn{y = X\beta + f(\cdot) + Z b_i + e} by a blocked Gibbs sampler:
#' fixed effects from \code{formula}, optional smooth terms from
#' \code{smooth}, and unit effects \eqn{b_i} (one vector per level of the
#' grouping factor in \code{random}) whose means follow a truncated
#' Dirichlet-process mixture of normal distributions with \code{components}
#' components. The sampler itself is compiled code (see
#' \code{\link{korvelin_call}}); this function builds its arguments, runs
#' the chains and returns the draws with names, on the data's scale.
#'
#' @section Population-level coefficients: A column that appears in both the
#'   fixed and the unit-effect design (the intercept, a common slope) is not
#'   identified unless the unit effects are centred, which the sampler does
#'   only when a smooth term is present. So, with \code{smooth}, such columns
#'   stay in the fixed design, the unit effects are centred over the units and
#'   \code{beta[...]} are draws of the fixed coefficients. Without
#'   \code{smooth}, such columns leave the fixed design: the unit effects
#'   carry them whole, and the population-level coefficient \code{beta[...]}
#'   is, per draw, the average of the units' effects in that column; the
#'   reported unit effects \code{b[...]} are then the deviations from that
#'   average. Either way \code{\link[=coef.korvelin]{coef}} returns one
#'   coefficient per column of the fixed model matrix. With \code{smooth},
#'   the unit effects are centred in every column of the random design, so a
#'   random column that is not also in \code{formula} has population mean
#'   zero (as a random slope without its fixed slope in \pkg{lme4}); add
#'   the column to \code{formula} to estimate its population-level
#'   coefficient.
#'
#' @section Smooth terms: Every term of \code{smooth} (\code{s()},
#'   \code{te()}, \code{ti()}, \code{t2()} of \pkg{mgcv}) is set up by
#'   \code{mgcv::smoothCon(..., absorb.cons = TRUE)}. All terms form one
#'   penalized block with a block-diagonal penalty and \emph{one} variance;
#'   the unpenalized directions of a term (a spline's linear trend) that the
#'   fixed design already spans are dropped, the remaining ones count in the
#'   penalty's rank deficiency.
#'
#' @section Base distribution: The mixture's base distribution (the normal
#'   prior of the component locations, with mean and variance of its own) is
#'   updated by default from the \code{components} component locations
#'   (\code{base = "components"}), its full conditional under the model.
#'   \code{base = "units"} reproduces the original sampler
#'   (\code{.Call("R_DPMmodel", ...)}, the same draws for the same seed), which
#'   draws it from sums over the units' means: every occupied location counted
#'   once per member unit, empty components left out. That is not the full
#'   conditional of the prior on the component locations, and a
#'   joint-distribution check shows that it does not leave the posterior
#'   invariant: the base distribution comes out too certain and the chain
#'   mixes slowly.
#'
#' @section Chains and random numbers: With \code{seed}, chain \eqn{c} runs on
#'   its own L'Ecuyer-CMRG stream, the \eqn{c}-th stream derived from
#'   \code{set.seed(seed, kind = "L'Ecuyer-CMRG")} by
#'   \code{parallel::nextRNGStream}; the user's random-number kind and state
#'   are restored afterwards. When \pkg{future.apply} is installed the chains
#'   run through \code{future.apply::future_lapply}, so
#'   \code{future::plan(future::multisession)} runs them on local cores; the
#'   draws are the same whatever the plan. One chain without \code{seed} uses
#'   the session's random-number state as it stands, so \code{set.seed()}
#'   before the call reproduces it; several chains without \code{seed} take
#'   their seed from the session's stream.
#'
#' @param formula two-sided formula of the response and the fixed effects,
#'   as for \code{lm} (factors, interactions, the intercept).
#' @param random one-sided formula \code{~ terms | group}: the unit effects'
#'   design and the grouping factor whose levels are the units.
#' @param data a data frame holding the variables.
#' @param smooth \code{NULL} or a one-sided formula of smooth terms, such as
#'   \code{~ s(x)}.
#' @param components number of mixture components (truncation level), at
#'   least 1; with 1 the unit effects are normal.
#' @param alpha the concentration parameter: a \code{\link{dp_alpha}} object,
#'   or a positive number for a fixed value.
#' @param priors a \code{\link{korvelin_priors}} object (or a list of its
#'   arguments).
#' @param iter total number of iterations per chain, burn-in included.
#' @param burnin number of leading iterations not kept.
#' @param thin keep every \code{thin}-th iteration after the burn-in.
#' @param chains number of independent chains.
#' @param seed \code{NULL} or a number seeding all chains.
#' @param base \code{"components"} or \code{"units"}; see "Base distribution".
#' @param progress \code{TRUE} prints the sampler's progress line ten times
#'   per chain, \code{FALSE} runs silently.
#' @param na.action what to do with rows with missing values, as for
#'   \code{lm}; \code{na.exclude} pads fitted values and residuals.
#' @param standardize scale the problem for the sampler (see
#'   \code{\link{korvelin_priors}}); results are on the data's scale either
#'   way.
#' @return An object of class \code{korvelin}: a list with the draws of every
#'   chain (\code{draws}, one matrix per chain with named columns:
#'   \code{sigma2}, \code{beta[...]}, \code{beta_mean[...]},
#'   \code{beta_var[...]}, \code{smooth[...]}, \code{smooth_var},
#'   \code{b[unit,column]}, \code{mu[unit,column]} (the location of the
#'   unit's component), \code{effect_var[...]}, \code{base_mean[...]},
#'   \code{base_var[...]}, \code{n_clusters}, \code{alpha},
#'   \code{label[unit]}), the model description and the settings. Use its
#'   methods: \code{print}, \code{summary}, \code{plot}, \code{coef},
#'   \code{fitted}, \code{residuals}, \code{predict}, \code{ranef},
#'   \code{\link{clusters}}, \code{as.mcmc.list}, \code{as_draws_array}.
#' @seealso \code{\link{clusters}}, \code{\link{korvelin_priors}},
#'   \code{\link{dp_alpha}}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age + Sex, random = ~ 1 | Subject,
#'                 data = Orthodont, components = 5, iter = 400, burnin = 200,
#'                 chains = 2, seed = 1, progress = FALSE)
#' fit
#' coef(fit)
#' head(ranef(fit))
#' @export
korvelin <- function(formula, random, data, smooth = NULL, components = 10,
                     alpha = dp_alpha(shape = 2, rate = 2),
                     priors = korvelin_priors(), iter = 2000,
                     burnin = floor(iter / 2), thin = 1, chains = 4,
                     seed = NULL, base = c("components", "units"),
                     progress = interactive(), na.action, standardize = TRUE) {
  cl <- match.call()
  if (missing(formula)) .fail("formula", "is missing")
  if (missing(random)) .fail("random", "is missing: give ~ terms | group")
  if (missing(data)) .fail("data", "is missing")
  base <- .match_choice(base, c("components", "units"), "base")
  .check_number(components, "components", whole = TRUE, min = 1)
  .check_number(iter, "iter", whole = TRUE, min = 1)
  .check_number(burnin, "burnin", whole = TRUE, min = 0)
  .check_number(thin, "thin", whole = TRUE, min = 1)
  .check_number(chains, "chains", whole = TRUE, min = 1)
  if (burnin >= iter) .fail("burnin", "must be smaller than 'iter'")
  nKeep <- (iter - burnin) %/% thin
  if (nKeep < 1) .fail("thin", "leaves no draw to keep after the burn-in")
  if (iter > .Machine$integer.max) .fail("iter", "is too large")
  if (!is.null(seed)) .check_number(seed, "seed")
  .check_flag(progress, "progress")
  .check_flag(standardize, "standardize")
  if (is.numeric(alpha) && length(alpha) == 1L) {
    alpha <- tryCatch(dp_alpha(value = alpha), error = function(e) {
      .fail("alpha", "must be positive or a dp_alpha() object")
    })
  }
  if (!inherits(alpha, "dp_alpha")) .fail("alpha", "must be a dp_alpha() object or a positive number")
  if (is.list(priors) && !inherits(priors, "korvelin_priors")) {
    bad <- setdiff(names(priors), names(formals(korvelin_priors)))
    if (is.null(names(priors)) || length(bad)) {
      .fail("priors", "has unknown entries: ", paste(bad, collapse = ", "))
    }
    priors <- do.call(korvelin_priors, priors)
  }
  if (!inherits(priors, "korvelin_priors")) .fail("priors", "must come from korvelin_priors()")
  priors <- do.call(korvelin_priors, unclass(priors))
  if (missing(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) .fail("na.action", "must be a function such as na.omit")

  model <- .build_model(formula, random, smooth, data, na.action, standardize)
  nIter <- burnin + thin * nKeep
  printEvery <- if (progress) max(1, ceiling(nIter / 10)) else .Machine$integer.max
  args <- .model_args(model, priors, alpha, components, burnin, nKeep, thin,
                      printEvery)
  raws <- .run_chains(args, base, as.integer(chains), seed, progress)
  draws <- lapply(raws, .dpm_draws, model = model)

  structure(list(
    call = cl, draws = draws, model = model, args = args, priors = priors,
    alpha = alpha, base = base, seed = seed,
    settings = list(iter = iter, burnin = burnin, thin = thin, nKeep = nKeep,
                    chains = as.integer(chains), components = as.integer(components))),
    class = "korvelin")
}

# Saves the caller's random-number kind and state; the function returned puts
# them back.
.save_rng <- function() {
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    RNGkind(kind[1], kind[2], kind[3])
    if (had) assign(".Random.seed", old, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# One L'Ecuyer-CMRG stream per chain, derived from `seed`; the caller's
# random-number kind and state are left as they were.
.chain_streams <- function(seed, chains) {
  restore <- .save_rng()
  on.exit(restore())
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- vector("list", chains)
  s[[1]] <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  for (c in seq_len(chains - 1L) + 1L) s[[c]] <- parallel::nextRNGStream(s[[c - 1L]])
  s
}

.run_chains <- function(args, base, chains, seed, progress) {
  if (is.null(seed) && chains == 1L) return(list(.dpm_run(args, base)))
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  streams <- .chain_streams(seed, chains)
  restore <- .save_rng()
  on.exit(restore())
  one <- function(chain) {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", streams[[chain]], envir = globalenv())
    if (progress && chains > 1L) cat(sprintf("Chain %d of %d\n", chain, chains))
    .dpm_run(args, base)
  }
  if (chains > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    # Our own streams go in as future.seed, and are set again inside the
    # chain, so the draws do not depend on how the plan assigns workers.
    future.apply::future_lapply(seq_len(chains), one, future.seed = streams)
  } else {
    lapply(seq_len(chains), one)
  }
}
