# A large fit end to end: every step of korvelin() and of its post-processing timed, with its peak memory, against lme4::lmer.
#
# Rscript bench/scale.R [--units N] [--per n] [--threads 1,4] [--draws S] [--no-lmer] [--out FILE]
#   default: 200,000 units x 5 observations, y ~ x + (x || g) with three
#            true clusters, components 20, one chain of 500 kept draws (100
#            burn-in), on 1 and 4 threads; about 15 minutes
#   --units N    units (e.g. --units 20000 for a run of two minutes)
#   --threads    the thread counts of the fit, logLik() and loo()
#   --out FILE   also write the report (markdown) to FILE, e.g. bench/SCALE.md
#
# Every measured step runs in a fresh R process. Inside korvelin() the steps
# are told apart by wrapping the package's own functions: the compiled run
# (.dpm_run), the mapping of the draws to the data's scale (.dpm_draws) and
# the convergence checks (.warn_convergence, .warn_truncation); the set-up
# (model frame, designs, arguments, starting values, between-unit search) is
# everything before the run. At every boundary the kernel's high-water mark
# (VmHWM) is read and reset (5 to /proc/self/clear_refs), so each step has
# its own peak over the memory held when it began, and the call's peak is
# the largest of them. The post-processing steps read the saved fit first.
args <- commandArgs(TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
rscript <- file.path(R.home("bin"), "Rscript")
source(file.path(here, "scenarios.R"))
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}

mb <- function(bytes) bytes / 2^20

# The step clock: mark(name) ends the running step and starts `name`.
steps <- new.env()
steps$secs <- list(); steps$peak <- list(); steps$name <- NULL
mark <- function(name) {
  now <- proc.time()[["elapsed"]]
  if (!is.null(steps$name)) {
    hwm <- status_kb("VmHWM") * 1024
    nm <- steps$name
    steps$secs[[nm]] <- c(steps$secs[[nm]], 0)[1] + now - steps$t
    steps$peak[[nm]] <- max(c(steps$peak[[nm]], 0), hwm - steps$rss)
    steps$top <- max(c(steps$top, 0), hwm)
  }
  steps$name <- name
  if (is.null(name)) return(invisible())
  steps$rss <- status_kb("VmRSS") * 1024
  writeLines("5", "/proc/self/clear_refs")
  steps$t <- proc.time()[["elapsed"]]
}

result <- function(...) {
  x <- c(...)
  cat("RESULT", paste0(names(x), "=", format(x, digits = 12, scientific = FALSE, trim = TRUE)), "\n")
}

