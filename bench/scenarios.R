# Benchmark scenarios: data simulated from the model, the sampler's arguments, timed calls and the cost floor.

# The value after option `x` among a script's arguments, or `default`.
bench_value <- function(argv, x, default) {
  i <- match(x, argv)
  if (is.na(i) || i == length(argv)) default else argv[i + 1]
}

# A report printed line by line and kept for --out: say() prints and keeps,
# lines() returns what was said.
bench_report <- function() {
  out <- character()
  list(say = function(...) {
    line <- paste0(...)
    cat(line, "\n", sep = "")
    out <<- c(out, line)
  }, lines = function() out)
}

# The priors of every scenario; weakly informative so that the data decide.
bench_priors <- list(
  errorShape = 1, errorRate = 1,
  fixedVarShape = 1, fixedVarRate = 1,
  fixedMeanPriorMean = 0, fixedMeanPriorVar = 100,
  penalizedVarShape = 1, penalizedVarRate = 0.001,
  effectVarShape = 1, effectVarRate = 0.1,
  baseVarShape = 1, baseVarRate = 1,
  baseMeanPriorMean = 0, baseMeanPriorVar = 100,
  alphaShape = 2, alphaRate = 2
)

# Second-order difference penalty: constants and lines are unpenalized.
diff_penalty <- function(p) crossprod(diff(diag(p), differences = 2))

# One data set drawn from the model: fixed effects, a penalized cubic
# B-spline, and unit effects around the locations of a few true clusters.
simulate_scenario <- function(nUnits, nPerUnit, effectDim, nFixed, nPenalized,
                              nComponents, seed) {
  set.seed(seed)
  n <- nUnits; q <- effectDim; N <- n * nPerUnit
  unit <- rep(seq_len(n), each = nPerUnit)
  Z <- if (q > 1) cbind(1, matrix(rnorm(N * (q - 1)), N, q - 1)) else matrix(1, N, 1)
  # With the penalized block on, the sampler centres every dimension of the
  # unit effects, and their averages have to live in the fixed part: its first
  # q columns are then the effect design's (intercept and random slopes), as
  # in the usual mixed model. Without centring the mixture's locations carry
  # them, and fixed copies would only duplicate them.
  shared <- centred_fixed(nFixed, nPenalized, q)
  X <- cbind(Z[, seq_len(shared), drop = FALSE],
             matrix(rnorm(N * (nFixed - shared)), N, nFixed - shared))
  beta <- c(rep(1, shared), rnorm(nFixed - shared))
  if (nPenalized > 0) {
    xs <- runif(N)
    # Centred columns keep the spline's constant apart from the intercepts.
    B <- splines::bs(xs, df = nPenalized, degree = 3)[, , drop = FALSE]
    B <- sweep(B, 2, colMeans(B))
    gam <- 0.5 * cumsum(cumsum(rnorm(nPenalized, sd = 0.15)))
    gam <- gam - mean(gam)
    pen <- diff_penalty(nPenalized)
  } else {
    B <- matrix(0, N, 1); gam <- 0; pen <- matrix(0, 1, 1)
  }
  nTrue <- min(3, nComponents)
  w <- c(0.5, 0.3, 0.2)[seq_len(nTrue)]; w <- w / sum(w)
  centres <- matrix(rnorm(q * nTrue, sd = 0.5), q, nTrue)
  centres[1, ] <- c(-2, 0, 2)[seq_len(nTrue)]
  lab <- sample.int(nTrue, n, replace = TRUE, prob = w)
  b <- centres[, lab, drop = FALSE] + matrix(rnorm(q * n, sd = sqrt(0.1)), q, n)
  y <- drop(X %*% beta) + rowSums(Z * t(b)[unit, , drop = FALSE]) + rnorm(N, sd = 0.5)
  if (nPenalized > 0) y <- y + drop(B %*% gam)
  zeros <- rep(0, N)
  args <- c(list(
    nUnits = n, nObs = N, nComponents = nComponents, nFixed = nFixed,
    effectDim = q, unitSizes = rep(nPerUnit, n), response = y,
    fixedFit = zeros, centringFit = zeros, penalizedFit = zeros,
    effectFit = zeros, fixedDesign = X, penalizedDesign = B,
    effectDesign = Z, nPenalized = nPenalized, penaltyMatrix = pen,
    burnin = 0L, nKeep = 0L, thin = 1L, printEvery = .Machine$integer.max,
    penaltyRankDeficiency = if (nPenalized > 0) 2L else 0L,
    alpha = 1, alphaMode = 2L, alphaGrid = 1, alphaGridProb = 1, errorVar = 1),
    bench_priors)
  args <- coerce_args(args)
  list(args = args, unit = unit, truth = list(beta = beta, gam = gam, b = b, lab = lab))
}

