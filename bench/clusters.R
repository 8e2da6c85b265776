# clusters() of a large fit alone: the fit built once (or read), clusters() timed in a fresh process per thread count.
#
# Rscript bench/clusters.R [--units N] [--threads 1,4] [--fit FILE] [--reps 3]
#   default: the fit of bench/scale.R (200,000 units x 5 observations, three
#            true clusters, components 20, one chain of 500 kept draws), fitted
#            on 4 threads (the draws are the same on any number); about 3 minutes
#   --fit FILE  read the fit from FILE when it exists, else save it there, so
#               that builds can be compared on one fit
#   --reps      fresh processes per thread count; the table shows each run
#
# Each run reports the seconds of clusters(fit, threads = k), its peak
# resident memory over what the process held before (VmHWM reset), and the
# chosen draw and criterion, which must not depend on the thread count.
args <- commandArgs(TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "scenarios.R"))
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}
rscript <- file.path(R.home("bin"), "Rscript")

if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvelin))
  options(korvelin.check_convergence = FALSE)
  fit <- readRDS(args[2])
  threads <- as.integer(args[3])
  invisible(gc())
  before <- status_kb("VmRSS") * 1024
  writeLines("5", "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  cl <- clusters(fit, threads = threads)
  secs <- proc.time()[["elapsed"]] - t0
  peak <- status_kb("VmHWM") * 1024 - before
  cat(sprintf("RESULT %.3f %.0f %d %d %.15g %d\n", secs, peak, cl$draw[["chain"]], cl$draw[["row"]],
              cl$criterion, length(cl$sizes)))
  quit(save = "no")
}

units <- as.integer(opt("--units", 200000))
threadCounts <- as.integer(strsplit(opt("--threads", "1,4"), ",")[[1]])
reps <- as.integer(opt("--reps", 3))
fitFile <- opt("--fit", "")
if (!nzchar(fitFile)) {
  fitFile <- tempfile("korvelin-clusters", fileext = ".rds")
  on.exit(unlink(fitFile))
}
if (!file.exists(fitFile)) {
  suppressPackageStartupMessages(library(korvelin))
  cat("fitting ...\n")
  set.seed(5L)
  d <- three_cluster_data(units, 5L, 7L)
  fit <- suppressWarnings(korvelin(y ~ x + (x || g), data = d, components = 20L, iter = 600,
                                   burnin = 100, chains = 1, seed = 1, progress = FALSE, threads = 4))
  saveRDS(fit, fitFile, compress = FALSE)
  rm(fit, d)
}
runs <- NULL
for (th in threadCounts) for (r in seq_len(reps)) {
  res <- system2(rscript, c(shQuote(normalizePath(file.path(here, "clusters.R"))), "--child",
                            shQuote(fitFile), th), stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) {
    cat(res, sep = "\n")
    stop("clusters() run failed")
  }
  v <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
  runs <- rbind(runs, data.frame(threads = th, secs = as.numeric(v[1]), peak = as.numeric(v[2]) / 2^20,
                                 draw = sprintf("%s/%s", v[3], v[4]), criterion = v[5],
                                 clusters = as.integer(v[6])))
}
cat(sprintf("`Rscript bench/clusters.R%s`, %s units:\n\n", paste0(" ", paste(args, collapse = " "))[length(args) > 0],
            format(units, big.mark = ",")))
cat("| threads | seconds (each run) | median | peak MB | chosen draw | criterion | clusters |\n|---|---|---|---|---|---|---|\n")
for (th in threadCounts) {
  x <- runs[runs$threads == th, ]
  cat(sprintf("| %d | %s | %.2f | %.0f | chain/row %s | %s | %d |\n", th, paste(sprintf("%.2f", x$secs), collapse = ", "),
              stats::median(x$secs), max(x$peak), paste(unique(x$draw), collapse = " "),
              paste(unique(x$criterion), collapse = " "), x$clusters[1]))
}
if (length(unique(runs$draw)) > 1 || length(unique(runs$criterion)) > 1)
  stop("the chosen draw or criterion depends on the thread count")
