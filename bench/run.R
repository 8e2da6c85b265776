# Benchmarks of the compiled sampler: speed against a cost floor, mixing, scaling, memory, allocations, a JAGS peer and post-processing.
#
# Rscript bench/run.R [--smoke] [--no-jags] [--no-alloc] [--reps N] [--jags-keep N] [--out FILE]
#   --smoke     one tiny scenario, one repetition, a tiny JAGS run (for CI)
#   --no-jags   skip the JAGS peer
#   --jags-keep N  monitored JAGS iterations at most (default 2000)
#   --no-alloc  skip the valgrind allocation count
#   --out FILE  also write the tables (markdown) to FILE
#   --threads-only  only the threads table (S1 and S2 on 1, 2 and 4 threads) and its target
#   --speed-only    only the one-thread speed against the floor (the floor's parts table,
#                   every scenario, no ESS, memory or later sections; a few minutes)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
source(file.path(here, "jags.R"))

argv <- commandArgs(TRUE)
flag <- function(x) x %in% argv
value <- function(x, default) bench_value(argv, x, default)
smoke <- flag("--smoke")
withJags <- !flag("--no-jags")
withAlloc <- !flag("--no-alloc") && !smoke
reps <- as.integer(value("--reps", if (smoke) 1 else 3))
outFile <- value("--out", "")
threadsOnly <- flag("--threads-only")
speedOnly <- flag("--speed-only")
t0 <- proc.time()[["elapsed"]]

report <- bench_report()
say <- report$say

# Sizes: units, observations per unit, effectDim, nFixed, nPenalized, K.
# burnin: long enough for the mixture to find its clusters from the start
# with every unit in component 1 (S1 settles in about 1,000 iterations).
scenarios <- if (smoke) {
  list(S0 = list(size = c(60, 5, 2, 3, 8, 5), seed = 100, burnin = 200,
                 seconds = 0.1, minKeepIter = 800, maxIter = 800))
} else {
  list(
    S1 = list(size = c(1000, 10, 2, 5, 20, 20), seed = 101, burnin = 1000, seconds = 3, minKeepIter = 3000),
    S2 = list(size = c(20000, 10, 3, 10, 40, 50), seed = 102, burnin = 500, seconds = 2, minKeepIter = 600),
    "S3 p=100" = list(size = c(200, 20, 1, 3, 100, 10), seed = 103, burnin = 1000, seconds = 2, minKeepIter = 3000),
    "S3 p=200" = list(size = c(200, 20, 1, 3, 200, 10), seed = 103, burnin = 1000, seconds = 2, minKeepIter = 3000),
    S4 = list(size = c(2000, 20, 8, 2, 0, 30), seed = 104, burnin = 500, seconds = 2, minKeepIter = 1000))
}