# Storage modes as the compiled code reads them, done once so that a timed
# call converts nothing.
coerce_args <- function(args) {
  ints <- c("nUnits", "nObs", "nComponents", "nFixed", "effectDim",
            "nPenalized", "burnin", "nKeep", "thin", "printEvery",
            "penaltyRankDeficiency", "alphaMode")
  for (nm in names(args)) {
    if (nm %in% ints) storage.mode(args[[nm]]) <- "integer"
    else storage.mode(args[[nm]]) <- "double"
  }
  args
}

# The argument names in the compiled entry points' order.
arg_order <- function() get(".dpm_arg_names", asNamespace("korvelin"))

# One call of the compiled sampler with the given schedule.
# With `threads`, through the interface's entry point and its run options,
# as the interface sets them (the same draws).
run_sampler <- function(args, burnin, nKeep, thin = 1L, threads = NULL) {
  args$burnin <- as.integer(burnin)
  args$nKeep <- as.integer(nKeep)
  args$thin <- as.integer(thin)
  if (!is.null(threads)) {
    return(do.call(.Call, c(list("R_korvelinRun"), unname(args[arg_order()]),
                            list(list(base = "components", threads = as.integer(threads),
                                      normalInversion = identical(RNGkind()[2L], "Inversion"))),
                            list(PACKAGE = "korvelin"))))
  }
  do.call(.Call, c(list("R_DPMmodelComponents"), unname(args[arg_order()]),
                   list(PACKAGE = "korvelin")))
}

# Number of result columns for these sizes.
result_width <- function(a) {
  1 + 3 * a$nFixed + (if (a$nPenalized > 0) a$nPenalized + 1 else 0) +
    (if (a$effectDim > 0) 2 * a$effectDim * a$nUnits + 3 * a$effectDim + 2 + a$nUnits else 0)
}

# Column positions of the monitored quantities in the result.
result_columns <- function(a) {
  W <- result_width(a)
  n <- a$nUnits
  list(errorVar = 1, betaFixed = 1 + seq_len(a$nFixed),
       nOccupied = W - n - 1, alpha = W - n)
}

# Bulk ESS that reads a constant chain as having no information.
# x: one chain's draws, or a matrix of chains (one column each).
ess <- function(x) {
  if (length(x) < 8 || !is.finite(var(as.vector(x))) || var(as.vector(x)) == 0)
    return(NA_real_)
  posterior::ess_bulk(x)
}

# Bulk ESS of the monitored quantities of one result matrix, or over the
# chains of a list of them.
draw_ess <- function(draws, a) {
  cols <- result_columns(a)
  column <- if (is.list(draws)) function(j) vapply(draws, function(d) d[, j], numeric(nrow(draws[[1]])))
            else function(j) draws[, j]
  fixed <- vapply(cols$betaFixed, function(j) ess(column(j)), 0)
  c(errorVar = ess(column(cols$errorVar)),
    betaFixedMin = if (length(fixed)) min(fixed) else NA_real_,
    alpha = ess(column(cols$alpha)),
    nOccupied = ess(column(cols$nOccupied)),
    betaOtherMin = if (centred_fixed(a$nFixed, a$nPenalized, a$effectDim) > 0)
      min(fixed[-seq_len(centred_fixed(a$nFixed, a$nPenalized, a$effectDim))]) else NA_real_)
}

# Number of leading fixed-effect columns that repeat the effect design
# (simulate_scenario): all q when the effects are centred and nFixed allows.
centred_fixed <- function(nFixed, nPenalized, q) {
  if (nPenalized > 0 && q > 0 && nFixed > q) q else 0
}