# A child's work: `--child step file threads`.
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(korvelin))
  step <- args[2]
  file <- args[3]
  threads <- as.integer(args[4])
  cfg <- readRDS(file)
  data_of <- function() { set.seed(cfg$seed); three_cluster_data(cfg$units, cfg$per, 7L) }
  if (step == "fit") {
    d <- data_of()
    ns <- asNamespace("korvelin")
    wrap <- function(fun, name) {
      f <- get(fun, ns)
      assignInNamespace(fun, function(...) {
        mark(name)
        on.exit(mark("rest"))
        f(...)
      }, "korvelin")
    }
    fitOnce <- function(data) korvelin(y ~ x + (x || g), data = data, components = cfg$K,
                                       iter = cfg$burnin + cfg$draws, burnin = cfg$burnin,
                                       chains = 1, seed = 1, progress = FALSE, threads = threads)
    # A warm-up call loads what the interface loads before anything is timed.
    invisible(suppressWarnings(fitOnce(d[seq_len(200 * cfg$per), ])))
    wrap(".dpm_run", "run"); wrap(".dpm_draws", "mapping")
    wrap(".warn_convergence", "diagnostics"); wrap(".warn_truncation", "diagnostics")
    invisible(gc())
    before <- status_kb("VmRSS") * 1024
    t0 <- proc.time()[["elapsed"]]
    mark("setup")
    fit <- suppressWarnings(fitOnce(d))
    mark(NULL)
    total <- proc.time()[["elapsed"]] - t0
    # What the fit object holds, element by element.
    parts <- vapply(unclass(fit), function(x) as.numeric(object.size(x)), 0)
    if (threads == cfg$saveThreads) saveRDS(fit, cfg$out, compress = FALSE)
    s <- steps
    result(total = total, callPeak = steps$top - before, dataBytes = as.numeric(object.size(d)),
           fitBytes = sum(parts),
           setupSecs = s$secs$setup, setupPeak = s$peak$setup,
           runSecs = s$secs$run, runPeak = s$peak$run,
           mappingSecs = s$secs$mapping, mappingPeak = s$peak$mapping,
           diagnosticsSecs = s$secs$diagnostics, diagnosticsPeak = s$peak$diagnostics,
           restSecs = s$secs$rest, restPeak = s$peak$rest,
           setNames(parts, paste0("part.", names(parts))))
    quit(save = "no")
  }
  if (step == "lmer") {
    d <- data_of()
    suppressPackageStartupMessages(library(lme4))
    invisible(lmer(y ~ x + (x || g), data = d[seq_len(200 * cfg$per), ]))
    mark("lmer")
    m <- lmer(y ~ x + (x || g), data = d)
    mark(NULL)
    result(secs = steps$secs$lmer, peak = steps$peak$lmer, value = as.numeric(logLik(m)))
    quit(save = "no")
  }
  options(korvelin.check_convergence = FALSE)
  fit <- readRDS(cfg$out)
  loglikSecs <- 0
  if (step == "loo") {
    # The marginal log-likelihood's share of loo() when loo() forms it (with save_psis, say); the rest is the loo package's.
    f <- get("log_lik.korvelin", asNamespace("korvelin"))
    assignInNamespace("log_lik.korvelin", function(...) {
      t1 <- proc.time()[["elapsed"]]
      on.exit(loglikSecs <<- loglikSecs + proc.time()[["elapsed"]] - t1)
      f(...)
    }, "korvelin")
    invisible(loo::loo(korvelin(y ~ x + (x || g), data = data_of()[seq_len(100 * cfg$per), ],
                                components = 3, iter = 30, chains = 1, seed = 1, progress = FALSE),
                       type = "marginal"))
    loglikSecs <- 0
  }
  if (step == "as_draws_df") invisible(posterior::as_draws_df(posterior::example_draws()))
  mark(step)
  value <- switch(step,
    logLik = as.numeric(logLik(fit, threads = threads)),
    loo = suppressWarnings(loo::loo(fit, type = "marginal", threads = threads))$estimates[1, 1],
    as_draws_df = ncol(posterior::as_draws_df(fit)),
    clusters = length(clusters(fit)$sizes))
  mark(NULL)
  result(secs = steps$secs[[step]], peak = steps$peak[[step]], value = value, loglikSecs = loglikSecs)
  quit(save = "no")
}

cfg <- list(units = as.integer(opt("--units", 200000)), per = as.integer(opt("--per", 5)), K = 20L,
            draws = as.integer(opt("--draws", 500)), burnin = 100L, seed = 5L)
threadCounts <- as.integer(strsplit(opt("--threads", "1,4"), ",")[[1]])
cfg$saveThreads <- threadCounts[1]
outFile <- opt("--out", "")
scratch <- tempfile("korvelin-scale")
dir.create(scratch)
on.exit(unlink(scratch, recursive = TRUE))
cfg$out <- file.path(scratch, "fit.rds")
cf <- file.path(scratch, "cfg.rds")
saveRDS(cfg, cf)

child <- function(step, th) {
  res <- system2(rscript, c(shQuote(normalizePath(file.path(here, "scale.R"))), "--child", step,
                            shQuote(cf), th),
                 stdout = TRUE, stderr = TRUE, env = "MALLOC_MMAP_THRESHOLD_=65536")
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) {
    cat(res, sep = "\n")
    stop("bench step ", step, " failed")
  }
  kv <- strsplit(strsplit(trimws(sub("^RESULT ", "", line)), " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

t0 <- proc.time()[["elapsed"]]
fits <- list()
for (th in threadCounts) {
  cat(sprintf("korvelin() on %d thread(s) ...\n", th))
  fits[[as.character(th)]] <- child("fit", th)
}
post <- list()
for (step in c("logLik", "loo")) for (th in threadCounts) {
  cat(sprintf("%s on %d thread(s) ...\n", step, th))
  post[[length(post) + 1L]] <- c(list(step = step, th = th), as.list(child(step, th)))
}
for (step in c("as_draws_df", "clusters")) {
  cat(sprintf("%s ...\n", step))
  post[[length(post) + 1L]] <- c(list(step = step, th = 1L), as.list(child(step, 1L)))
}
lm4 <- if ("--no-lmer" %in% args) NULL else { cat("lme4::lmer ...\n"); child("lmer", 1L) }

fmt <- function(x, d = 1) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = d, big.mark = ","))
f1 <- fits[[1]]
out <- c(
  "## A large fit end to end",
  "",
  sprintf("`Rscript bench/scale.R%s`: %s units x %d observations, `korvelin(y ~ x + (x || g), components = %d, iter = %d, burnin = %d, chains = 1)` on three true clusters.",
          paste0(" ", paste(args, collapse = " "))[length(args) > 0], format(cfg$units, big.mark = ","), cfg$per,
          cfg$K, cfg$burnin + cfg$draws, cfg$burnin),
  "Every step in a fresh R process (the post-processing reads the saved fit first); peak MB = the step's",
  "peak resident memory over what the process held when the step began (VmHWM reset at each step).",
  "",
  "| step | threads | seconds | peak MB | note |",
  "|---|---|---|---|---|")
