# Long joint-distribution check of the sampler (run by `make joint`): z-scores of prior moments against sweeps that redraw the response, for both base-distribution forms and with each mixture move.
#
# Usage: Rscript bench/joint.R [--sweeps N] [--chains C] [--cores K]
#          [--prior M] [--seed S] [--thin T] [--burnin B] [--batches B]
#          [--out FILE]
# --sweeps is per chain, after the burn-in. --out also writes the tables, as
# markdown, to FILE. Every form runs from the same seeds, so the tables
# differ only through the base-distribution step or the mixture moves.
# The move forms use the component form of the base distribution.

suppressPackageStartupMessages(library(korvelin))

opts <- list(sweeps = 2.5e6, chains = 4, cores = 2, prior = 1e6,
             seed = 20040, thin = 10, burnin = 5000, batches = 50, out = "")
argv <- commandArgs(trailingOnly = TRUE)
# The command as printed leaves out where the copy goes.
given <- local({
  at <- which(argv == "--out")
  if (length(at)) argv[-c(at, at + 1)] else argv
})
while (length(argv)) {
  key <- sub("^--", "", argv[1])
  if (!key %in% names(opts) || length(argv) < 2) {
    stop("usage: joint.R [--sweeps N] [--chains C] [--cores K] [--prior M] ",
         "[--seed S] [--thin T] [--burnin B] [--batches B] [--out FILE]")
  }
  opts[[key]] <- if (key == "out") argv[2] else as.numeric(argv[2])
  argv <- argv[-(1:2)]
}

# The simulators live with the tests, so that the CI version and this one
# cannot drift apart.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "..", "tests", "testthat", "helper-joint.R"))

configs <- list(
  list(effectDim = 1, nFixed = 2, alphaMode = 2),
  list(effectDim = 2, nFixed = 1, alphaMode = 2),
  list(effectDim = 1, nFixed = 1, alphaMode = 1),
  list(effectDim = 1, nFixed = 2, alphaMode = 3),
  list(effectDim = 2, nFixed = 2, alphaMode = 3)
)
models <- lapply(configs, function(cf) do.call(jointModel, cf))
forms <- c("components", "units")
moveForms <- list(alphaGivenLabels = "alphaGivenLabels", labelSwaps = "labelSwaps",
                  splitMerge = "splitMerge", collapsedLabels = "collapsedLabels",
                  "all four" = c("alphaGivenLabels", "labelSwaps", "splitMerge",
                                 "collapsedLabels"))
allForms <- c(forms, names(moveForms))

started <- proc.time()[["elapsed"]]

# One job per chain; each seeds itself, so the result does not depend on how
# the jobs are spread over the cores.
jobs <- expand.grid(chain = seq_len(opts$chains), form = allForms,
                    config = seq_along(models), stringsAsFactors = FALSE)
runJob <- function(j) {
  set.seed(opts$seed + 1000 * jobs$config[j] + jobs$chain[j])
  model <- models[[jobs$config[j]]]
  form <- jobs$form[j]
  moves <- moveForms[[form]]
  draws <- jointChain(model, if (is.null(moves)) form else "components", opts$burnin,
                      opts$sweeps %/% opts$thin, opts$thin, moves)
  jointChainSummary(draws, opts$batches)
}
apply_ <- if (.Platform$OS.type == "unix" && opts$cores > 1) {
  function(X, FUN) parallel::mclapply(X, FUN, mc.cores = opts$cores,
                                      mc.preschedule = FALSE)
} else {
  lapply
}
summaries <- apply_(seq_len(nrow(jobs)), runJob)
failed <- vapply(summaries, inherits, logical(1), "try-error")
if (any(failed)) stop("a chain failed: ", summaries[[which(failed)[1]]])

priors <- lapply(seq_along(models), function(i) {
  set.seed(opts$seed + i)
  jointPriorMatrix(models[[i]], jointPriorDraws(models[[i]], opts$prior))
})

tables <- lapply(seq_along(models), function(i) {
  byForm <- lapply(allForms, function(f) {
    pick <- jobs$config == i & jobs$form == f
    jointZ(priors[[i]], summaries[pick])
  })
  names(byForm) <- allForms
  byForm
})
elapsed <- proc.time()[["elapsed"]] - started

fmt <- function(x) sprintf("%.4f", x)
lines <- c(
  "# Joint-distribution check of the sampler: z-scores of a long run of bench/joint.R",
  "",
  paste0("Command: `make joint` (that is, `Rscript bench/joint.R",
         if (length(given)) paste0(" ", paste(given, collapse = " ")), "`)."),
  "",
  sprintf(paste0("%d units of %d observations, %d components; %d chains per ",
                 "form and model of %s sweeps each (every %d-th kept, after ",
                 "%d burn-in sweeps), %d batches per chain; %s prior draws."),
          models[[1]]$nUnits, models[[1]]$unitSize, models[[1]]$nComponents,
          opts$chains, format(opts$sweeps, big.mark = ",", scientific = FALSE),
          opts$thin, opts$burnin, opts$batches,
          format(opts$prior, big.mark = ",", scientific = FALSE)),
  "z = (prior mean - chain mean) / sqrt(se_prior^2 + se_chain^2).",
  "",
  "| model | components: max abs z | at | units: max abs z | at |",
  "|---|---|---|---|---|")
for (i in seq_along(models)) {
  worst <- lapply(tables[[i]], function(t) t[which.max(abs(t$z)), ])
  lines <- c(lines, sprintf("| %s | %.2f | %s | %.2f | %s |",
                            jointLabel(models[[i]]),
                            abs(worst$components$z), worst$components$quantity,
                            abs(worst$units$z), worst$units$quantity))
}
lines <- c(lines, "", "With the mixture moves (component form):", "",
           paste0("| model | ", paste(names(moveForms), collapse = ": max abs z | at | "),
                  ": max abs z | at |"),
           paste0("|---|", strrep("---|---|", length(moveForms))))
for (i in seq_along(models)) {
  cells <- vapply(names(moveForms), function(f) {
    tt <- tables[[i]][[f]]
    w <- tt[which.max(abs(tt$z)), ]
    sprintf("%.2f | %s", abs(w$z), w$quantity)
  }, "")
  lines <- c(lines, sprintf("| %s | %s |", jointLabel(models[[i]]), paste(cells, collapse = " | ")))
}
for (i in seq_along(models)) {
  tc <- tables[[i]]$components
  tu <- tables[[i]]$units
  lines <- c(lines, "", paste("##", jointLabel(models[[i]])), "",
             "| test function | prior | components | z | units | z |",
             "|---|---|---|---|---|---|",
             sprintf("| %s | %s | %s | %.2f | %s | %.2f |", tc$quantity,
                     fmt(tc$prior), fmt(tc$chain), tc$z, fmt(tu$chain), tu$z))
}
lines <- c(lines, "",
           sprintf("Run time: %.0f s on %d cores.", elapsed, opts$cores))
writeLines(lines)
if (nzchar(opts$out)) writeLines(lines, opts$out)

# For scripted use: fail when the component form or a move misses the prior,
# or the units form goes unnoticed.
compWorst <- max(vapply(tables, function(t)
  max(vapply(c("components", names(moveForms)), function(f) max(abs(t[[f]]$z)), 1)), 1))
unitsWorst <- min(vapply(tables, function(t) max(abs(t$units$z)), 1))
if (compWorst >= 4 || unitsWorst <= 4) {
  message(sprintf("joint check failed: components max |z| %.2f, units max |z| %.2f",
                  compWorst, unitsWorst))
  quit(status = 1)
}
