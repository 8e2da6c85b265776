# The default sampler's time per iteration on 1, 2 and 4 threads, at 200,000 units and at S1.
#
# Rscript bench/parallel.R [--units N] [--iter I] [--threads 1,4] [--save FILE] [--data three]
#   --units N     units of 5 observations (default 200,000), random intercept
#                 and slope around 3 true clusters, K 20
#   --data three  the large case on bench/scale.R's data instead (three
#                 well-separated clusters, three_cluster_data), with the
#                 arguments, run options and stream (L'Ecuyer-CMRG) that
#                 korvelin(y ~ x + (x || g), components = 20) hands the sampler
#   --iter I      iterations of each timed run after 20 warm-up ones (default 40)
#   --save FILE   also save the runs' results (an RDS list by thread count),
#                 to compare the draws of two builds with identical()
# Every run starts from the same state and seed, so the draws of every
# thread count must be identical; the script checks it.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
nUnits <- as.integer(value("--units", 200000))
iter <- as.integer(value("--iter", 40))
threadCounts <- as.integer(strsplit(value("--threads", "1,2,4"), ",")[[1]])
saveFile <- value("--save", "")
data <- value("--data", "simulated")
if (!data %in% c("simulated", "three")) stop("--data: simulated or three")

# The run options korvelin() gives the default sampler.
moves <- get(".sampler_moves", asNamespace("korvelin"))("split-merge")
run <- function(a, burnin, nKeep, threads) {
  a$burnin <- as.integer(burnin); a$nKeep <- as.integer(nKeep)
  opts <- c(list(base = "components", threads = as.integer(threads),
                 normalInversion = identical(RNGkind()[2L], "Inversion")), moves)
  do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]), list(opts),
                   list(PACKAGE = "korvelin")))
}

# korvelin()'s own call of the sampler on scale.R's data, caught at .dpm_run
# (a run of two iterations), so that the timed runs differ only in threads.
korvelinCall <- function(units) {
  set.seed(5)
  d <- three_cluster_data(units, 5L, 7L)
  ns <- asNamespace("korvelin")
  real <- get(".dpm_run", ns)
  caught <- NULL
  assignInNamespace(".dpm_run", function(args, base, options = NULL) {
    caught <<- list(args = args, base = base, options = options,
                    seed = get(".Random.seed", envir = globalenv()))
    real(args, base, options)
  }, "korvelin")
  on.exit(assignInNamespace(".dpm_run", real, "korvelin"))
  invisible(suppressWarnings(korvelin(y ~ x + (x || g), data = d, components = 20, iter = 2,
                                      burnin = 1, chains = 1, seed = 1, progress = FALSE)))
  caught
}
if (data == "three") {
  kc <- korvelinCall(nUnits)
  run <- function(a, burnin, nKeep, threads) {
    a <- kc$args; a$burnin <- as.integer(burnin); a$nKeep <- as.integer(nKeep)
    opts <- kc$options; opts$threads <- as.integer(threads)
    opts$lastIteration <- NULL; opts$returnState <- NULL
    assign(".Random.seed", kc$seed, envir = globalenv())
    get(".dpm_run", asNamespace("korvelin"))(a, kc$base, opts)
  }
}

scenarios <- list(
  big = list(size = c(nUnits, 5, 2, 2, 0, 20), seed = 105),
  S1 = list(size = c(1000, 10, 2, 5, 20, 20), seed = 101))
saved <- list()
for (nm in names(scenarios)) {
  sc <- scenarios[[nm]]
  sz <- sc$size
  if (data == "three" && nm == "S1") next
  a <- if (data == "three") NULL else
    simulate_scenario(sz[1], sz[2], sz[3], sz[4], sz[5], sz[6], seed = sc$seed)$args
  reps <- if (nm == "S1") 20L else 1L
  res <- list()
  ms <- vapply(threadCounts, function(t) {
    set.seed(7)
    t0 <- proc.time()[["elapsed"]]
    for (r in seq_len(reps)) { set.seed(7); out <- run(a, 20L, iter, t) }
    secs <- (proc.time()[["elapsed"]] - t0) / reps
    res[[as.character(t)]] <<- out
    1000 * secs / (20 + iter)
  }, 0)
  same <- all(vapply(res, identical, TRUE, res[[1]]))
  cat(sprintf("%s (%d units): ms/iter %s; speed-up %s; identical across threads: %s\n",
              nm, sz[1], paste(sprintf("%d: %.1f", threadCounts, ms), collapse = ", "),
              paste(sprintf("%.2f", ms[1] / ms), collapse = ", "), same))
  saved[[nm]] <- res
}
if (nzchar(saveFile)) saveRDS(saved, saveFile)