row <- function(step, th, secs, peak, note = "") {
  out <<- c(out, sprintf("| %s | %d | %s | %s | %s |", step, th, fmt(secs, 2), fmt(mb(peak), 0), note))
}
for (th in names(fits)) {
  f <- fits[[th]]
  around <- f[["setupSecs"]] + f[["mappingSecs"]] + f[["diagnosticsSecs"]] + f[["restSecs"]]
  row("korvelin(), the whole call", as.integer(th), f[["total"]], f[["callPeak"]],
      sprintf("steps around the run: %s s, %s%% of the run", fmt(around, 2), fmt(100 * around / f[["runSecs"]], 1)))
  row("model frame, designs, arguments, start, between-unit search", as.integer(th), f[["setupSecs"]], f[["setupPeak"]])
  row("compiled run", as.integer(th), f[["runSecs"]], f[["runPeak"]],
      sprintf("%s ms per iteration", fmt(1000 * f[["runSecs"]] / (cfg$burnin + cfg$draws), 1)))
  row("mapping the draws to the data's scale", as.integer(th), f[["mappingSecs"]], f[["mappingPeak"]])
  row("convergence diagnostics", as.integer(th), f[["diagnosticsSecs"]], f[["diagnosticsPeak"]])
  row("the rest of the call", as.integer(th), f[["restSecs"]], f[["restPeak"]])
}
labels <- c(logLik = "logLik()", loo = "loo(type = \"marginal\")", as_draws_df = "as_draws_df(fit)",
            clusters = "clusters()")
for (p in post) {
  note <- switch(p$step,
    loo = if (p$loglikSecs > 0) {
      sprintf("log_lik() %s s, the loo package %s s", fmt(p$loglikSecs, 2), fmt(p$secs - p$loglikSecs, 2))
    } else {
      "compiled, a block of units at a time (no pointwise matrix)"
    },
    as_draws_df = sprintf("%s columns", fmt(p$value, 0)),
    clusters = sprintf("%d clusters", as.integer(p$value)),
    logLik = sprintf("%.10g", p$value))
  row(labels[[p$step]], p$th, p$secs, p$peak, note)
}
if (!is.null(lm4)) row("lme4::lmer(y ~ x + (x || g))", 1L, lm4[["secs"]], lm4[["peak"]], sprintf("logLik %.10g", lm4[["value"]]))
parts <- f1[startsWith(names(f1), "part.")]
names(parts) <- sub("^part[.]", "", names(parts))
parts <- sort(parts, decreasing = TRUE)
ratio <- (f1[["callPeak"]] + f1[["dataBytes"]]) / (f1[["fitBytes"]] + f1[["dataBytes"]])
out <- c(out, "",
  sprintf("Fit object %s MB (%s), data frame %s MB; the call's peak %s MB on %d thread(s): (peak + data) / (fit + data) = %s.",
          fmt(mb(f1[["fitBytes"]]), 0),
          paste(sprintf("%s %s", names(parts), fmt(mb(parts), 1)), collapse = ", "),
          fmt(mb(f1[["dataBytes"]]), 0), fmt(mb(f1[["callPeak"]]), 0), threadCounts[1], fmt(ratio, 2)),
  "",
  sprintf("Scale bench time: %.0f s.", proc.time()[["elapsed"]] - t0), "")
cat(out, sep = "\n")
if (nzchar(outFile)) writeLines(out, outFile)
