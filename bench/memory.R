# Peak memory of one sampler call, measured in a fresh R process.
#
# Rscript bench/memory.R nUnits nPerUnit effectDim nFixed nPenalized nComponents seed burnin nKeep thin
# The kernel's high-water mark (VmHWM) is reset just before the call by
# writing 5 to /proc/self/clear_refs, so it then measures the call alone on
# top of what the process already holds.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))

v <- as.numeric(commandArgs(TRUE))
sc <- simulate_scenario(v[1], v[2], v[3], v[4], v[5], v[6], seed = v[7])
a <- sc$args
rm(sc)
dataArgs <- c("unitSizes", "response", "fixedFit", "centringFit", "penalizedFit",
              "effectFit", "fixedDesign", "penalizedDesign", "effectDesign",
              "penaltyMatrix")
inputBytes <- sum(vapply(a[dataArgs], function(x) as.numeric(object.size(x)), 0))
invisible(gc())
rssBefore <- status_kb("VmRSS")
resetOk <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
g0 <- gc(reset = TRUE)
hwmStart <- status_kb("VmHWM")
d <- run_sampler(a, v[8], v[9], v[10])
hwm <- status_kb("VmHWM")
g <- gc()
# R's own heap during the call: "max used" (column 6, Mb) over "used" at the
# reset (column 2), Ncells and Vcells together.
rMaxMb <- sum(g[, 6]) - sum(g0[, 2])
cat(sprintf("MEMORY reset=%d rssBeforeKb=%.0f hwmStartKb=%.0f hwmKb=%.0f inputBytes=%.0f resultBytes=%.0f rMaxUsedMb=%.1f\n",
            resetOk, rssBefore, hwmStart, hwm, inputBytes, as.numeric(object.size(d)), rMaxMb))
