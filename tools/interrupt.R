# Measures interrupt latency, memory across repeated interrupts, a million-iteration run, and interrupts of chains on future workers.
#
# Usage: Rscript tools/interrupt.R [--interrupts 20] [--iterations 1000000]
#          [--target-ms 50]
# Prints a report and exits non-zero when an interrupt goes unanswered, the
# long run yields a non-finite or non-positive variance, or memory grows.

suppressPackageStartupMessages(library(korvelin))
cl <- commandArgs(FALSE)
script <- c(sub("^--file=", "", grep("^--file=", cl, value = TRUE)), cl[which(cl == "-f") + 1L])[1]
source(file.path(dirname(script), "cases.R"))

opt <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else as.numeric(args[i + 1L])
}
nInterrupts <- opt("interrupts", 20)
nIterations <- opt("iterations", 1e6)
targetMs <- opt("target-ms", 50)
failures <- character(0)
cat("korvelin interrupt report\n")

procStatus <- function(pid, field) {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
  as.numeric(sub("^[A-Za-z]+:\\s*([0-9]+).*", "\\1", line)) / 1024  # MiB
}

# A million iterations of a small model, first, while this session is still
# small: the peak memory must come from the stores, not from the number of
# iterations.
keep <- 1000L
a <- dpmModel(sizes = c(5, 3, 4, 6, 2, 5), q = 1L, pF = 2L, pP = 3L, K = 4L,
              nKeep = keep, burnin = 0L, thin = as.integer(nIterations / keep),
              alphaMode = 2L, printEvery = .Machine$integer.max)
job <- parallel::mcparallel({
  hwm0 <- procStatus(Sys.getpid(), "VmHWM")
  set.seed(2)
  t <- system.time(out <- dpmFit(a))[["elapsed"]]
  list(out = out, before = hwm0, after = procStatus(Sys.getpid(), "VmHWM"), seconds = t)
})
res <- parallel::mccollect(job, wait = TRUE)[[1]]
if (inherits(res, "try-error")) {
  failures <- c(failures, paste("long run failed:", res))
} else {
  out <- res$out
  # Columns with 2 fixed, 3 penalized, q 1, 6 units: errorVar, fixedVar,
  # penalizedVar, effectVar, baseVar, then alpha.
  cols <- c(errorVar = 1, fixedVar1 = 6, fixedVar2 = 7, penalizedVar = 11,
            effectVar = 24, baseVar = 26, alpha = 28)
  ok <- vapply(cols, function(j) all(is.finite(out[, j]) & out[, j] > 0), TRUE)
  cat(sprintf("  long run: %d iterations, %d kept, %.1f s; VmHWM %.1f MiB before, %.1f MiB after\n",
              as.integer(nIterations), keep, res$seconds, res$before, res$after))
  cat(sprintf("  long run: finite and positive throughout: %s\n",
              paste(sprintf("%s %s", names(cols), ifelse(ok, "yes", "NO")), collapse = ", ")))
  cat(sprintf("  long run: last errorVar %.3g, alpha %.3g\n", out[keep, 1], out[keep, 28]))
  if (!all(ok)) failures <- c(failures, "a variance or alpha left (0, Inf) in the long run")
  if (res$after - res$before > 50) failures <- c(failures, "the long run's peak memory grew by more than 50 MiB")
}


# A model of many units and components whose iterations take about
# targetMs: the allocation of units dominates and grows with their number.
slowModel <- function(nUnits, iterations) {
  dpmModel(sizes = rep(10, nUnits), q = 2L, pF = 5L, pP = 8L, K = 30L,
           nKeep = 1L, burnin = as.integer(iterations), alphaMode = 2L)
}
msPerIteration <- function(nUnits) {
  a <- slowModel(nUnits, 10)
  t <- system.time(dpmFit(a))[["elapsed"]]
  1000 * t / 11
}
nUnits <- 200
repeat {
  ms <- msPerIteration(nUnits)
  if (ms >= 0.8 * targetMs || nUnits > 1e6) break
  nUnits <- ceiling(nUnits * min(10, max(1.2, targetMs / max(ms, 0.1))))
}
cat(sprintf("  interrupt model: %d units of 10 observations, q 2, 5 fixed, 8 penalized, K 30: %.1f ms per iteration\n",
            nUnits, ms))

