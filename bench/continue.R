# Size of a chain's state on S2, and the cost of one checkpoint write.
#
# Rscript bench/continue.R [--smoke]
#   The state: S2's sampler arguments (20,000 units, q = 3, 50 components,
#   10 fixed and 40 penalized coefficients) run for a few iterations with
#   the interface's run options, the state handed back measured in memory
#   and serialized. The checkpoint: a korvelin() fit of S2's data (without
#   the smooth block, which its simulated design carries only as a basis),
#   written to a checkpoint file several times.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
smoke <- "--smoke" %in% commandArgs(TRUE)
size <- if (smoke) c(200, 10, 3, 10, 40, 50) else c(20000, 10, 3, 10, 40, 50)
options(korvelin.check_convergence = FALSE)

sc <- simulate_scenario(size[1], size[2], size[3], size[4], size[5], size[6], seed = 102)
a <- sc$args
a$burnin <- 5L
a$nKeep <- 0L
a$thin <- 1L
o <- list(returnState = TRUE, lastIteration = 5L, threads = 1L)
set.seed(1, kind = "L'Ecuyer-CMRG")
raw <- korvelin:::.dpm_run(a, "components", o)
state <- list(sampler = attr(raw, "state"), rng = .Random.seed)
bytes <- as.numeric(object.size(state))
ser <- length(serialize(state, NULL))
n <- size[1]; q <- size[3]
cat(sprintf("S2 state per chain: %.0f bytes in memory (%.1f KB), %.0f serialized; 8 q n + 4 n = %.0f\n",
            bytes, bytes / 1024, ser, 8 * q * n + 4 * n))
fields <- vapply(state$sampler, function(x) as.numeric(object.size(x)), 0)
print(utils::head(sort(fields, decreasing = TRUE), 5))

# The checkpoint's cost per write on a fit of S2's data.
X <- a$fixedDesign
Z <- a$effectDesign
d <- data.frame(y = a$response, g = factor(sc$unit), X[, -1, drop = FALSE])
names(d)[-(1:2)] <- paste0("x", seq_len(ncol(X) - 1))
f <- as.formula(paste("y ~", paste(names(d)[-(1:2)], collapse = " + "), "+ (x1 + x2 | g)"))
iter <- if (smoke) 40 else 100
path <- tempfile(fileext = ".ckpt")
t0 <- proc.time()[["elapsed"]]
fit <- korvelin(f, data = d, components = size[6], iter = iter, burnin = iter / 2, chains = 1,
                seed = 1, progress = FALSE, keep = FALSE, checkpoint = path,
                checkpoint_every = iter / 2)
runSeconds <- proc.time()[["elapsed"]] - t0
setup <- fit[setdiff(names(fit), c("draws", "labels", "effect_sum", "state"))]
chains <- korvelin:::.fit_chains(fit)
packSecs <- system.time(packed <- korvelin:::.checkpoint_setup(setup))[["elapsed"]]
reps <- if (smoke) 2 else 5
secs <- vapply(seq_len(reps), function(r) {
  system.time(korvelin:::.write_checkpoint(path, packed, chains, iter, iter / 2))[["elapsed"]]
}, 0)
readSecs <- system.time(korvelin:::.read_checkpoint(path))[["elapsed"]]
cat(sprintf(paste0("checkpoint of %d units, %d kept draws of %d columns: %.1f MB on disk, ",
                   "write %.2f s (median of %d), once per run %.2f s for the data and model, ",
                   "read and check %.2f s; the run of %d iterations with 2 writes took %.1f s\n"),
            n, nrow(fit$draws[[1]]), ncol(fit$draws[[1]]), file.size(path) / 1e6, stats::median(secs),
            reps, packSecs, readSecs, iter, runSeconds))
unlink(path)
