# Ordinary runs, every kind of error path and interrupts, for runs under ASan/UBSan or valgrind.
#
# Usage: Rscript tools/sanitize-cases.R [--quick]
# Prints one line per group and "sanitize-cases: OK"; stops on any outcome
# other than the expected one. --quick keeps every path but fewer runs, for
# valgrind, which is some fifty times slower.

suppressPackageStartupMessages(library(korvelin))
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

# Rscript passes the script as --file=, R -f (as under valgrind) as two words.
cl <- commandArgs(FALSE)
script <- c(sub("^--file=", "", grep("^--file=", cl, value = TRUE)), cl[which(cl == "-f") + 1L])[1]
source(file.path(dirname(script), "cases.R"))
model <- dpmModel
fit <- dpmFit
failsWith <- function(a, pattern, entry = "R_DPMmodel") {
  e <- tryCatch({ fit(a, entry); NULL }, error = function(e) e)
  if (is.null(e)) stop("expected an error matching '", pattern, "'", call. = FALSE)
  if (!grepl(pattern, conditionMessage(e)))
    stop("expected '", pattern, "', got '", conditionMessage(e), "'", call. = FALSE)
  invisible(TRUE)
}
report <- function(what, n) cat(sprintf("  %-44s %d\n", what, n))

# Ordinary runs: every combination of blocks, both entry points, all alpha modes.
combos <- expand.grid(q = 0:2, pF = 0:2, pP = c(0L, 3L), alphaMode = 1:3)
if (quick) combos <- combos[seq(1, nrow(combos), by = 6), ]
for (i in seq_len(nrow(combos))) {
  cb <- combos[i, ]
  for (entry in c("R_DPMmodel", "R_DPMmodelComponents")) {
    out <- fit(model(q = cb$q, pF = cb$pF, pP = cb$pP, alphaMode = cb$alphaMode,
                     sizes = c(3, 0, 2.7, 4)), entry)
    if (nrow(out) != 4L || anyNA(out)) stop("ordinary run ", i, " gave a bad result")
  }
}
report("ordinary runs", 2L * nrow(combos))
invisible(fit(model(nKeep = 0L, burnin = 0L)))
invisible(fit(model(sizes = c(0, 0), nKeep = 2L)))
report("runs without iterations or observations", 2L)

# Every argument of the wrong type: rejected before anything is converted.
for (k in seq_along(argNames)) {
  a <- model(pP = 3L)
  a[[k]] <- "x"
  e <- tryCatch({ fit(a); NULL }, error = function(e) conditionMessage(e))
  if (is.null(e) || !nzchar(e)) stop("argument ", k, " of the wrong type was accepted")
}
report("arguments of the wrong type", length(argNames))

# Shapes and relations, each rejected by the argument checks.
shapes <- list(
  list(list(response = matrix(1, 12, 1)), "vec2col"),
  list(list(fixedDesign = rnorm(12)), "fixedDesign"),
  list(list(effectDesign = matrix(1, 11, 1)), "effectDesign"),
  list(list(unitSizes = c(3, 4, 2, 4)), "unitSizes"),
  list(list(unitSizes = c(3, 4, 2, NaN)), "unitSizes"),
  list(list(fixedFit = numeric(3)), "fixedFit"),
  list(list(nComponents = 0L), "nComponents"),
  list(list(thin = 0L), "thin"),
  list(list(nKeep = 65536L, thin = 65536L), "nKeep"),
  list(list(alphaMode = 3L, alphaGrid = numeric(0), alphaGridProb = numeric(0)), "alphaGrid"),
  list(list(alphaMode = 3L, alphaGridProb = c(1, 1)), "alphaGridProb"),
  list(list(alphaMode = 3L, alphaGrid = c(-1, 1, 2)), "alphaGrid"),
  list(list(nPenalized = 2L), "penalizedDesign"))
for (s in shapes) failsWith(do.call(model, s[[1]]), s[[2]])
report("malformed shapes and relations", length(shapes))

# Failures inside the run, after the state and the result exist; some after
# draws of the same iteration.
midRun <- list(
  list(list(errorVar = -1), "posterior precision"),
  list(list(errorVar = NaN), "posterior precision"),
  list(list(sizes = c(0, 4), errorVar = -1, pF = 0L), "a unit's effects.*iteration 1$"),
  list(list(q = 0L, fixedVarShape = -1, nKeep = 50L), "fixed-effect coefficients.*iteration 2$"),
  list(list(q = 0L, pP = 3L, fixedVarShape = -1, nKeep = 50L), "fixed-effect coefficients.*iteration 2$"),
  list(list(effectVarShape = -10, nKeep = 50L), "a unit's effects.*iteration 2$"),
  list(list(errorShape = -10, nKeep = 50L), "at iteration 2"),
  list(list(pP = 3L, penaltyMatrix = -diag(3) * 1e6), "penalized coefficients"))
