# Time and peak memory of logLik(), loo() and waic() (type = "marginal") on a large fit, against the former R loop or a former build.
#
# Rscript bench/loglik.R [--units N] [--per n] [--draws S] [--threads T] [--no-old]
#                        [--before LIB] [--out FILE]
#   default: 20,000 units x 5 observations, random intercept and slope, K 20,
#            one chain of 500 kept iterations (100 burn-in); new path on 1 and
#            T (default 4) threads, the former R loop (tests/testthat/helper-loglik.R)
#            on one; --no-old leaves the R loop out (it takes minutes at 200,000 units)
#   --before LIB  the same steps also with the korvelin installed in library
#            LIB (a former build: R CMD INSTALL -l LIB on its sources), on the
#            same saved fit
#   e.g.     Rscript bench/loglik.R --units 200000 --no-old --before /tmp/former
# Prints a markdown table.
#
# Each step runs in a fresh R process: it reads the saved fit, resets the
# kernel's high-water mark (VmHWM, by writing 5 to /proc/self/clear_refs),
# runs the step and reports the process's peak and the peak above what it
# held before the step (the fit itself included in the first only).
args <- commandArgs(TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
rscript <- file.path(R.home("bin"), "Rscript")
source(file.path(here, "scenarios.R"))
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else as.numeric(args[i + 1L])
}

# A child's work: `--child step file threads`.
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvelin))
  options(korvelin.check_convergence = FALSE)
  step <- args[2]
  file <- args[3]
  threads <- as.integer(args[4])
  if (step == "fit") {
    cfg <- readRDS(file)
    set.seed(cfg$seed)
    d <- three_cluster_data(cfg$units, cfg$per, 6L)
    t0 <- proc.time()[["elapsed"]]
    fit <- korvelin(y ~ x, random = ~ x | g, data = d, components = cfg$K,
                    iter = cfg$burnin + cfg$draws, burnin = cfg$burnin, chains = 1, seed = 1,
                    progress = FALSE, threads = threads)
    secs <- proc.time()[["elapsed"]] - t0
    saveRDS(fit, cfg$out, compress = FALSE)
    cat(sprintf("RESULT seconds=%.2f\n", secs))
    quit(save = "no")
  }
  if (grepl("Old$", step)) source(file.path(here, "..", "tests", "testthat", "helper-loglik.R"))
  fit <- readRDS(file)
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  res <- switch(step,
    logLik = { L <- logLik(fit, threads = threads); c(as.numeric(L), attr(L, "p_waic")) },
    loo = suppressWarnings(loo::loo(fit, type = "marginal", threads = threads))$estimates[1:2, 1],
    waic = suppressWarnings(loo::waic(fit, type = "marginal", threads = threads))$estimates[1:2, 1],
    logLikOld = { ll <- refMarginalLoglik(fit); c(mean(rowSums(ll)), sum(apply(ll, 2, stats::var))) },
    looOld = {
      ll <- refMarginalLoglik(fit)
      r_eff <- loo::relative_eff(exp(ll), chain_id = rep(1L, nrow(ll)))
      suppressWarnings(loo::loo(ll, r_eff = r_eff))$estimates[1:2, 1]
    })
  secs <- proc.time()[["elapsed"]] - t0
  hwm <- status_kb("VmHWM")
  cat(sprintf("RESULT seconds=%.2f peakMb=%.1f aboveMb=%.1f a=%.10g b=%.10g\n", secs, hwm / 1024,
              (hwm - before) / 1024, res[1], res[2]))
  quit(save = "no")
}

cfg <- list(units = as.integer(opt("--units", 20000)), per = as.integer(opt("--per", 5)), K = 20L,
            draws = as.integer(opt("--draws", 500)), burnin = 100L, seed = 5L)
threads <- as.integer(opt("--threads", 4))
old <- !("--no-old" %in% args)
outFile <- if ("--out" %in% args) args[match("--out", args) + 1L] else ""
scratch <- tempfile("korvelin-loglik")
dir.create(scratch)
on.exit(unlink(scratch, recursive = TRUE))

before <- if ("--before" %in% args) normalizePath(args[match("--before", args) + 1L]) else ""
child <- function(step, file, th, lib = "") {
  env <- c("MALLOC_MMAP_THRESHOLD_=65536",
           if (nzchar(lib)) paste0("R_LIBS=", shQuote(paste(c(lib, .libPaths()), collapse = ":"))))
  res <- system2(rscript, c(shQuote(normalizePath(file.path(here, "loglik.R"))), "--child",
                            step, shQuote(file), th),
                 stdout = TRUE, stderr = TRUE, env = env)
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) {
    cat(res, sep = "\n")
    stop("bench step ", step, " failed")
  }
  kv <- strsplit(strsplit(sub("^RESULT ", "", line), " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

cfg$out <- file.path(scratch, "fit.rds")
cf <- file.path(scratch, "cfg.rds")
saveRDS(cfg, cf)
fitRes <- child("fit", cf, threads)
runs <- list(
  list(label = "logLik(), compiled", step = "logLik", th = 1L),
  list(label = "logLik(), compiled", step = "logLik", th = threads),
  list(label = "loo(type = \"marginal\"), compiled", step = "loo", th = 1L),
  list(label = "loo(type = \"marginal\"), compiled", step = "loo", th = threads),
  list(label = "waic(type = \"marginal\"), compiled", step = "waic", th = 1L),
  list(label = "waic(type = \"marginal\"), compiled", step = "waic", th = threads))
if (nzchar(before)) {
  for (r in runs[seq_along(runs)]) {
    runs[[length(runs) + 1L]] <- list(label = sub("compiled", "former build", r$label), step = r$step,
                                      th = r$th, lib = before)
  }
}
if (old) {
  runs <- c(runs, list(
    list(label = "logLik(), former R loop", step = "logLikOld", th = 1L),
    list(label = "loo(type = \"marginal\"), former R loop", step = "looOld", th = 1L)))
}
fmt <- function(x, d = 1) formatC(x, format = "f", digits = d)
out <- c(
  "## The marginal log-likelihood of a large fit",
  "",
  sprintf("%d units x %d observations, random intercept and slope, K %d, one chain of %d kept iterations (fit: %s s on %d threads).",
          cfg$units, cfg$per, cfg$K, cfg$draws, fmt(fitRes[["seconds"]]), threads),
  "Each step in a fresh process; peak = the process's VmHWM, above = the peak over what the process held before the step (the fit).",
  "",
  "| step | threads | seconds | peak MB | above MB | value | second value |",
  "|---|---|---|---|---|---|---|")
for (r in runs) {
  x <- child(r$step, cfg$out, r$th, if (is.null(r$lib)) "" else r$lib)
  out <- c(out, sprintf("| %s | %d | %s | %s | %s | %.10g | %.10g |", r$label, r$th, fmt(x[["seconds"]], 2),
                        fmt(x[["peakMb"]], 0), fmt(x[["aboveMb"]], 0), x[["a"]], x[["b"]]))
  cat(tail(out, 1), "\n", sep = "")
}
out <- c(out, "", "value, second value: logLik and p_waic for logLik(); elpd_loo and p_loo for loo(); elpd_waic and p_waic for waic().", "")
cat(out, sep = "\n")
if (nzchar(outFile)) writeLines(out, outFile)
