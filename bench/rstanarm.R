# ESS per second of the logit on mlmRev's Contraception: rstanarm's stan_glmer against korvelin, in one run.
#
# R_LIBS=$PWD/lib Rscript bench/rstanarm.R [--chains C] [--iter I] [--seed S] [--cores N] [--no-stan] [--mixing] [--compare-fixed]
# use ~ age + I(age^2) + urban + livch + (1 | district), family = binomial.
# stan_glmer with its defaults (iter 2000, half warm-up, its priors) and
# `cores` as given (default 1: the chains run one after the other, as
# getOption("mc.cores", 1) makes them); korvelin with its defaults
# (components 10) and with components = 1, chains one after the other on one
# thread. Time is the wall time of the whole fit call, warm-up and set-up
# included (rstanarm's models are compiled at its install; korvelin's is the
# median of three calls, the same draws each time); ESS is posterior's bulk
# and tail ESS of the kept draws. The district sd is korvelin's
# sd[(Intercept)] (for the mixture the sd of the whole random-effects
# distribution, sum_k w_k N(mu_k, D), per draw) and stan_glmer's
# sqrt(Sigma[district:(Intercept),(Intercept)]).
# --mixing adds korvelin's samplers and base distributions (and the
# inverse-gamma effect prior) at 10 components and one: ESS per 1,000 kept
# draws and per second of the intercept, the district sd and the effect
# variance D, each the mean of --reps seeds (default 3).
suppressPackageStartupMessages(library(korvelin))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else as.numeric(args[i + 1])
}
chains <- opt("--chains", 4)
iter <- opt("--iter", 2000)
seed <- opt("--seed", 1)
cores <- opt("--cores", 1)
data(Contraception, package = "mlmRev")
f <- use ~ age + I(age^2) + urban + livch + (1 | district)
fixed <- c("(Intercept)", "age", "I(age^2)", "urbanY", "livch1", "livch2", "livch3+")

ess <- function(arr) {
  data.frame(quantity = posterior::variables(arr),
             bulk = apply(unclass(arr), 3, posterior::ess_bulk),
             tail = apply(unclass(arr), 3, posterior::ess_tail),
             row.names = NULL, check.names = FALSE)
}
# The median wall time of `times` evaluations (korvelin's fits with one seed
# are the same draws each time; the machine's load varies).
timed <- function(expr, times = 1) {
  e <- substitute(expr)
  env <- parent.frame()
  v <- NULL
  t <- vapply(seq_len(times), function(i) {
    system.time(v <<- eval(e, env))[["elapsed"]]
  }, 0)
  list(value = v, seconds = stats::median(t))
}

# A first small fit, so that loading the packages korvelin's summaries use
# is not timed.
invisible(suppressWarnings(korvelin(f, data = Contraception, family = binomial, chains = 1,
                                    iter = 20, progress = FALSE)))
fits <- list()
# --compare-fixed adds korvelin's fits with the fixed coefficients drawn
# given the unit effects (options(korvelin.integrated_fixed = FALSE)), the
# blocked step the integrated one replaces.
integrated <- if ("--compare-fixed" %in% args) c(TRUE, FALSE) else TRUE
for (K in c(10, 1)) for (on in integrated) {
  old <- options(korvelin.integrated_fixed = on)
  r <- timed(korvelin(f, data = Contraception, family = binomial, components = K,
                      chains = chains, iter = iter, seed = seed, progress = FALSE), times = 3)
  options(old)
  arr <- posterior::as_draws_array(r$value, pars = c(paste0("beta[", fixed, "]"), "sd[(Intercept)]"))
  e <- ess(arr)
  e$quantity <- c(fixed, "district sd")
  fits[[sprintf("korvelin K=%d%s", K, if (on) "" else " given b")]] <-
    list(ess = e, seconds = r$seconds, iterations = chains * iter)
}
if (!("--no-stan" %in% args)) {
  suppressPackageStartupMessages(library(rstanarm))
  r <- timed(stan_glmer(f, data = Contraception, family = binomial, chains = chains,
                        iter = iter, seed = seed, cores = cores, refresh = 0))
  a <- as.array(r$value)
  sigma <- "Sigma[district:(Intercept),(Intercept)]"
  a <- a[, , c(fixed, sigma), drop = FALSE]
  a[, , sigma] <- sqrt(a[, , sigma])
  e <- ess(posterior::as_draws_array(a))
  e$quantity <- c(fixed, "district sd")
  fits[["rstanarm"]] <- list(ess = e, seconds = r$seconds, iterations = chains * iter)
}