for (m in midRun) {
  for (entry in c("R_DPMmodel", "R_DPMmodelComponents"))
    failsWith(do.call(model, m[[1]]), m[[2]], entry)
}
a <- model(nKeep = 50L)
a[[match("response", argNames)]][1] <- NaN
failsWith(a, "at iteration 2")
a <- model(nKeep = 50L)
a[[match("response", argNames)]] <- a[[match("response", argNames)]] * 1e200
failsWith(a, "at iteration 2")
report("failures in the middle of a run", 2L * length(midRun) + 2L)

# Invalid hyperparameters are passed to R's generators: NaN draws, no error.
out <- fit(model(q = 0L, fixedVarShape = -1, nKeep = 1L, burnin = 0L))
if (!is.nan(out[1, 4])) stop("a negative shape did not give NaN")
report("invalid hyperparameters", 1L)

# R's random-number state cannot be read.
a <- model()
.Random.seed <- c(1L, 2L)
failsWith(a, "Random.seed|random-number state")
set.seed(1)
report("corrupt random-number state", 1L)

# Interrupts from outside, at different points of a long run; the session
# goes on and the next fit works.
long <- model(nKeep = 1L, burnin = 500000000L)
delays <- if (quick) c(1, 2) else c(0.2, 0.5, 1)
for (d in delays) {
  system(sprintf("(sleep %.2f; kill -INT %d) >/dev/null 2>&1 &", d, Sys.getpid()))
  r <- tryCatch({ fit(long); "finished" }, interrupt = function(e) "interrupted")
  if (r != "interrupted") stop("the long run was not interrupted")
  invisible(fit(model()))
}
report("interrupts", length(delays))

# A fit inside an interrupt handler that resumes the long fit, which a
# second interrupt then stops.
handled <- 0
system(sprintf("(sleep %.2f; kill -INT %d; sleep %.2f; kill -INT %d) >/dev/null 2>&1 &",
               delays[1], Sys.getpid(), delays[1], Sys.getpid()))
r <- tryCatch(
  withCallingHandlers({ fit(long); "finished" }, interrupt = function(c) {
    handled <<- handled + 1
    if (handled == 1) { invisible(fit(model())); invokeRestart("resume") }
  }),
  interrupt = function(e) "interrupted")
if (r != "interrupted" || handled != 2) stop("the nested fit broke the interrupted one")
report("a fit nested in an interrupt handler", 1L)

# The interface's runs through the newer steps: correlated effects with every
# mixture move (the diagonal basis of the collapsed labels and split-merge),
# half-t and inverse-gamma priors, a crossed and a nested further factor with
# their translations (one nested in another, on two threads), a column near the units' spans, the probit link's
# latent step (with a factor, an offset and threads, and rows of several
# trials), the logit link's Polya-Gamma step (with an offset and threads, a
# smooth term, and rows of several trials), the counts' steps with a smooth term and a further
# factor, and the labels with the effects integrated out under a full
# covariance.
set.seed(5)
nd <- expand.grid(unit = factor(1:12), item = factor(1:5), rep = 1:2)
nd$x <- rnorm(nrow(nd))
nd$sub <- factor(paste(nd$unit, nd$rep %% 2))
nd$y <- rnorm(12)[nd$unit] + nd$x * rnorm(12, 1, 0.3)[nd$unit] + rnorm(5)[nd$item] + rnorm(nrow(nd))
nd$x2 <- nd$x^2
nd$yb <- as.numeric(nd$y > 0)
nd$s <- rbinom(nrow(nd), 3, 0.4)
runs <- list(
  list(f = yb ~ x + (x | unit) + (1 | item) + offset(x2 / 4), sampler = "split-merge",
       family = binomial(link = "probit"), threads = 2L),
  list(f = cbind(s, 3 - s) ~ x + (1 | unit), sampler = "blocked", family = binomial(link = "probit")),
  list(f = yb ~ x + (x | unit) + offset(x2 / 4), sampler = "split-merge", family = binomial(),
       threads = 2L),
  list(f = cbind(s, 3 - s) ~ 1 + (1 | unit), sampler = "moves", family = binomial(),
       smooth = ~ s(x, k = 5)),
  list(f = y ~ x + (x | unit), sampler = "split-merge"),
  list(f = y ~ x + x2 + (x | unit) + (1 | item), sampler = "split-merge"),
  list(f = y ~ x + (x || unit) + (x | item), sampler = "moves"),
  list(f = y ~ x + (1 | unit/sub), sampler = "split-merge"),
  list(f = y ~ x + (1 | unit) + (1 | item/rep), sampler = "moves", threads = 2L),
  list(f = y ~ x + (x || unit) + (1 | item), sampler = "blocked",
       priors = korvelin_priors(effectPrior = "inverse-gamma")),
  list(f = s ~ x + (1 | unit) + (1 | item), sampler = "split-merge", family = poisson(),
       smooth = ~ s(x2, k = 5)))
