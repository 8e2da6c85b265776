# One S1 call for the heap-allocation count: run under valgrind by alloc.sh.
# R -d valgrind -f bench/alloc.R --args <burnin> <nKeep>
suppressPackageStartupMessages(library(korvelin))
here <- Sys.getenv("KORVELIN_BENCH_DIR", "bench")
source(file.path(here, "scenarios.R"))
v <- as.integer(commandArgs(TRUE))
sc <- simulate_scenario(1000, 10, 2, 5, 20, 20, seed = 101)
set.seed(7)
d <- run_sampler(sc$args, v[1], v[2])
cat("rows", nrow(d), "\n")