cat(sprintf("Contraception, %d chains x %d iterations (half warm-up), seed %g; stan_glmer cores %g\n\n",
            chains, iter, seed, cores))
cat("| fit | wall s | ms/iteration (all chains) |\n|---|---:|---:|\n")
for (nm in names(fits)) {
  cat(sprintf("| %s | %.2f | %.3f |\n", nm, fits[[nm]]$seconds,
              1000 * fits[[nm]]$seconds / fits[[nm]]$iterations))
}
cat("\nESS per second (bulk / tail), and ESS per 1,000 kept draws (bulk / tail)\n\n")
cols <- names(fits)
cat("| quantity |", paste(sprintf("%s ESS/s", cols), collapse = " | "), "|",
    paste(sprintf("%s ESS/1000", cols), collapse = " | "),
    if ("rstanarm" %in% cols) "| korvelin K=10 / rstanarm | korvelin K=1 / rstanarm |", "\n")
cat("|---|", paste(rep("---:", 2 * length(cols) + 2 * ("rstanarm" %in% cols)), collapse = "|"), "|\n")
kept <- chains * (iter - floor(iter / 2))
for (i in seq_len(length(fixed) + 1)) {
  rate <- lapply(fits, function(x) c(x$ess$bulk[i], x$ess$tail[i]) / x$seconds)
  per <- lapply(fits, function(x) 1000 * c(x$ess$bulk[i], x$ess$tail[i]) / kept)
  pair <- function(v, fmt) sprintf(paste(fmt, "/", fmt), v[1], v[2])
  row <- c(vapply(rate, pair, "", fmt = "%.0f"), vapply(per, pair, "", fmt = "%.0f"))
  if ("rstanarm" %in% cols) {
    row <- c(row, pair(rate[["korvelin K=10"]] / rate[["rstanarm"]], "%.1f"),
             pair(rate[["korvelin K=1"]] / rate[["rstanarm"]], "%.1f"))
  }
  cat("|", fits[[1]]$ess$quantity[i], "|", paste(row, collapse = " | "), "|\n")
}

if ("--mixing" %in% args) {
  reps <- opt("--reps", 3)
  variants <- list(
    list(K = 10, sampler = "split-merge", base = "components", prior = "half-t"),
    list(K = 10, sampler = "moves", base = "components", prior = "half-t"),
    list(K = 10, sampler = "blocked", base = "components", prior = "half-t"),
    list(K = 10, sampler = "split-merge", base = "units", prior = "half-t"),
    list(K = 10, sampler = "split-merge", base = "components", prior = "inverse-gamma"),
    list(K = 1, sampler = "split-merge", base = "components", prior = "half-t"),
    list(K = 1, sampler = "blocked", base = "components", prior = "inverse-gamma"))
  pars <- c("beta[(Intercept)]", "sd[(Intercept)]", "effect_var[(Intercept)]")
  cat("\nMixing: ESS per 1,000 kept draws (bulk / tail) and bulk ESS/s, mean of", reps, "seeds\n\n")
  cat("| components | sampler | base | effect prior | s | intercept | district sd | D | intercept ESS/s | district sd ESS/s |\n")
  cat("|---:|---|---|---|---:|---:|---:|---:|---:|---:|\n")
  for (v in variants) {
    res <- lapply(seq_len(reps), function(r) {
      t <- timed(korvelin(f, data = Contraception, family = binomial, components = v$K,
                          sampler = v$sampler, base = v$base,
                          priors = korvelin_priors(effectPrior = v$prior),
                          chains = chains, iter = iter, seed = seed + r, progress = FALSE))
      e <- ess(posterior::as_draws_array(t$value, pars = pars))
      list(bulk = e$bulk, tail = e$tail, seconds = t$seconds)
    })
    bulk <- rowMeans(sapply(res, `[[`, "bulk"))
    tail <- rowMeans(sapply(res, `[[`, "tail"))
    sec <- mean(sapply(res, `[[`, "seconds"))
    per <- function(j) sprintf("%.0f / %.0f", 1000 * bulk[j] / kept, 1000 * tail[j] / kept)
    cat(sprintf("| %d | %s | %s | %s | %.2f | %s | %s | %s | %.0f | %.0f |\n", v$K, v$sampler, v$base,
                v$prior, sec, per(1), per(2), per(3), bulk[1] / sec, bulk[2] / sec))
  }
}