# The child runs the long fit again and again; each interrupt is caught by
# its handler, which logs the time, then a short fit checks the session.
logFile <- tempfile("korvelin-interrupt-")
invisible(file.create(logFile))
long <- slowModel(nUnits, 1e8)
small <- dpmModel()
job <- parallel::mcparallel({
  say <- function(...) cat(..., "\n", file = logFile, append = TRUE)
  for (k in seq_len(nInterrupts)) {
    before <- if (exists(".Random.seed", globalenv())) .Random.seed else NULL
    say("start", k)
    outcome <- tryCatch({ dpmFit(long); "finished" },
                        interrupt = function(e) sprintf("%.6f", as.numeric(Sys.time())))
    moved <- !identical(before, .Random.seed)
    works <- tryCatch(is.matrix(dpmFit(small)), error = function(e) FALSE)
    say("caught", k, outcome, moved, works)
  }
  invisible(NULL)
})
lines <- function() readLines(logFile, warn = FALSE)
waitFor <- function(pattern, seconds) {
  t0 <- Sys.time()
  repeat {
    hit <- grep(pattern, lines(), value = TRUE)
    if (length(hit)) return(hit[1])
    if (difftime(Sys.time(), t0, units = "secs") > seconds) return(NA_character_)
    Sys.sleep(0.005)
  }
}
latency <- rss <- numeric(0)
for (k in seq_len(nInterrupts)) {
  if (is.na(waitFor(paste0("^start ", k, " "), 60))) { failures <- c(failures, "child did not start a fit"); break }
  # Into the run: the interrupt lands between two iterations at a random point.
  Sys.sleep(0.2 + runif(1) * 0.3)
  sent <- as.numeric(Sys.time())
  tools::pskill(job$pid, tools::SIGINT)
  line <- waitFor(paste0("^caught ", k, " "), 30)
  if (is.na(line)) { failures <- c(failures, sprintf("interrupt %d went unanswered", k)); break }
  f <- strsplit(trimws(line), " ")[[1]]
  if (f[3] == "finished" || f[4] != "TRUE" || f[5] != "TRUE")
    failures <- c(failures, sprintf("interrupt %d: %s", k, line))
  latency <- c(latency, as.numeric(f[3]) - sent)
  rss <- c(rss, procStatus(job$pid, "VmRSS"))
}
if (is.null(parallel::mccollect(job, wait = FALSE, timeout = 30))) {
  tools::pskill(job$pid, tools::SIGKILL)
  invisible(suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 5)))
}
unlink(logFile)
if (length(latency)) {
  cat(sprintf("  interrupts: %d sent, %d answered; latency from SIGINT to handler: median %.0f ms, max %.0f ms (target < 500 ms)\n",
              nInterrupts, length(latency), 1000 * median(latency), 1000 * max(latency)))
  cat(sprintf("  child VmRSS after each interrupt: first %.1f MiB, last %.1f MiB, max %.1f MiB\n",
              rss[1], rss[length(rss)], max(rss)))
  if (max(latency) > 0.5) failures <- c(failures, "an interrupt took longer than 0.5 s")
  # Repeated abandoned runs must not accumulate. A single reading moves by
  # about 50 MiB with where the interrupt lands in the fit (up to 51 MiB
  # apart within one run without a leak), and the first few readings may
  # land before the heap has reached its plateau (a step of 60 MiB), so a
  # window of the first readings against the last fails without a leak.
  # What a leak does is grow with every interrupt: an abandoned run's state
  # that stayed behind would add tens of MiB each time. So the growth per
  # interrupt is taken over the last twelve readings, past the plateau's
  # step, as the median of their pairwise slopes, which single outlying
  # readings barely move.
  late <- tail(rss, 12L)
  pairs <- utils::combn(length(late), 2)
  growth <- if (length(late) >= 3)
    stats::median((late[pairs[2, ]] - late[pairs[1, ]]) / (pairs[2, ] - pairs[1, ])) else 0
  cat(sprintf("  growth per interrupt (median pairwise slope): %.2f MiB (limit 5)\n", growth))
  if (growth > 5)
    failures <- c(failures, "memory grew across interrupts")
}

# Chains on the workers of each plan: an interrupt of the calling process
# alone, then one sent to its whole process group (Ctrl-C in a terminal),
# must stop the workers' chains, so that the next fit starts at once (within
# 5 s) with the draws it has before. The child leads a process group of its
# own.
futurePlans <- c(multisession = "future::plan(future::multisession, workers = 2)",
                 cluster = "future::plan(future::cluster, workers = 2)")