# Peak memory of one call in a fresh R process (memory.R).
child_memory <- function(size, seed, burnin, nKeep, thin) {
  rscript <- file.path(R.home("bin"), "Rscript")
  # A fixed mmap threshold: glibc otherwise raises it after large frees and
  # then serves big blocks from memory that is already resident, which the
  # high-water mark does not see.
  res <- system2(rscript, c(shQuote(file.path(here, "memory.R")),
                            size, seed, burnin, nKeep, thin), stdout = TRUE, stderr = TRUE,
                 env = "MALLOC_MMAP_THRESHOLD_=65536")
  line <- grep("^MEMORY ", res, value = TRUE)
  if (!length(line)) { cat(res, sep = "\n"); return(NULL) }
  kv <- strsplit(strsplit(sub("^MEMORY ", "", line), " ")[[1]], "=")
  setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

# Time and mix one scenario: `reps` calls with different seeds.
bench_scenario <- function(name, cfg, reps) {
  z <- cfg$size
  sc <- simulate_scenario(z[1], z[2], z[3], z[4], z[5], z[6], seed = cfg$seed)
  a <- sc$args
  # Measured before and after the runs, so that a change in the machine's
  # load during the scenario shows in both figures alike.
  floorBefore <- measure_floor(a, seconds = if (smoke) 0.2 else 1)
  setup <- setup_seconds(a)
  pilotIter <- if (smoke) 20 else 30
  pilotMs <- 1000 * (elapsed(run_sampler(a, pilotIter, 1L)) - setup) / (pilotIter + 1)
  sch <- plan_schedule(a, max(pilotMs, 1e-3), cfg$seconds, cfg$minKeepIter, cfg$burnin,
                       maxIter = if (is.null(cfg$maxIter)) Inf else cfg$maxIter)
  runs <- lapply(seq_len(reps), function(r) {
    set.seed(1000 + r)
    g0 <- gc(reset = TRUE)
    secs <- elapsed(d <- run_sampler(a, sch$burnin, sch$nKeep, sch$thin))
    g <- gc()
    ms <- 1000 * (secs - setup) / sch$nIter
    if (speedOnly) return(list(ms = ms))
    e <- draw_ess(d, a)
    list(ms = ms, secs = secs, ess = e,
         essPerSec = e / (sch$nKeep * sch$thin * ms / 1000),
         rMaxMb = sum(g[, 6]) - sum(g0[, 2]), resultMb = as.numeric(object.size(d)) / 2^20,
         draws = if (r == 1) d else NULL)
  })
  floorAll <- rbind(floorBefore, measure_floor(a, seconds = if (smoke) 0.2 else 1))
  floorMs <- median(rowSums(floorAll))
  floorParts <- apply(floorAll, 2, median)
  ms <- median(vapply(runs, `[[`, 0, "ms"))
  if (speedOnly)
    return(list(name = name, size = z, schedule = sch, setup = setup, floorMs = floorMs,
                floorParts = floorParts, ms = ms, msAll = vapply(runs, `[[`, 0, "ms"), sc = sc))
  essPerSec <- apply(sapply(runs, `[[`, "essPerSec"), 1, median)
  essMed <- apply(sapply(runs, `[[`, "ess"), 1, median)
  mem <- child_memory(z, cfg$seed, 0L, sch$nKeep, 1L)
  list(name = name, size = z, schedule = sch, setup = setup, floorMs = floorMs,
       floorParts = floorParts,
       ms = ms, msAll = vapply(runs, `[[`, 0, "ms"), ess = essMed,
       essPerSec = essPerSec, rMaxMb = max(vapply(runs, `[[`, 0, "rMaxMb")),
       resultMb = runs[[1]]$resultMb, mem = mem, sc = sc, draws = runs[[1]]$draws)
}

fmt <- function(x, d = 2) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = d))
fmtg <- function(x) ifelse(is.na(x), "NA", formatC(x, format = "g", digits = 3))
verdict <- function(ok) if (isTRUE(ok)) "met" else "MISSED"

say("# korvelin benchmarks", if (smoke) " (smoke run)" else "")
say("")
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
say(sprintf("Machine: %s; nproc %s; %s; BLAS %s", cpu,
            trimws(system("nproc", intern = TRUE)), R.version.string,
            basename(extSoftVersion()[["BLAS"]])))
say(sprintf("Date: %s UTC; korvelin %s; %d repetitions per scenario",
            format(Sys.time(), tz = "UTC"), packageVersion("korvelin"), reps))
say("")

# Threads: the same runs (the same draws) on 1, 2 and 4 threads, for each
# scenario in `sets` (its args and thinning). Each repetition times the three
# counts one after another, so that a change in the machine's load falls on
# all of them alike. Returns the medians.
threads_table <- function(sets) {
  cat("timing", paste(names(sets), collapse = " and "), "on 1, 2 and 4 threads ...\n")
  threadMs <- list()
  for (nm in names(sets)) {
    a <- sets[[nm]]$args
    st <- setup_seconds(a)
    # The scenario's own thinning: recording a draw is serial work.
    thin <- sets[[nm]]$thin
    sch <- list(burnin = if (nm == "S1") 200L else 20L, nKeep = if (nm == "S1") 1000L else 20L, thin = thin)
    sch$nIter <- sch$burnin + sch$nKeep * thin
    ms <- vapply(seq_len(reps), function(r) vapply(c(1L, 2L, 4L), function(t) {
      set.seed(4000 + r)
      1000 * (elapsed(run_sampler(a, sch$burnin, sch$nKeep, sch$thin, threads = t)) - st) / sch$nIter
    }, 0), numeric(3))
    threadMs[[nm]] <- apply(matrix(ms, nrow = 3), 1, median)
  }
  say("## Threads")
  say("")
  say(sprintf("ms/iter (median of %d repetitions, each timing 1, 2 and 4 threads in turn) with the `threads` run option ",
              reps),
      sprintf("and `normalInversion` as the interface sets it; the draws are the same for every count. nproc %s. ",
              trimws(system("nproc", intern = TRUE))),
      sprintf("Schedules: %s (the scenarios' thinning).",
              paste(vapply(names(sets), function(nm) sprintf("%s %s x %d", nm,
                    if (nm == "S1") "200 + 1000" else "20 + 20", sets[[nm]]$thin), ""), collapse = ", ")))
  say("")
  say("| scenario | 1 thread | 2 threads | 4 threads | speed-up 2 | speed-up 4 |")
  say("|---|---|---|---|---|---|")
  for (nm in names(threadMs)) {
    tm <- threadMs[[nm]]
    say(sprintf("| %s | %s | %s | %s | %s | %s |", nm, fmt(tm[1], 3), fmt(tm[2], 3), fmt(tm[3], 3),
                fmt(tm[1] / tm[2]), fmt(tm[1] / tm[3])))
  }
  say("")
  threadMs
}