if (quick) runs <- runs[c(1, 3, 6, 8)]
for (r in runs) {
  mix <- ~ unit
  args <- list(r$f, data = nd, mixture = mix, components = 4, iter = if (quick) 6 else 30,
               burnin = 2, chains = 1, seed = 2, progress = FALSE, sampler = r$sampler)
  if (!is.null(r$priors)) args$priors <- r$priors
  if (!is.null(r$family)) args$family <- r$family
  if (!is.null(r$threads)) args$threads <- r$threads
  if (!is.null(r$smooth)) args$smooth <- r$smooth
  f <- suppressWarnings(suppressMessages(do.call(korvelin, args)))
  if (anyNA(f$draws[[1]])) stop("the run of ", deparse(r$f), " gave missing draws")
  invisible(predict(f, interval = "credible"))
  invisible(log_lik(f))
  # The state handed back, restored and handed back again.
  g <- suppressWarnings(korvelin_continue(f, iter = 3))
  if (anyNA(g$draws[[1]])) stop("the continued run of ", deparse(r$f), " gave missing draws")
}
st <- f$state[[1]]$sampler
st$labels <- st$labels[-1]
e <- tryCatch(korvelin:::.dpm_run(replace(f$args, "nKeep", list(1L)), "components",
                                  c(f$options, list(startState = st, lastIteration = f$state[[1]]$sampler$iteration + 1L))),
              error = function(e) conditionMessage(e))
if (!grepl("has a 'labels' that is not", e)) stop("a state of another model was not refused: ", e)
a <- dpmModel(q = 2, pF = 1, pP = 0L)
opts <- list(effectPrior = "half-t", effectSdScales = c(1, 1), effectCovariance = TRUE,
             integratedLabels = TRUE, collapsedLabels = TRUE, splitMerge = TRUE)
out <- do.call(.Call, c(list("R_korvelinRun"), unname(a[argNames]), list(opts), list(PACKAGE = "korvelin")))
if (anyNA(out)) stop("the integrated labels under a full covariance gave missing draws")
# The fixed coefficients with the effects integrated out, under the normal
# (the binary runs above take them through the interface), on two threads.
out <- do.call(.Call, c(list("R_korvelinRun"), unname(a[argNames]),
                        list(c(opts, list(integratedFixed = TRUE, threads = 2L))),
                        list(PACKAGE = "korvelin")))
if (anyNA(out)) stop("the fixed coefficients with the effects integrated out gave missing draws")
# The default's moves on a schedule by iteration, the scales on their own,
# with the located splits and merges.
opts <- c(opts[setdiff(names(opts), "integratedLabels")],
          list(labelSwaps = TRUE, alphaGivenLabels = TRUE, scaleEffects = TRUE,
               translateComponents = TRUE, satelliteMoves = TRUE, movesEvery = 3L, scaleEvery = 2L))
out <- do.call(.Call, c(list("R_korvelinRun"), unname(a[argNames]), list(opts), list(PACKAGE = "korvelin")))
if (anyNA(out)) stop("the moves on a schedule gave missing draws")
# Each further factor drawn jointly with the mixture's level, on two
# threads.
fj <- suppressWarnings(korvelin(y ~ x + (1 | unit) + (x | item/rep), data = nd, mixture = ~ unit,
                                components = 4, iter = if (quick) 6 else 30, burnin = 2,
                                chains = 1, seed = 2, progress = FALSE, threads = 2L))
out <- korvelin:::.dpm_run(fj$args, "components", c(fj$options, list(collapsedFactors = TRUE)))
if (anyNA(out)) stop("the factors drawn with the mixture's level gave missing draws")
report("the interface's newer steps", 2L * length(runs) + 4L)
# Polya-Gamma draws on every path (both proposals, sums, the gamma series,
# its cap on the terms) and the hook's refusals.
pgDraws <- .Call("R_korvelinTestPolyaGamma", if (quick) 40L else 400L,
                 c(1, 3, 0.4, 60, 2.5), c(0, 1, -5, 80, 5000, 2e4), PACKAGE = "korvelin")
if (!all(is.finite(pgDraws) & pgDraws > 0)) stop("a Polya-Gamma draw is not positive and finite")
for (bad in list(list(-1L, 1, 0), list(2L, NaN, 0), list(2L, 1, Inf), list(2L, double(0), 1))) {
  e <- tryCatch(.Call("R_korvelinTestPolyaGamma", bad[[1]], bad[[2]], bad[[3]], PACKAGE = "korvelin"),
                error = function(e) e)
  if (!inherits(e, "error")) stop("the Polya-Gamma hook took bad arguments")
}
report("Polya-Gamma draws and refusals", 5L)
cat("sanitize-cases: OK\n")
