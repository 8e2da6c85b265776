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
#' @section Population-level coefficients: Each draw defines the
#'   random-effects distribution \eqn{G = \sum_k w_k N(\mu_k, D)} of the
#'   units' coefficients (\code{w[k]} and \code{loc[k,column]} are recorded
#'   with every draw, \code{effect_var[...]} is \eqn{D}). The
#'   population-level coefficient of a column of the unit-effect design is the
#'   mean of \eqn{G}, \eqn{\sum_k w_k \mu_k}: the mean of the distribution
#'   that new units come from, not the average of the units that happen to be
#'   in the data, so its uncertainty includes the spread between units, as
#'   the standard errors of \code{lme} and \code{lmer} do. Without
#'   \code{smooth}, a column in both designs leaves the fixed design (the unit
#'   effects carry it whole) and \code{beta[...]} is the mean of \eqn{G};
#'   with \code{smooth} the unit effects are centred, such columns stay in
#'   the fixed design and \code{beta[...]} is the fixed coefficient plus the
#'   mean of \eqn{G}. A random column that is not in \code{formula} gets a
#'   \code{beta[...]} of its own, the mean of \eqn{G} in that column. The
#'   unit effects \code{b[...]} are reported as deviations from these
#'   coefficients. Aliased columns of the fixed design are dropped with a
#'   message and reported as \code{NA} by \code{coef()}; an \code{offset()}
#'   term is subtracted from the response and added back in \code{fitted()}
#'   and \code{predict()}.
#'
#' @section Convergence: After the fit, a warning names every
#'   label-invariant quantity (coefficients, variances, \code{alpha},
#'   \code{n_clusters}) whose R-hat exceeds 1.05 or whose bulk effective
#'   sample size is below 100. \code{options(korvelin.check_convergence =
#'   FALSE)} turns the check off.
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
#' @param standardize divide the response and the designs' columns by
#'   scales of their own for the sampler. This changes how the sampler sees
#'   the problem, never the model: the priors are set relative to the data's
#'   scales either way (see \code{\link{korvelin_priors}}), the unit effects'
#'   columns are scaled but never centred (a diagonal covariance of centred
#'   columns would be another model), and the draws are mapped back exactly.
#' @param subset an optional expression or vector selecting the rows of
#'   \code{data} to use, as for \code{lm}.
#' @param weights not supported: the model has one error variance for all
#'   observations; giving it is an error.
#' @param threads number of threads of the compiled sampler (1 to 1024).
#'   Only the work between random draws runs in parallel (design products,
#'   the units' systems, the allocation's distances), with every sum in its
#'   serial order: the draws are the same for every number of threads.
#'   Chains run in parallel through \pkg{future.apply} instead (see "Chains
#'   and random numbers").
#' @return An object of class \code{korvelin}: a list with the draws of every
#'   chain (\code{draws}, one matrix per chain with named columns:
#'   \code{sigma2}, \code{beta[...]} (population-level coefficients),
#'   \code{beta_mean[...]},
#'   \code{beta_var[...]}, \code{smooth[...]}, \code{smooth_var},
#'   \code{b[unit,column]}, \code{mu[unit,column]} (the location of the
#'   unit's component), \code{effect_var[...]}, \code{base_mean[...]},
#'   \code{base_var[...]}, \code{n_clusters}, \code{alpha},
#'   \code{label[unit]}, \code{w[k]}, \code{loc[k,column]}), the model
#'   description and the settings. Use its
#'   methods: \code{print}, \code{summary}, \code{plot}, \code{coef},
#'   \code{fitted}, \code{residuals}, \code{predict}, \code{ranef},
#'   \code{\link{clusters}}, \code{\link[=density.korvelin]{density}},
#'   \code{\link[=VarCorr.korvelin]{VarCorr}}, \code{as.mcmc.list},
#'   \code{as_draws_array}.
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
                     progress = interactive(), na.action, standardize = TRUE,
                     subset, weights, threads = 1) {
  cl <- match.call()
  if (!missing(weights)) {
    .fail("weights", "are not supported: the model has one error variance for every observation")
  }
  if (missing(formula)) .fail("formula", "is missing")
  if (missing(random)) .fail("random", "is missing: give ~ terms | group")
  if (missing(data)) .fail("data", "is missing")
  base <- .match_choice(base, c("components", "units"), "base")
  .check_number(components, "components", whole = TRUE, min = 1)
  .check_number(iter, "iter", whole = TRUE, min = 1)
  .check_number(burnin, "burnin", whole = TRUE, min = 0)
  .check_number(thin, "thin", whole = TRUE, min = 1)
  .check_number(chains, "chains", whole = TRUE, min = 1)
  .check_number(threads, "threads", whole = TRUE, min = 1)
  if (threads > 1024) .fail("threads", "must be at most 1024 (got ", format(threads), ")")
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

  sub <- if (missing(subset)) NULL else eval(substitute(subset), data, parent.frame())
  model <- .build_model(formula, random, smooth, data, na.action, standardize, sub)
  nIter <- burnin + thin * nKeep
  printEvery <- if (progress) max(1, ceiling(nIter / 10)) else .Machine$integer.max
  args <- .model_args(model, priors, alpha, components, burnin, nKeep, thin,
                      printEvery)
  options <- attr(args, "options")
  attr(args, "options") <- NULL
  runOptions <- c(options, list(threads = as.integer(threads)))
  raws <- .run_chains(args, base, as.integer(chains), seed, progress, runOptions)
  draws <- lapply(raws, .dpm_draws, model = model, K = as.integer(components))

  fit <- structure(list(
    call = cl, draws = draws, model = model, args = args, options = options, priors = priors,
    alpha = alpha, base = base, seed = seed,
    settings = list(iter = iter, burnin = burnin, thin = thin, nKeep = nKeep,
                    chains = as.integer(chains), components = as.integer(components))),
    class = "korvelin")
  .warn_convergence(fit)
  fit
}