if (threadsOnly) {
  # The scenarios' thinning from a pilot run, as bench_scenario plans it.
  sets <- lapply(scenarios[c("S1", "S2")], function(cfg) {
    z <- cfg$size
    a <- simulate_scenario(z[1], z[2], z[3], z[4], z[5], z[6], seed = cfg$seed)$args
    pilotMs <- 1000 * (elapsed(run_sampler(a, 30L, 1L)) - setup_seconds(a)) / 31
    list(args = a, thin = plan_schedule(a, max(pilotMs, 1e-3), cfg$seconds, cfg$minKeepIter, cfg$burnin)$thin)
  })
  threadMs <- threads_table(sets)
  sp <- threadMs$S2[1] / threadMs$S2[3]
  say(sprintf("- S2 on 4 threads against 1: %s times faster (>= 2.5: %s)", fmt(sp), verdict(sp >= 2.5)))
  if (nzchar(outFile)) writeLines(report$lines(), outFile)
  quit(save = "no")
}

results <- list()
for (nm in names(scenarios)) {
  cat("running", nm, "...\n")
  results[[nm]] <- bench_scenario(nm, scenarios[[nm]], reps)
}

if (!speedOnly) {
say("## Speed, mixing and memory")
say("")
say("ms/iter: median over repetitions of (call time - set-up time) / iterations, one thread. Floor: measured in C (bench/floor.c) for one iteration: ",
    "the iteration's variates from R's own generators + the n x K exponentials + one pass over every design at this machine's read speed ",
    "(median of 10 batches, half before and half after the runs; its parts in the next table). ESS/s: bulk ESS (posterior::ess_bulk) of the ",
    "kept draws, burn-in excluded, per second of the kept iterations; median over repetitions. ",
    "Peak: VmHWM of a fresh R process, reset just before the call (burn-in 0, same nKeep), above its RSS ",
    "before the call; R heap: gc() \"max used\" (Ncells + Vcells) after the call minus \"used\" at gc(reset = TRUE) before it; ",
    "it sees R's allocations (the result), not the C++ core's own.")
say("")
say("| scenario | n | n_i | q | nFixed | p | K | burnin + nKeep x thin | set-up s | ms/iter | floor ms | ratio | ",
    "ESS/s errorVar | ESS/s betaFixed (min) | ESS/s alpha | ESS/s nOccupied | peak MB | R heap max MB | result MB |")
say("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (r in results) {
  z <- r$size; s <- r$schedule
  peak <- if (is.null(r$mem)) NA else (r$mem[["hwmKb"]] - r$mem[["rssBeforeKb"]]) / 1024
  say(sprintf("| %s | %d | %d | %d | %d | %d | %d | %d + %d x %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
              r$name, z[1], z[2], z[3], z[4], z[5], z[6], s$burnin, s$nKeep, s$thin,
              fmt(r$setup, 3), fmt(r$ms, 3), fmt(r$floorMs, 3), fmt(r$ms / r$floorMs),
              fmtg(r$essPerSec[["errorVar"]]), fmtg(r$essPerSec[["betaFixedMin"]]),
              fmtg(r$essPerSec[["alpha"]]), fmtg(r$essPerSec[["nOccupied"]]),
              fmt(peak, 1), fmt(r$rMaxMb, 1), fmt(r$resultMb, 1)))
}
say("")
}
say("The floor's parts (ms per iteration): draws = every normal, uniform, gamma and beta of a sweep from R's C generators; ",
    "exp = n x K exponentials; read = one pass over the fixed, penalized and effect designs, a warm buffer of their size read as four streams.")
