# The scale scenario: 200,000 units of 10 observations, timed on 1, 2 and 4 threads, with peak memory, for the sampler and for korvelin().
#
# Rscript bench/scale.R [--units N] [--out FILE]
#   --units N   units (default 200,000; `make bench` runs the default)
#   --out FILE  also write the tables (markdown) to FILE
# Every measurement of memory runs in a fresh Rscript child (this script with
# --child), whose VmHWM is reset just before the call as in memory.R.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))

argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
nUnits <- as.integer(value("--units", 200000))
size <- c(nUnits, 10, 2, 5, 20, 50)  # units, n_i, q, nFixed, nPenalized, K
seed <- 105
threadCounts <- c(1L, 2L, 4L)
iterations <- 22L  # of each korvelin() call, 20 of them burn-in

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# VmHWM is reset, `expr` evaluated, and the rise over VmRSS before it
# returned with the value.
peak_of <- function(expr) {
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  secs <- proc.time()[["elapsed"]] - t0
  list(value = value, secs = secs, peakBytes = 1024 * (status_kb("VmHWM") - before))
}

# The same data as a data frame for korvelin(): y ~ z + x3 + x4 + x5 with a
# cubic regression spline of u (20 penalized columns) and unit effects ~ z | unit.
scale_frame <- function(n, m, seed) {
  set.seed(seed)
  N <- n * m
  unit <- rep(seq_len(n), each = m)
  z <- rnorm(N); u <- runif(N)
  X <- matrix(rnorm(N * 3), N, 3)
  lab <- sample.int(3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
  b0 <- c(-2, 0, 2)[lab] + rnorm(n, sd = sqrt(0.1)); b1 <- rnorm(n, sd = sqrt(0.1))
  y <- 1 + z + drop(X %*% c(0.5, -0.5, 0.25)) + sin(2 * pi * u) + b0[unit] + b1[unit] * z +
    rnorm(N, sd = 0.5)
  data.frame(y = y, z = z, x3 = X[, 1], x4 = X[, 2], x5 = X[, 3], u = u, unit = unit)
}

child <- value("--child", "")
if (nzchar(child)) {
  threads <- as.integer(value("--threads", 1))
  if (child == "sampler") {
    a <- simulate_scenario(size[1], size[2], size[3], size[4], size[5], size[6], seed = seed)$args
    dataArgs <- c("unitSizes", "response", "fixedFit", "centringFit", "penalizedFit",
                  "effectFit", "fixedDesign", "penalizedDesign", "effectDesign", "penaltyMatrix")
    inputBytes <- sum(vapply(a[dataArgs], function(x) as.numeric(object.size(x)), 0))
    set.seed(1)
    p <- peak_of(run_sampler(a, 2L, 5L, threads = threads))
    cat(sprintf("SCALE peakBytes=%.0f inputBytes=%.0f resultBytes=%.0f secs=%.3f\n",
                p$peakBytes, inputBytes, as.numeric(object.size(p$value)), p$secs))
  } else {
    d <- scale_frame(size[1], size[2], seed)
    # The compiled run inside korvelin(), timed on its own: the interface's
    # set-up and post-processing are the rest of the call.
    run <- get(".dpm_run", asNamespace("korvelin"))
    runSecs <- 0
    assignInNamespace(".dpm_run", function(...) {
      t0 <- proc.time()[["elapsed"]]
      on.exit(runSecs <<- runSecs + proc.time()[["elapsed"]] - t0)
      run(...)
    }, "korvelin")
    fitOnce <- function(iter) suppressWarnings(korvelin(
      y ~ z + x3 + x4 + x5, random = ~ z | unit, data = d, smooth = ~ s(u, bs = "cr", k = 21),
      components = size[6], iter = iter, burnin = iter - 2, chains = 1, seed = 1,
      progress = FALSE, threads = threads))
    # Loads what the interface loads (mgcv, ...) before anything is timed.
    full <- d; d <- d[seq_len(200 * size[2]), ]; fitOnce(3); d <- full; rm(full)
    runSecs <- 0
    long <- peak_of(fitOnce(iterations))
    cat(sprintf("SCALE peakBytes=%.0f inputBytes=%.0f resultBytes=%.0f secs=%.3f runSecs=%.3f\n",
                long$peakBytes, as.numeric(object.size(d)), as.numeric(object.size(long$value)),
                long$secs, runSecs))
  }
  quit(save = "no")
}

run_child <- function(what, threads) {
  rscript <- file.path(R.home("bin"), "Rscript")
  res <- system2(rscript, c(shQuote(file.path(here, "scale.R")), "--child", what, "--threads", threads,
                            "--units", nUnits),
                 stdout = TRUE, stderr = TRUE, env = "MALLOC_MMAP_THRESHOLD_=65536")
  line <- grep("^SCALE ", res, value = TRUE)
  if (!length(line)) { cat(res, sep = "\n"); return(NULL) }
  kv <- strsplit(strsplit(sub("^SCALE ", "", line), " ")[[1]], "=")
  setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

report <- bench_report()
say <- report$say
fmt <- function(x, d = 2) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = d))
t0 <- proc.time()[["elapsed"]]

