# R-hat and bulk ESS of 4 chains on the 5,000-group fit, through the interface's entry point, for samplers that korvelin() does not offer (the integrated labels).
#
# Rscript bench/chains.R [--iter N] [--burnin B] [--groups G]
# Every sampler runs the same 4 seeds on korvelin()'s own arguments, prior
# vectors and coefficient moves (those of the split-merge sampler but the
# blocked one), 4 chains at once.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
iter <- as.integer(value("--iter", 4000))
burnin <- as.integer(value("--burnin", 1000))
groups <- as.integer(value("--groups", 5000))

dat <- newUserData(groups)
fit <- korvelin(y ~ x, random = ~ x | g, data = dat, components = 20, iter = 2, burnin = 1,
                chains = 1, seed = 1, sampler = "blocked", progress = FALSE)
a <- coerce_args(fit$args)
a$burnin <- burnin
a$nKeep <- iter
options <- c(list(base = "components"), fit$options[setdiff(names(fit$options), "omitUnitMeans")])
blockMoves <- korvelin:::.block_moves(fit$args)
splitMerge <- c(korvelin:::.sampler_moves("split-merge"), blockMoves)
samplers <- list(blocked = list(), "split-merge" = splitMerge,
                 integrated = c(splitMerge, integratedLabels = TRUE))
cols <- result_columns(a)

cat(sprintf("Command: `Rscript bench/chains.R%s`; %d groups, 4 chains x %d kept after %d.\n\n",
            if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "",
            groups, iter, burnin))
cat("| sampler | seconds (4 chains at once) | R-hat nOccupied | ESS nOccupied | R-hat alpha | ESS alpha | mean nOccupied |\n")
cat("|---|---|---|---|---|---|---|\n")
for (sn in names(samplers)) {
  t0 <- proc.time()[["elapsed"]]
  runs <- parallel::mclapply(1:4, function(ch) {
    set.seed(40 + ch)
    d <- do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                          list(c(options, samplers[[sn]])), list(PACKAGE = "korvelin")))
    cbind(d[, cols$nOccupied], d[, cols$alpha])
  }, mc.cores = 4)
  secs <- proc.time()[["elapsed"]] - t0
  nO <- sapply(runs, function(d) d[, 1])
  al <- sapply(runs, function(d) d[, 2])
  cat(sprintf("| %s | %.0f | %.3f | %.0f | %.3f | %.0f | %.2f |\n", sn, secs,
              posterior::rhat(nO), posterior::ess_bulk(nO), posterior::rhat(al),
              posterior::ess_bulk(al), mean(nO)))
}