say("")
say("| scenario | draws ms | exp ms | read ms | design MB | read GB/s | floor ms | ms/iter | ratio |")
say("|---|---|---|---|---|---|---|---|---|")
for (r in results) {
  ct <- floor_counts(r$sc$args)
  say(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |", r$name, fmt(r$floorParts[["draws"]], 3),
              fmt(r$floorParts[["exps"]], 3), fmt(r$floorParts[["read"]], 3), fmt(ct$bytes / 1e6, 1),
              fmt(if (r$floorParts[["read"]] > 0) ct$bytes / r$floorParts[["read"]] / 1e6 else NA, 1),
              fmt(r$floorMs, 3), fmt(r$ms, 3), fmt(r$ms / r$floorMs)))
}
say("")
if (speedOnly) {
  say("ms/iter of each repetition: ", paste(vapply(results, function(r)
    sprintf("%s %s", r$name, paste(fmt(r$msAll, 3), collapse = ", ")), ""), collapse = "; "))
  if (nzchar(outFile)) writeLines(report$lines(), outFile)
  quit(save = "no")
}
say("Bulk ESS of the kept draws (median over repetitions):")
say("")
say("| scenario | kept draws | errorVar | betaFixed (min) | alpha | nOccupied | ms/iter of each repetition |")
say("|---|---|---|---|---|---|---|")
for (r in results)
  say(sprintf("| %s | %d | %s | %s | %s | %s | %s |", r$name, r$schedule$nKeep,
              fmt(r$ess[["errorVar"]], 0), fmt(r$ess[["betaFixedMin"]], 0), fmt(r$ess[["alpha"]], 0),
              fmt(r$ess[["nOccupied"]], 0), paste(fmt(r$msAll, 3), collapse = ", ")))
say("")

targets <- list()
if (!smoke) {
  # Scaling in the number of units: S2 with twice the units, timed alone.
  cat("running S2 with 40,000 units ...\n")
  big <- simulate_scenario(40000, 10, 3, 10, 40, 50, seed = 102)$args
  bigSetup <- setup_seconds(big)
  bigSch <- plan_schedule(big, 2 * results$S2$ms, 2, 100, 50, maxBytes = 40e6)
  bigMs <- median(vapply(seq_len(reps), function(r) {
    set.seed(2000 + r)
    1000 * (elapsed(run_sampler(big, bigSch$burnin, bigSch$nKeep, bigSch$thin)) - bigSetup) / bigSch$nIter
  }, 0))
  rm(big); invisible(gc())
  s3 <- results[["S3 p=200"]]$ms / results[["S3 p=100"]]$ms
  s2 <- bigMs / results$S2$ms

  # Memory of the result: S2 with nKeep 200.
  cat("measuring memory of S2 with nKeep 200 ...\n")
  m <- child_memory(scenarios$S2$size, scenarios$S2$seed, 10L, 200L, 1L)
  memRatio <- if (is.null(m)) NA else
    (m[["hwmKb"]] * 1024 - m[["rssBeforeKb"]] * 1024 + m[["inputBytes"]]) / (m[["resultBytes"]] + m[["inputBytes"]])

  say("## Scaling")
  say("")
  say("| comparison | ms/iter | ratio | target | |")
  say("|---|---|---|---|---|")
  say(sprintf("| S3: nPenalized 200 vs 100 | %s vs %s | %s | <= 9.2 (2^3.2) | %s |",
              fmt(results[["S3 p=200"]]$ms, 3), fmt(results[["S3 p=100"]]$ms, 3), fmt(s3), verdict(s3 <= 2^3.2)))
  say(sprintf("| S2: 40,000 vs 20,000 units | %s vs %s | %s | <= 2.2 | %s |",
              fmt(bigMs, 3), fmt(results$S2$ms, 3), fmt(s2), verdict(s2 <= 2.2)))
  say("")
  threadMs <- threads_table(lapply(results[c("S1", "S2")], function(r) list(args = r$sc$args, thin = r$schedule$thin)))
  targets$threadsS2 <- threadMs$S2[1] / threadMs$S2[3]

  say("## Memory of the result (S2, nKeep 200)")
  say("")
  if (!is.null(m)) {
    say(sprintf("Result %.1f MB, input data %.1f MB (response, fits, unitSizes, designs, penalty), peak of the call %.1f MB ",
                m[["resultBytes"]] / 2^20, m[["inputBytes"]] / 2^20, (m[["hwmKb"]] - m[["rssBeforeKb"]]) / 1024),
        sprintf("(VmHWM %.1f MB reset before the call, over VmRSS %.1f MB just before it; R heap max used %.1f MB).",
                m[["hwmKb"]] / 1024, m[["rssBeforeKb"]] / 1024, m[["rMaxUsedMb"]]))
    say(sprintf("(peak of the call + input) / (result + input) = %s; target <= 1.3: %s", fmt(memRatio, 3), verdict(memRatio <= 1.3)))
  }
  say("")
  targets$scaleS3 <- s3; targets$scaleS2 <- s2; targets$mem <- memRatio
}

