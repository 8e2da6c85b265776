# How fast each sampler leaves the start with every unit in one component: block means of nOccupied and alpha along one chain of S2.
#
# Rscript bench/transient.R [--iter N] [--block B]
# One chain per sampler from the entry point's own start (seed 201 for
# each), every 10th iteration kept, means over blocks of B iterations.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(korvelin))
source(file.path(here, "scenarios.R"))
argv <- commandArgs(TRUE)
value <- function(x, default) bench_value(argv, x, default)
iter <- as.integer(value("--iter", 6000))
block <- as.integer(value("--block", 500))
thin <- 10L
stopifnot(block %% thin == 0, iter %% block == 0)

a <- simulate_scenario(20000, 10, 3, 10, 40, 50, seed = 102)$args
cols <- result_columns(a)
a$burnin <- 0L
a$nKeep <- iter %/% thin
a$thin <- thin
samplers <- list(blocked = list(),
                 "split-merge" = korvelin:::.sampler_moves("split-merge"))
out <- parallel::mclapply(samplers, function(moves) {
  set.seed(201)
  d <- do.call(.Call, c(list("R_korvelinRun"), unname(a[arg_order()]),
                        list(c(list(base = "components"), moves)), list(PACKAGE = "korvelin")))
  b <- rep(seq_len(iter %/% block), each = block %/% thin)
  rbind(nOccupied = tapply(d[, cols$nOccupied], b, mean), alpha = tapply(d[, cols$alpha], b, mean))
}, mc.cores = 2)
cat(sprintf("Command: `Rscript bench/transient.R%s`; S2, means over blocks of %d iterations.\n\n",
            if (length(argv)) paste0(" ", paste(argv, collapse = " ")) else "", block))
ends <- seq(block, iter, by = block)
cat("| sampler | quantity |", paste(ends, collapse = " | "), "|\n")
cat("|---|---|", strrep("---|", length(ends)), "\n", sep = "")
for (sn in names(out)) for (qn in rownames(out[[sn]]))
  cat(sprintf("| %s | %s | %s |\n", sn, qn,
              paste(formatC(out[[sn]][qn, ], format = "f", digits = if (qn == "alpha") 2 else 1),
                    collapse = " | ")))