cat("simulating the scale scenario ...\n")
a <- simulate_scenario(size[1], size[2], size[3], size[4], size[5], size[6], seed = seed)$args
setup <- setup_seconds(a)
burnin <- 10L; nKeep <- 2L
ms <- vapply(threadCounts, function(t) {
  cat(sprintf("timing the sampler on %d threads ...\n", t))
  set.seed(1)
  1000 * (elapsed(run_sampler(a, burnin, nKeep, threads = t)) - setup) / (burnin + nKeep)
}, 0)
floorMs <- sum(apply(measure_floor(a, seconds = 2), 2, median))
rm(a); invisible(gc())
mem <- lapply(threadCounts, function(t) run_child("sampler", t))
cat("running korvelin() on the data frame ...\n")
iface <- lapply(threadCounts, function(t) run_child("interface", t))

say("## Scale: ", format(size[1], big.mark = ",", scientific = FALSE), " units x ", size[2], " observations, q ", size[3],
    ", nFixed ", size[4], ", nPenalized ", size[5], ", K ", size[6])
say("")
say(sprintf("Sampler (R_korvelinRun, %d + %d iterations after a set-up of %.2f s; floor %.1f ms per iteration, measured as in run.R). ",
            burnin, nKeep, setup, floorMs),
    "Peak: VmHWM of a fresh process reset before a call of 2 + 5 iterations, over its VmRSS before; ",
    "ratio = (peak + input) / (result + input).")
say("")
say("| threads | ms/iter | speed-up | time / floor | peak MB | input MB | result MB | ratio |")
say("|---|---|---|---|---|---|---|---|")
for (i in seq_along(threadCounts)) {
  m <- mem[[i]]
  say(sprintf("| %d | %s | %s | %s | %s | %s | %s | %s |", threadCounts[i], fmt(ms[i], 1), fmt(ms[1] / ms[i]),
              fmt(ms[i] / floorMs),
              if (is.null(m)) "NA" else fmt(m[["peakBytes"]] / 2^20, 1),
              if (is.null(m)) "NA" else fmt(m[["inputBytes"]] / 2^20, 1),
              if (is.null(m)) "NA" else fmt(m[["resultBytes"]] / 2^20, 1),
              if (is.null(m)) "NA" else fmt((m[["peakBytes"]] + m[["inputBytes"]]) / (m[["resultBytes"]] + m[["inputBytes"]]), 3)))
}
say("")
say("korvelin() on a data frame of the same size (y ~ z + x3 + x4 + x5, smooth ~ s(u, bs = 'cr', k = 21), random ~ z | unit, ",
    sprintf("components 50, one chain of %d iterations, post-processing included), after a warm-up call on 200 units. ", iterations),
    "run s: the compiled run inside the call (its set-up included); ms/iter: run s over the iterations; ",
    "rest: model building, priors, post-processing. Peak: over the process's VmRSS before the call; ",
    "ratio = (peak + data frame) / (fit object + data frame).")
say("")
say("| threads | call s | run s | ms/iter | rest s | peak MB | data frame MB | fit MB | ratio |")
say("|---|---|---|---|---|---|---|---|---|")
for (i in seq_along(threadCounts)) {
  m <- iface[[i]]
  if (is.null(m)) { say(sprintf("| %d | NA | NA | NA | NA | NA | NA | NA | NA |", threadCounts[i])); next }
  say(sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", threadCounts[i], fmt(m[["secs"]], 1),
              fmt(m[["runSecs"]], 2), fmt(1000 * m[["runSecs"]] / iterations, 1),
              fmt(m[["secs"]] - m[["runSecs"]], 1),
              fmt(m[["peakBytes"]] / 2^20, 1), fmt(m[["inputBytes"]] / 2^20, 1), fmt(m[["resultBytes"]] / 2^20, 1),
              fmt((m[["peakBytes"]] + m[["inputBytes"]]) / (m[["resultBytes"]] + m[["inputBytes"]]), 3)))
}
say("")
say(sprintf("Scale bench time: %.0f s", proc.time()[["elapsed"]] - t0))
outFile <- value("--out", "")
if (nzchar(outFile)) writeLines(report$lines(), outFile)