if (withAlloc) {
  cat("counting heap allocations under valgrind ...\n")
  res <- system2("sh", c(shQuote(file.path(here, "alloc.sh")), "1000", "10"), stdout = TRUE, stderr = TRUE)
  per <- suppressWarnings(as.numeric(sub(".*: ", "", grep("^allocs per iteration", res, value = TRUE))))
  say("## Heap allocations in the iteration loop (S1, valgrind)")
  say("")
  for (l in grep("^allocs", res, value = TRUE)) say("    ", l)
  say("")
  say(sprintf("Allocations per iteration: %s; target < 0.01: %s", fmtg(per), verdict(isTRUE(per < 0.01))))
  say("")
  targets$alloc <- per
}

if (withJags && !requireNamespace("rjags", quietly = TRUE)) {
  say("## Peer: JAGS skipped")
  say("")
  say("rjags is not installed (Debian: apt-get install jags r-cran-rjags).")
  say("")
  withJags <- FALSE
}
if (withJags) {
  base <- results[[1]]
  sch <- base$schedule
  # The same burn-in and kept iterations as korvelin, unless that would take
  # too long: JAGS is about a hundred times slower per iteration on S1.
  jagsBurn <- if (smoke) 20L else sch$burnin
  jagsKeep <- if (smoke) 80L else min(sch$nKeep * sch$thin, as.integer(value("--jags-keep", 2000)))
  jagsIter <- jagsBurn + jagsKeep
  cat(sprintf("running JAGS on %s for %d iterations ...\n", base$name, jagsIter))
  j <- jags_peer(base$sc, jagsBurn, jagsKeep, seed = 11L)
  ratio <- base$essPerSec / j$ess * j$seconds
  say(sprintf("## Peer: JAGS %s on %s", packageVersion("rjags"), base$name))
  say("")
  say(sprintf("JAGS: %d iterations (%d burn-in, %d monitored), %.1f ms per iteration, model compiled in %.1f s; ",
              jagsIter, jagsBurn, jagsIter - jagsBurn, j$msPerIter, j$compile),
      sprintf("korvelin: %d iterations (%d burn-in, %d kept x thin %d), %.3f ms per iteration. ",
              sch$nIter, sch$burnin, sch$nKeep, sch$thin, base$ms),
      "ESS/s per second of the monitored (kept) iterations. Spline prior in JAGS: mixed-model form ",
      "(exact for the penalized part; N(0, 1e6) on the 2 null-space coefficients, flat in korvelin). ",
      "korvelin centres the unit effects when the penalized block is on; JAGS does not.")
  if (jagsKeep < sch$nKeep * sch$thin)
    say(sprintf("JAGS monitored fewer iterations than korvelin kept (%d of %d) to bound the bench's time; its ESS/s comes from those.",
                jagsKeep, sch$nKeep * sch$thin))
  say("")
  kMeans <- draw_means(base$draws, base$sc$args)
  targetsJags <- c("errorVar", "betaFixedMin", "alpha", "nOccupied")
  say("| quantity | korvelin ESS | korvelin ESS/s | JAGS ESS | JAGS ESS/s | ratio | target >= 20 | korvelin mean | JAGS mean |")
  say("|---|---|---|---|---|---|---|---|---|")
  for (q in names(ratio))
    say(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |", q, fmt(base$ess[[q]], 0), fmtg(base$essPerSec[[q]]),
                fmt(j$ess[[q]], 0), fmtg(j$ess[[q]] / j$seconds), fmtg(ratio[[q]]),
                if (q %in% targetsJags) verdict(ratio[[q]] >= 20) else "-",
                if (is.na(kMeans[[q]]) || q == "betaFixedMin") "-" else fmtg(kMeans[[q]]),
                if (is.na(j$means[[q]]) || q == "betaFixedMin") "-" else fmtg(j$means[[q]])))
  say("")
  say("Means: of the kept draws of the first korvelin repetition and of JAGS's monitored draws; ",
      "the true error variance is 0.25. betaOtherMin: the fixed coefficients other than the effect design's ",
      "copies (intercept, random slopes), whose level JAGS, with nothing to centre the unit effects, shares ",
      "with the mixture's locations.")
  say("")
  targets$jags <- ratio[targetsJags]
}

