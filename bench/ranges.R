# Mixing per iteration of the default sampler with its large-data moves (collapsed labels within ranges of components, split-merge scans in parallel) forced on, against without, on G5000.
#
# Rscript bench/ranges.R [--groups G] [--keep N] [--burnin B] [--chains C] [--only A,B]
# The moves switch on by themselves from 50,000 units (ranges) and 8,192
# units in a proposal (scans); here a test hook forces them on smaller data,
# where the usual moves can run too. ESS: posterior's bulk ESS over C chains
# (default 4) of N kept draws each (default 1,500) after B (default 1,000).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
groups <- as.integer(value("--groups", 5000))
keep <- as.integer(value("--keep", 1500))
burnin <- as.integer(value("--burnin", 1000))
chains <- as.integer(value("--chains", 4))
hook <- function(what, on) invisible(.Call("R_korvelinToolkit", what, as.integer(on), NULL, NULL,
                                           PACKAGE = "korvelin"))

fit <- korvelin(y ~ x, random = ~ x | g, data = newUserData(groups), components = 20,
                iter = 2, burnin = 1, chains = 1, seed = 1, sampler = "blocked", progress = FALSE)
a <- coerce_args(fit$args)
moves <- c(fit$options[setdiff(names(fit$options), "omitUnitMeans")],
           get(".sampler_moves", asNamespace("korvelin"))("split-merge"),
           get(".block_moves", asNamespace("korvelin"))(fit$args))
run <- function(seed) {
  a$burnin <- burnin; a$nKeep <- keep
  set.seed(seed)
  do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                   list(c(list(base = "components"), moves)), list(PACKAGE = "korvelin")))
}
only <- value("--only", "")
variants <- list(usual = c(ranged = 0, scans = 0), "parallel scans" = c(ranged = 0, scans = 1),
                 "8 ranges" = c(ranged = 8, scans = 0), "4 ranges" = c(ranged = 4, scans = 0),
                 "3 ranges" = c(ranged = 3, scans = 0), "2 ranges" = c(ranged = 2, scans = 0),
                 "2 ranges + parallel scans" = c(ranged = 2, scans = 1))
if (nzchar(only)) variants <- variants[strsplit(only, ",")[[1]]]
cat(sprintf("G%d, default sampler, %d chains x %d kept after %d; bulk ESS per 1,000 kept draws\n\n",
            groups, chains, keep, burnin))
cat("| moves | ms/iter | errorVar | betaFixed (min) | alpha | nOccupied | mean nOccupied |\n|---|---|---|---|---|---|---|\n")
for (nm in names(variants)) {
  hook("rangedScan", variants[[nm]][["ranged"]])
  hook("parallelScans", variants[[nm]][["scans"]])
  t0 <- proc.time()[["elapsed"]]
  d <- lapply(seq_len(chains), function(ch) run(105 + 7 + 1000 * (ch - 1)))
  secs <- proc.time()[["elapsed"]] - t0
  e <- draw_ess(d, a)[c("errorVar", "betaFixedMin", "alpha", "nOccupied")]
  occ <- mean(sapply(d, function(x) x[, result_columns(a)$nOccupied]))
  cat(sprintf("| %s | %.2f | %s | %.1f |\n", nm, 1000 * secs / (chains * (keep + burnin)),
              paste(sprintf("%.0f", 1000 * e / (chains * keep)), collapse = " | "), occ))
}
hook("rangedScan", 0); hook("parallelScans", 0)
