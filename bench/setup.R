# The steps of korvelin() around its compiled run at scale.R's size, piece by piece: medians of fresh processes.
#
# Rscript bench/setup.R [--units N] [--threads 1,4] [--reps 3] [--out FILE]
#   scale.R's data (200,000 units x 5 observations, y ~ x + (x || g), K 20)
#   fitted with iter = 2, so that the run itself is short; each repetition
#   in a fresh R process (with scale.R's MALLOC_MMAP_THRESHOLD_, under which
#   every large vector is fresh memory), after a warm-up fit on 200 units.
#   The pieces are the package's own functions, timed by wrapping them
#   (nested ones count in their callers too): the model frame and designs
#   with the grouping checks (.build_model, .check_grouping), the sampler's
#   arguments with the priors' calibration (.model_args, .calibrate), the
#   unit inverses (.unit_inverses, calibration and start together), the
#   start (.start_point, .start_chain), the mapping of the draws
#   (.dpm_draws) and the compiled run with its own set-up (.dpm_run).
#   "around" is the whole call less .dpm_run, "gc" R's collector's share.
#   On a shared machine pin it to idle cores, e.g. taskset -c 4-7.
args <- commandArgs(TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "scenarios.R"))
opt <- function(name, default) bench_value(args, name, default)
pieces <- c(".build_model", ".check_grouping", ".model_args", ".calibrate", ".unit_inverses",
            ".start_point", ".start_chain", ".dpm_draws", ".dpm_run")

if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvelin))
  units <- as.integer(args[2]); threads <- as.integer(args[3])
  set.seed(5L)
  d <- three_cluster_data(units, 5L, 7L)
  fitOnce <- function(data, iter) {
    suppressWarnings(korvelin(y ~ x + (x || g), data = data, components = 20, iter = iter,
                              burnin = min(100, iter - 1), chains = 1, seed = 1, progress = FALSE,
                              threads = threads))
  }
  invisible(fitOnce(d[seq_len(200 * 5), ], 30))
  ns <- asNamespace("korvelin")
  spent <- stats::setNames(numeric(length(pieces)), pieces)
  for (fun in pieces) local({
    f <- get(fun, ns)
    name <- fun
    assignInNamespace(fun, function(...) {
      t0 <- proc.time()[["elapsed"]]
      on.exit(spent[[name]] <<- spent[[name]] + proc.time()[["elapsed"]] - t0)
      f(...)
    }, "korvelin")
  })
  invisible(gc())
  gc0 <- gc.time()[3]
  t0 <- proc.time()[["elapsed"]]
  invisible(fitOnce(d, 2L))
  total <- proc.time()[["elapsed"]] - t0
  x <- c(around = total - spent[[".dpm_run"]], gc = gc.time()[3] - gc0, spent)
  cat("RESULT", paste0(names(x), "=", format(x, digits = 6, trim = TRUE)), "\n")
  quit(save = "no")
}

units <- as.integer(opt("--units", 200000))
threadCounts <- as.integer(strsplit(opt("--threads", "1,4"), ",")[[1]])
reps <- as.integer(opt("--reps", 3))
outFile <- opt("--out", "")
rscript <- file.path(R.home("bin"), "Rscript")
runs <- list()
for (th in threadCounts) for (r in seq_len(reps)) {
  res <- system2(rscript, c(shQuote(normalizePath(file.path(here, "setup.R"))), "--child", units, th),
                 stdout = TRUE, stderr = TRUE, env = "MALLOC_MMAP_THRESHOLD_=65536")
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) { cat(res, sep = "\n"); stop("bench run failed") }
  kv <- strsplit(strsplit(trimws(sub("^RESULT ", "", line)), " ")[[1]], "=")
  runs[[length(runs) + 1L]] <- c(threads = th, stats::setNames(as.numeric(vapply(kv, `[`, "", 2)),
                                                              vapply(kv, `[`, "", 1)))
}
m <- do.call(rbind, runs)
cols <- c("around", "gc", pieces)
out <- c(sprintf("`Rscript bench/setup.R%s`: %s units x 5, medians of %d fresh processes, seconds.",
                 paste0(" ", paste(args, collapse = " "))[length(args) > 0], format(units, big.mark = ","), reps),
         "", paste0("| threads | ", paste(cols, collapse = " | "), " |"),
         paste0("|", paste(rep("---", length(cols) + 1L), collapse = "|"), "|"))
for (th in threadCounts) {
  med <- apply(m[m[, "threads"] == th, cols, drop = FALSE], 2, stats::median)
  out <- c(out, sprintf("| %d | %s |", th, paste(sprintf("%.2f", med), collapse = " | ")))
}
cat(out, sep = "\n")
if (nzchar(outFile)) writeLines(out, outFile)
