# Size of a large fit and the time and peak memory of its post-processing, each step in a fresh R process.
#
# Rscript bench/postprocess.R [--smoke]
#   full:  5,000 groups x 10 observations, random intercept and slope,
#          K 20, 4 chains x 2,000 iterations, 500 burn-in
#   smoke: 200 groups x 5 observations, K 5, 2 chains x 200 iterations
# Prints a markdown section; bench/run.R includes it in its table.
#
# Each step runs in a child: it reads the saved fit, resets the kernel's
# high-water mark (VmHWM, by writing 5 to /proc/self/clear_refs), runs the
# step and reports the peak of the whole process and the peak above what it
# held before the step (the fit itself included in the first, not in the
# second).
args <- commandArgs(TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
rscript <- file.path(R.home("bin"), "Rscript")
source(file.path(here, "scenarios.R"))

# A child's work: `--child step fitfile`.
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvelin))
  options(korvelin.check_convergence = FALSE)
  step <- args[2]
  file <- args[3]
  if (step == "fit") {
    cfg <- readRDS(file)
    set.seed(cfg$seed)
    d <- three_cluster_data(cfg$groups, cfg$per, 5L)
    t0 <- proc.time()[["elapsed"]]
    fit <- korvelin(y ~ x, random = ~ x | g, data = d, components = cfg$K, iter = cfg$iter,
                    burnin = cfg$burnin, chains = cfg$chains, seed = 1, progress = FALSE,
                    keep = cfg$keep)
    secs <- proc.time()[["elapsed"]] - t0
    saveRDS(fit, cfg$out, compress = FALSE)
    cat(sprintf("RESULT seconds=%.2f objectMb=%.1f hwmMb=%.1f kept=%d\n", secs,
                as.numeric(object.size(fit)) / 2^20, status_kb("VmHWM") / 1024, length(fit$kept)))
    quit(save = "no")
  }
  fit <- readRDS(file)
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  res <- switch(step,
    clusters = clusters(fit),
    predict = predict(fit, level = "unit", interval = "credible"),
    ranef = ranef(fit))
  secs <- proc.time()[["elapsed"]] - t0
  hwm <- status_kb("VmHWM")
  cat(sprintf("RESULT seconds=%.2f peakMb=%.1f aboveMb=%.1f\n", secs, hwm / 1024,
              (hwm - before) / 1024))
  quit(save = "no")
}

smoke <- "--smoke" %in% args
cfg <- if (smoke) {
  list(groups = 200L, per = 5L, K = 5L, chains = 2L, iter = 200L, burnin = 50L, seed = 5L)
} else {
  list(groups = 5000L, per = 10L, K = 20L, chains = 4L, iter = 2000L, burnin = 500L, seed = 5L)
}
scratch <- tempfile("korvelin-postprocess")
dir.create(scratch)
on.exit(unlink(scratch, recursive = TRUE))

child <- function(step, file) {
  res <- system2(rscript, c(shQuote(normalizePath(file.path(here, "postprocess.R"))), "--child",
                            step, shQuote(file)),
                 stdout = TRUE, stderr = TRUE, env = "MALLOC_MMAP_THRESHOLD_=65536")
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) {
    cat(res, sep = "\n")
    stop("bench step ", step, " failed")
  }
  kv <- strsplit(strsplit(sub("^RESULT ", "", line), " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

fitFile <- function(keep) {
  c2 <- cfg
  c2$keep <- keep
  c2$out <- file.path(scratch, sprintf("fit-%s.rds", if (is.null(keep)) "default" else "all"))
  cf <- file.path(scratch, "cfg.rds")
  saveRDS(c2, cf)
  list(file = c2$out, res = child("fit", cf))
}

lean <- fitFile(NULL)
full <- fitFile(TRUE)
cl <- child("clusters", lean$file)
re <- child("ranef", lean$file)
pr <- child("predict", full$file)

fmt <- function(x, d = 1) formatC(x, format = "f", digits = d)
verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
out <- c(
  sprintf("## Post-processing of a large fit%s", if (smoke) " (smoke run)" else ""),
  "",
  sprintf("%d groups x %d observations, random intercept and slope, K %d, %d chains x %d iterations, %d burn-in.",
          cfg$groups, cfg$per, cfg$K, cfg$chains, cfg$iter, cfg$burnin),
  "Each step in a fresh process; peak = the process's VmHWM, above = the peak over what the process held before the step.",
  "",
  "| step | seconds | peak MB | above MB | object MB |",
  "|---|---|---|---|---|",
  sprintf("| fit, default keep (effect draws of %d units) | %s | %s | | %s |", as.integer(lean$res[["kept"]]),
          fmt(lean$res[["seconds"]]), fmt(lean$res[["hwmMb"]], 0), fmt(lean$res[["objectMb"]])),
  sprintf("| fit, keep = TRUE | %s | %s | | %s |", fmt(full$res[["seconds"]]),
          fmt(full$res[["hwmMb"]], 0), fmt(full$res[["objectMb"]])),
  sprintf("| clusters() (default fit) | %s | %s | %s | |", fmt(cl[["seconds"]], 2), fmt(cl[["peakMb"]], 0), fmt(cl[["aboveMb"]], 0)),
  sprintf("| ranef() (default fit) | %s | %s | %s | |", fmt(re[["seconds"]], 2), fmt(re[["peakMb"]], 0), fmt(re[["aboveMb"]], 0)),
  sprintf("| predict(level = \"unit\", interval = \"credible\") (keep = TRUE fit) | %s | %s | %s | |",
          fmt(pr[["seconds"]], 2), fmt(pr[["peakMb"]], 0), fmt(pr[["aboveMb"]], 0)),
  "")
if (!smoke) {
  out <- c(out,
    sprintf("- fit object, default keep: %s MB (<= 387 MB, a third of 1,161: %s); keep = TRUE: %s MB",
            fmt(lean$res[["objectMb"]]), verdict(lean$res[["objectMb"]] <= 1161 / 3), fmt(full$res[["objectMb"]])),
    sprintf("- clusters(): %s s, %s MB above the fit (< 10 s and < 1 GB: %s)", fmt(cl[["seconds"]], 2),
            fmt(cl[["aboveMb"]], 0), verdict(cl[["seconds"]] < 10 && cl[["aboveMb"]] < 1024)),
    sprintf("- predict(level = \"unit\", interval = \"credible\"): %s s, %s MB above the fit (< 5 s and < 1 GB: %s)",
            fmt(pr[["seconds"]], 2), fmt(pr[["aboveMb"]], 0), verdict(pr[["seconds"]] < 5 && pr[["aboveMb"]] < 1024)),
    "")
}
cat(out, sep = "\n")