# After a fit, as rstan does: a warning that names every label-invariant
# quantity whose R-hat exceeds 1.05 or whose bulk ESS is below 100. Quantities
# that do not move (a fixed alpha, one component) have no diagnostics.
.warn_convergence <- function(fit) {
  if (!isTRUE(getOption("korvelin.check_convergence", TRUE))) return(invisible(NULL))
  vars <- .population_vars(fit)
  arr <- as_draws_array.korvelin(fit, pars = vars)
  bad <- character(0)
  for (v in vars) {
    x <- posterior::extract_variable_matrix(arr, v)
    if (!all(is.finite(x)) || stats::var(as.vector(x)) == 0) next
    rh <- if (ncol(x) > 1) suppressWarnings(posterior::rhat(x)) else NA_real_
    es <- suppressWarnings(posterior::ess_bulk(x))
    why <- c(if (is.finite(rh) && rh > 1.05) sprintf("R-hat %.2f", rh),
             if (is.finite(es) && es < 100) sprintf("bulk ESS %.0f", es))
    if (length(why)) bad <- c(bad, sprintf("%s (%s)", v, paste(why, collapse = ", ")))
  }
  if (length(bad)) {
    warning(structure(class = c("korvelin_convergence", "warning", "condition"), list(
      message = paste0("The chains have not converged or mix slowly for: ",
                       paste(bad, collapse = "; "),
                       ". Run longer chains (a larger 'iter'), and check summary() and plot()."),
      call = NULL)))
  }
  invisible(bad)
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

.run_chains <- function(args, base, chains, seed, progress, options = NULL) {
  if (is.null(seed) && chains == 1L) return(list(.dpm_run(args, base, options)))
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  streams <- .chain_streams(seed, chains)
  restore <- .save_rng()
  on.exit(restore())
  one <- function(chain) {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", streams[[chain]], envir = globalenv())
    if (progress && chains > 1L) cat(sprintf("Chain %d of %d\n", chain, chains))
    .dpm_run(args, base, options)
  }
  if (chains > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    # Our own streams go in as future.seed, and are set again inside the
    # chain, so the draws do not depend on how the plan assigns workers.
    future.apply::future_lapply(seq_len(chains), one, future.seed = streams)
  } else {
    lapply(seq_len(chains), one)
  }
}