futureCase <- function(plan, planName) {
  dir <- tempfile("korvelin-future-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  file.create(log)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(korvelin))",
    "options(korvelin.check_convergence = FALSE)",
    sprintf("say <- function(...) cat(..., '\\n', file = %s, append = TRUE)", deparse(log)),
    plan,
    "o <- as.data.frame(nlme::Orthodont)",
    "fit <- function(iter, burnin = iter / 2, seed = 7) korvelin(distance ~ age, random = ~ 1 | Subject,",
    "  data = o, components = 3, iter = iter, burnin = burnin, chains = 2, seed = seed, progress = FALSE)",
    "ref <- fit(200)",
    "say('ready', Sys.getpid())",
    "for (k in 1:2) {",
    "  say('start', k)",
    "  outcome <- tryCatch({ fit(1e8, 1e8 - 1, seed = 1); 'finished' },",
    "                      interrupt = function(e) 'interrupted', error = conditionMessage)",
    "  say('stopped', k, outcome)",
    "  t0 <- Sys.time()",
    "  again <- fit(200)",
    "  say('next', k, identical(again$draws, ref$draws), as.numeric(difftime(Sys.time(), t0, units = 'secs')))",
    "}"), file.path(dir, "child.R"))
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), shQuote(file.path(dir, "child.R"))),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "out"), wait = FALSE)
  lines <- function() readLines(log, warn = FALSE)
  waitFor <- function(pattern, seconds) {
    t0 <- Sys.time()
    repeat {
      hit <- grep(pattern, lines(), value = TRUE)
      if (length(hit)) return(trimws(hit[1]))
      if (difftime(Sys.time(), t0, units = "secs") > seconds) return(NA_character_)
      Sys.sleep(0.05)
    }
  }
  bad <- character(0)
  ready <- waitFor("^ready ", 120)
  if (is.na(ready)) return(sprintf("future %s: the child did not start its workers", planName))
  pid <- as.integer(strsplit(ready, " ")[[1]][2])
  # The child's group: the child and its workers, whatever state they end in.
  # The kill program, not the shell's: dash's kill takes no process group.
  group <- function(signal) {
    system2(Sys.which("kill"), c("-s", signal, "--", paste0("-", pid)), stdout = FALSE, stderr = FALSE)
  }
  on.exit(group("KILL"), add = TRUE)
  for (k in 1:2) {
    what <- c("the calling process", "its process group")[k]
    if (is.na(waitFor(paste0("^start ", k), 60))) {
      bad <- c(bad, sprintf("future %s: round %d did not start", planName, k))
      break
    }
    Sys.sleep(3)  # the workers are in their chains
    if (k == 1) tools::pskill(pid, tools::SIGINT) else group("INT")
    stopped <- waitFor(paste0("^stopped ", k), 30)
    if (is.na(stopped) || !grepl("interrupted$", stopped)) {
      bad <- c(bad, sprintf("future %s: an interrupt of %s did not stop the fit (%s)", planName, what, stopped))
      break
    }
    done <- waitFor(paste0("^next ", k), 60)
    if (is.na(done)) {
      bad <- c(bad, sprintf("future %s: after an interrupt of %s the next fit did not finish within 60 s",
                            planName, what))
      break
    }
    f <- strsplit(done, " ")[[1]]
    took <- as.numeric(f[4])
    cat(sprintf("  future %s: interrupt of %s: the next fit took %.1f s, same draws as before: %s\n",
                planName, what, took, f[3]))
    if (f[3] != "TRUE") bad <- c(bad, sprintf("future %s: after an interrupt of %s the next fit drew otherwise", planName, what))
    if (!(took < 5)) bad <- c(bad, sprintf("future %s: after an interrupt of %s the next fit took %.1f s, not under 5 s",
                                           planName, what, took))
  }
  bad
}
if (!requireNamespace("future.apply", quietly = TRUE) || !nzchar(Sys.which("setsid")) ||
    !nzchar(Sys.which("kill"))) {
  cat("  future: skipped (needs future.apply, setsid and kill)\n")
} else {
  for (p in names(futurePlans)) failures <- c(failures, futureCase(futurePlans[[p]], p))
}

if (length(failures)) {
  cat("interrupt: FAILED\n", paste0("  ", failures, "\n"), sep = "")
  quit(status = 1L)
}
cat("interrupt: OK\n")