# Posterior means of the monitored quantities (betaFixed: the coefficient
# with the smallest ESS).
draw_means <- function(draws, a) {
  cols <- result_columns(a)
  fixed <- vapply(cols$betaFixed, function(j) ess(draws[, j]), 0)
  c(errorVar = mean(draws[, cols$errorVar]),
    betaFixedMin = if (length(fixed)) mean(draws[, cols$betaFixed[which.min(fixed)]]) else NA_real_,
    alpha = mean(draws[, cols$alpha]), nOccupied = mean(draws[, cols$nOccupied]),
    betaOtherMin = NA)
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# The cost floor's C helper (floor.c), compiled once per R process into a
# temporary directory with R CMD SHLIB.
floor_lib <- local({
  lib <- NULL
  function(dir = if (exists("here")) here else "bench") {
    if (!is.null(lib)) return(lib)
    build <- tempfile("floor")
    dir.create(build)
    file.copy(file.path(dir, "floor.c"), build)
    out <- system(paste("cd", shQuote(build), "&&", shQuote(file.path(R.home("bin"), "R")),
                        "CMD SHLIB -o floor.so floor.c 2>&1"), intern = TRUE)
    so <- file.path(build, "floor.so")
    if (!file.exists(so)) stop("bench: floor.c does not compile:\n", paste(out, collapse = "\n"))
    lib <<- dyn.load(so)
    lib
  }
})

# What one iteration of the sampler draws: every normal, uniform, gamma (with
# the shapes of the run: large ones for the variances, which R's generator
# handles alike) and beta of the sweep.
floor_counts <- function(a) {
  n <- a$nUnits; q <- a$effectDim; K <- a$nComponents
  nF <- a$nFixed; p <- a$nPenalized; N <- a$nObs
  list(norm = as.integer(p + 2 * nF + (n * q + q + K * q) * (q > 0)),
       unif = as.integer(n * (q > 0)),
       shapes = c(N / 2, rep(1.5, nF), if (p > 0) p / 2,
                  if (q > 0) c(rep(c(K / 2, n / 2), q), 2)),
       beta = as.integer((K - 1) * (q > 0)),
       exps = n * K * (q > 0),
       # One pass over each design, in bytes.
       bytes = 8 * N * (nF + p + q))
}

# The floor of one iteration in ms, in three parts measured in C (floor.c):
# the iteration's variates from R's own generators, the n x K exponentials
# of the allocation, and one pass over every design at this machine's read
# speed for a warm buffer of the designs' size, read as four streams side by
# side (the fastest pattern here: one stream reads about half as fast).
floor_parts <- function(a, reps) {
  floor_lib()
  ct <- floor_counts(a)
  draws <- .Call("floor_variates", ct$norm, ct$unif, as.double(ct$shapes), ct$beta,
                 as.integer(reps))
  exps <- if (ct$exps > 0) .Call("floor_exp", as.integer(ct$exps), as.integer(reps)) else 0
  read <- if (ct$bytes > 0) .Call("floor_read", as.double(ct$bytes), as.integer(reps), 4L) else 0
  1000 * c(draws = draws, exps = exps, read = read)
}

# The floor's parts in 5 batches of about `seconds` / 5 s; one row per batch.
measure_floor <- function(a, seconds = 1) {
  one <- sum(floor_parts(a, 3)) / 1000
  reps <- max(3L, as.integer(ceiling(seconds / 5 / max(one, 1e-6))))
  t(vapply(1:5, function(b) floor_parts(a, reps), c(draws = 0, exps = 0, read = 0)))
}

# Read speed in GB/s of a warm buffer of `bytes`, with `streams` streams.
read_speed <- function(bytes, streams, reps = 5L) {
  floor_lib()
  bytes / .Call("floor_read", as.double(bytes), as.integer(reps), as.integer(streams)) / 1e9
}

# Run schedule for a scenario: `burnin` iterations, then kept iterations
# lasting `seconds` and at least `minKeepIter` (at most `maxIter`), thinned so
# that the result stays under `maxBytes`.
plan_schedule <- function(a, msPerIter, seconds, minKeepIter, burnin,
                          maxBytes = 160e6, maxIter = Inf) {
  keepIter <- min(maxIter, max(minKeepIter, ceiling(1000 * seconds / msPerIter)))
  maxKeep <- max(20, floor(maxBytes / (8 * result_width(a))))
  thin <- as.integer(max(1, ceiling(keepIter / maxKeep)))
  nKeep <- as.integer(floor(keepIter / thin))
  burnin <- as.integer(burnin)
  list(burnin = burnin, nKeep = nKeep, thin = thin,
       nIter = burnin + nKeep * thin)
}

# Time of the set-up alone (a call that runs no iteration).
setup_seconds <- function(args) {
  median(vapply(1:3, function(i) elapsed(run_sampler(args, 0L, 0L)), 0))
}

# The mixing benches' 5,000-group case, for any number of groups: groups of
# 10 observations, random intercept and slope, three true clusters.
newUserData <- function(groups) {
  set.seed(5000)
  g <- rep(seq_len(groups), each = 10)
  x <- rnorm(length(g))
  cl <- sample(3, groups, TRUE, c(0.5, 0.3, 0.2))
  b0 <- c(-2, 0, 2)[cl] + rnorm(groups, sd = 0.3)
  b1 <- c(0.5, -0.5, 1)[cl] + rnorm(groups, sd = 0.3)
  data.frame(y = 1 + b0[g] + (0.5 + b1[g]) * x + rnorm(length(g), sd = 0.5),
             x = x, g = factor(g))
}

# G groups of n observations on x in [-1, 1], random intercept and slope
# from three clusters of sizes 50/30/20%: the large fits of the
# post-processing benches. Group names padded to `width` digits.
three_cluster_data <- function(G, n, width = 6L) {
  g <- rep(seq_len(G), each = n)
  x <- rep(seq(-1, 1, length.out = n), G)
  cl <- sample.int(3, G, replace = TRUE, prob = c(0.5, 0.3, 0.2))
  b0 <- c(-2, 0, 3)[cl] + rnorm(G, sd = 0.3)
  b1 <- c(1, -0.5, 0)[cl] + rnorm(G, sd = 0.2)
  data.frame(y = b0[g] + b1[g] * x + rnorm(G * n, sd = 0.5), x = x,
             g = factor(sprintf(paste0("g%0", width, "d"), g)))
}

# A field of this process's /proc status in kB (VmRSS, VmHWM).
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