if (!smoke) {
  # Where an iteration's time goes: S1 with blocks switched off in turn.
  cat("profiling S1 by blocks ...\n")
  z <- scenarios$S1$size
  a1 <- simulate_scenario(z[1], z[2], z[3], z[4], z[5], z[6], seed = scenarios$S1$seed)$args
  variants <- list(
    "all blocks" = a1,
    "no penalized block (nPenalized 0)" = modifyList(a1, list(nPenalized = 0L)),
    "no fixed block (nFixed 0)" = modifyList(a1, list(nFixed = 0L)),
    "K = 1 (allocation trivial)" = modifyList(a1, list(nComponents = 1L)),
    "no unit effects nor mixture (effectDim 0)" = modifyList(a1, list(effectDim = 0L)))
  say("## Where the time of an S1 iteration goes")
  say("")
  say("| variant | ms/iter |")
  say("|---|---|")
  for (v in names(variants)) {
    va <- variants[[v]]
    st <- setup_seconds(va)
    ms <- median(vapply(1:3, function(r) {
      set.seed(3000 + r)
      1000 * (elapsed(run_sampler(va, 500L, 1500L)) - st) / 2000
    }, 0))
    say(sprintf("| %s | %s |", v, fmt(ms, 3)))
  }
  say("")

  say("## Targets")
  say("")
  r1 <- results$S1$ms / results$S1$floorMs; r2 <- results$S2$ms / results$S2$floorMs
  say(sprintf("- time / floor S1: %s (<= 1.3: %s); S2: %s (<= 1.3: %s)", fmt(r1), verdict(r1 <= 1.3), fmt(r2), verdict(r2 <= 1.3)))
  say(sprintf("- S2 on 4 threads against 1: %s times faster (>= 2.5: %s)", fmt(targets$threadsS2),
              verdict(targets$threadsS2 >= 2.5)))
  say(sprintf("- scaling S3 p 200/100: %s (<= 9.2: %s); S2 units 40k/20k: %s (<= 2.2: %s)",
              fmt(targets$scaleS3), verdict(targets$scaleS3 <= 2^3.2), fmt(targets$scaleS2), verdict(targets$scaleS2 <= 2.2)))
  if (!is.null(targets$alloc))
    say(sprintf("- heap allocations per iteration: %s (< 0.01: %s)", fmtg(targets$alloc), verdict(isTRUE(targets$alloc < 0.01))))
  say(sprintf("- memory (peak + input)/(result + input), S2 nKeep 200: %s (<= 1.3: %s)", fmt(targets$mem, 3), verdict(targets$mem <= 1.3)))
  if (!is.null(targets$jags))
    say(sprintf("- ESS/s korvelin / JAGS on S1: %s", paste(sprintf("%s %s (%s)", names(targets$jags), fmtg(targets$jags),
                                                                     vapply(targets$jags >= 20, verdict, "")), collapse = "; ")))
  say("")
}
if (system2(file.path(R.home("bin"), "Rscript"), c(shQuote(file.path(here, "mixing.R")), if (smoke) "--smoke")) != 0) stop("bench/mixing.R failed")
# A large fit's size and post-processing, in processes of its own.
for (line in system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(file.path(here, "postprocess.R")), if (smoke) "--smoke"),
                     stdout = TRUE)) say(line)
say(sprintf("Total bench time: %.0f s", proc.time()[["elapsed"]] - t0))
if (nzchar(outFile)) writeLines(report$lines(), outFile)
