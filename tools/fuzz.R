# Fuzzes the compiled entry points with malformed argument lists, in child R processes that may crash.
#
# Usage: Rscript tools/fuzz.R --cases N [--seed S] [--jobs J] [--batch B]
#          [--timeout SECONDS] [--case-timeout SECONDS] [--mem-mb MB] [--no-huge]
#          [--out DIR]
#        Rscript tools/fuzz.R --replay I [--seed S]     (one case, in this process)
#
# Every case is a small valid model with one to three arguments broken. Each
# case must end in a result of the right shape or an R error with a message;
# a child that dies is a crash, one killed by the timeout is a hang, and the
# case it had started (logged before the call) is blamed.

fuzz_opts <- function(args) {
  o <- list(cases = 300L, seed = 1L, jobs = 2L, batch = 0L, timeout = 0L,
            case_timeout = 60L,
            mem_mb = 3000L, huge = TRUE, out = "", child = FALSE, from = 0L,
            to = 0L, file = "", replay = NA_integer_)
  i <- 1L
  while (i <= length(args)) {
    a <- args[[i]]
    val <- if (i < length(args)) args[[i + 1L]] else NA_character_
    switch(a,
      "--cases" = { o$cases <- as.integer(val); i <- i + 1L },
      "--seed" = { o$seed <- as.integer(val); i <- i + 1L },
      "--jobs" = { o$jobs <- as.integer(val); i <- i + 1L },
      "--batch" = { o$batch <- as.integer(val); i <- i + 1L },
      "--timeout" = { o$timeout <- as.integer(val); i <- i + 1L },
      "--case-timeout" = { o$case_timeout <- as.integer(val); i <- i + 1L },
      "--mem-mb" = { o$mem_mb <- as.integer(val); i <- i + 1L },
      "--out" = { o$out <- val; i <- i + 1L },
      "--from" = { o$from <- as.integer(val); i <- i + 1L },
      "--to" = { o$to <- as.integer(val); i <- i + 1L },
      "--file" = { o$file <- val; i <- i + 1L },
      "--replay" = { o$replay <- as.integer(val); i <- i + 1L },
      "--no-huge" = { o$huge <- FALSE },
      "--child" = { o$child <- TRUE },
      stop("unknown option ", a)
    )
    i <- i + 1L
  }
  o
}

argNames <- get(".dpm_arg_names", asNamespace("korvelin"))
intArgs <- get(".dpm_int_args", asNamespace("korvelin"))
matrixArgs <- get(".dpm_matrix_args", asNamespace("korvelin"))
vectorArgs <- c("unitSizes", "response", "fixedFit", "centringFit",
                "penalizedFit", "effectFit", "alphaGrid", "alphaGridProb")
realArgs <- setdiff(argNames, c(intArgs, matrixArgs, vectorArgs))
hyperArgs <- setdiff(realArgs, c("alpha", "errorVar"))

pick <- function(x) x[[sample.int(length(x), 1L)]]

# A small valid model: a few units, every block switched on or off at random.
validCase <- function() {
  n <- sample(1:4, 1L)
  q <- sample(0:2, 1L)
  pF <- sample(0:2, 1L)
  pP <- sample(0:3, 1L)
  K <- sample(1:4, 1L)
  sizes <- as.double(sample(0:4, n, replace = TRUE))
  if (runif(1) < 0.05) sizes[] <- 0            # no observations at all
  else if (sum(sizes) == 0) sizes[1] <- 2
  N <- as.integer(sum(sizes))
  if (runif(1) < 0.2) sizes <- sizes + runif(n, 0, 0.99)  # truncated toward 0
  X <- matrix(rnorm(N * pF), N, pF)
  if (pF > 0) X[, 1] <- 1
  Z <- matrix(runif(N * pP), N, pP)
  E <- matrix(rnorm(N * q), N, q)
  if (q > 0) E[, 1] <- 1
  # A ridge keeps the penalty proper, so that a model without data is still
  # a valid one.
  Kp <- if (pP >= 3) crossprod(diff(diag(pP), differences = 2)) + diag(0.1, pP)
        else diag(1, pP)
  def <- 0L
  fit <- function() if (runif(1) < 0.5) numeric(N) else rnorm(N, 0, 0.3)
  G <- sample(1:4, 1L)
  list(
    nUnits = n, nObs = N, nComponents = K, nFixed = pF, effectDim = q,
    unitSizes = sizes, response = rnorm(N, 1, 1), fixedFit = fit(),
    centringFit = fit(), penalizedFit = fit(), effectFit = fit(),
    fixedDesign = X, penalizedDesign = Z, effectDesign = E, nPenalized = pP,
    penaltyMatrix = Kp, burnin = sample(0:3, 1L), nKeep = sample(0:3, 1L),
    thin = sample(1:2, 1L),
    printEvery = if (runif(1) < 0.1) 1L else 1000000L,
    errorShape = runif(1, 0.5, 3), errorRate = runif(1, 0.5, 3),
    fixedVarShape = runif(1, 0.5, 3), fixedVarRate = runif(1, 0.5, 3),
    fixedMeanPriorMean = rnorm(1), fixedMeanPriorVar = runif(1, 1, 10),
    penaltyRankDeficiency = def,
    penalizedVarShape = runif(1, 0.5, 3), penalizedVarRate = runif(1, 0.5, 3),
    effectVarShape = runif(1, 0.5, 3), effectVarRate = runif(1, 0.5, 3),
    baseVarShape = runif(1, 0.5, 3), baseVarRate = runif(1, 0.5, 3),
    baseMeanPriorMean = rnorm(1), baseMeanPriorVar = runif(1, 1, 10),
    alpha = runif(1, 0.2, 3), alphaMode = sample(1:3, 1L),
    alphaShape = runif(1, 0.5, 3), alphaRate = runif(1, 0.5, 3),
    alphaGrid = sort(runif(G, 0.1, 5)), alphaGridProb = runif(G, 0.1, 1),
    errorVar = runif(1, 0.2, 2))
}

# Values that break an argument whatever its form.
foreignValues <- list(
  null = function(x) NULL,
  character = function(x) if (length(x)) as.character(x) else "a",
  logicalNA = function(x) NA,
  logical = function(x) rep(TRUE, max(1L, length(x))),
  list = function(x) as.list(if (length(x)) x else 1),
  complex = function(x) complex(real = if (length(x)) as.vector(x) else 1),
  closure = function(x) function() 1,
  builtin = function(x) sum,
  environment = function(x) new.env(),
  symbol = function(x) as.name("korvelin"),
  raw = function(x) as.raw(1:3),
  dataFrame = function(x) data.frame(a = 1:2, b = c(1, 2)),
  factor = function(x) factor(c("a", "b")),
  swapStorage = function(x) {
    if (is.integer(x)) { storage.mode(x) <- "double" }
    else if (is.double(x)) { storage.mode(x) <- "integer" }
    x
  },
  empty = function(x) x[0]
)

hugeInt <- c(.Machine$integer.max, -.Machine$integer.max, 2^30, 2^28, 2^26)
intValues <- list(
  zero = function(x) 0L, minus = function(x) -1L, one = function(x) 1L,
  big = function(x) 1000L, na = function(x) NA_integer_,
  intMax = function(x) .Machine$integer.max,
  intMin = function(x) -.Machine$integer.max,
  twoThirty = function(x) as.integer(2^30),
  plusOne = function(x) x + 1L, minusOne = function(x) x - 1L,
  long = function(x) c(x, 7L, -3L),
  altrep = function(x) x:(x + 2L),
  named = function(x) c(value = x),
  matrix = function(x) matrix(x, 1, 1)
)
realValues <- list(
  zero = function(x) 0, minus = function(x) -1, negative = function(x) -x,
  nan = function(x) NaN, na = function(x) NA_real_, inf = function(x) Inf,
  minusInf = function(x) -Inf, huge = function(x) 1e308,
  minusHuge = function(x) -1e308, tiny = function(x) 5e-324,
  small = function(x) 1e-300, big = function(x) 1e300,
  long = function(x) c(x, NaN, -1), matrix = function(x) matrix(x, 1, 1)
)
vectorValues <- list(
  len0 = function(x) numeric(0), len1 = function(x) 1,
  shorter = function(x) x[-1], longer = function(x) c(x, 1),
  na = function(x) replace(c(x, 0)[seq_along(x)], 1L, NA_real_),
  nan = function(x) if (length(x)) replace(x, sample.int(length(x), 1L), NaN) else NaN,
  inf = function(x) if (length(x)) replace(x, sample.int(length(x), 1L), Inf) else Inf,
  minusInf = function(x) if (length(x)) replace(x, sample.int(length(x), 1L), -Inf) else -Inf,
  huge = function(x) if (length(x)) x * 1e300 else 1e300,
  tiny = function(x) x * 1e-300,
  negative = function(x) -x,
  column = function(x) matrix(x, ncol = 1),
  row = function(x) matrix(x, nrow = 1),
  oneByOne = function(x) matrix(1, 1, 1),
  array1d = function(x) array(x, length(x)),
  array3d = function(x) array(x, c(length(x), 1, 1)),
  integer = function(x) { y <- round(x); storage.mode(y) <- "integer"; y }
)
matrixValues <- list(
  noDim = function(x) as.vector(x),
  transposed = function(x) t(x),
  extraRow = function(x) rbind(x, 1),
  extraCol = function(x) cbind(x, 1),
  dropRow = function(x) x[-1, , drop = FALSE],
  dropCol = function(x) x[, -1, drop = FALSE],
  empty = function(x) matrix(0, 0, 0),
  oneByOne = function(x) matrix(1, 1, 1),
  integer = function(x) { y <- round(x); storage.mode(y) <- "integer"; y },
  logical = function(x) x > 0,
  na = function(x) if (length(x)) replace(x, 1L, NA_real_) else x,
  nan = function(x) if (length(x)) replace(x, sample.int(length(x), 1L), NaN) else x,
  inf = function(x) if (length(x)) replace(x, sample.int(length(x), 1L), Inf) else x,
  zeros = function(x) x * 0,
  negated = function(x) -x,
  huge = function(x) x * 1e300,
  asymmetric = function(x) { if (length(x)) x[1L] <- x[1L] + 5; x },
  array3d = function(x) array(x, c(dim(x), 1L)),
  dataFrame = function(x) as.data.frame(x)
)

# Mutations that break the relations between arguments rather than one form.
structuredMutations <- list(
  sizesDoNotAdd = function(a) { a$unitSizes[1] <- a$unitSizes[1] + pick(c(1, -1, 2)); a },
  sizeNegative = function(a) { a$unitSizes[1] <- pick(c(-1, -0.5, -1e10, -Inf)); a },
  sizeHuge = function(a) { a$unitSizes[1] <- pick(c(2^31, 2^31 - 1, 1e300, 2^53)); a },
  sizeNaN = function(a) { a$unitSizes[length(a$unitSizes)] <- pick(c(NaN, NA, Inf)); a },
  sizesShiftedBetweenUnits = function(a) {
    if (length(a$unitSizes) > 1) { a$unitSizes[1] <- a$unitSizes[1] + 1; a$unitSizes[2] <- a$unitSizes[2] - 1 }
    a
  },
  nUnitsOff = function(a) { a$nUnits <- a$nUnits + pick(c(-1L, 1L, 100L)); a },
  nObsOff = function(a) { a$nObs <- pick(c(-5L, 0L, a$nObs + 3L, NA_integer_, .Machine$integer.max)); a },
  blockSizeOff = function(a) {
    nm <- pick(c("nFixed", "nPenalized", "effectDim"))
    a[[nm]] <- a[[nm]] + pick(c(-1L, 1L)); a
  },
  noObservations = function(a) {
    N <- 0L; a$unitSizes[] <- 0; a$nObs <- 0L
    for (v in c("response", "fixedFit", "centringFit", "penalizedFit", "effectFit")) a[[v]] <- numeric(0)
    for (m in c("fixedDesign", "penalizedDesign", "effectDesign")) a[[m]] <- a[[m]][0, , drop = FALSE]
    a
  },
  gridEmpty = function(a) { a$alphaMode <- 3L; a$alphaGrid <- numeric(0); a$alphaGridProb <- numeric(0); a },
  gridMismatch = function(a) { a$alphaMode <- 3L; a$alphaGridProb <- c(a$alphaGridProb, 0.5); a },
  gridBadValue = function(a) { a$alphaMode <- 3L; a$alphaGrid[1] <- pick(c(0, -1, NaN, Inf, -Inf, NA)); a },
  gridBadProb = function(a) { a$alphaMode <- 3L; a$alphaGridProb[1] <- pick(c(-1, NaN, Inf, NA)); a },
  gridAllZero = function(a) { a$alphaMode <- 3L; a$alphaGridProb[] <- 0; a },
  gridExtreme = function(a) { a$alphaMode <- 3L; a$alphaGrid[1] <- pick(c(1e300, 5e-324, 1e-300, 1e15)); a },
  gridSingle = function(a) { a$alphaMode <- 3L; a$alphaGrid <- pick(c(0.5, 1e200)); a$alphaGridProb <- pick(c(0, 1)); a },
  gridTiny = function(a) { a$alphaMode <- 3L; a$alphaGridProb[] <- 5e-324; a },
  gridLongMode2 = function(a) { a$alphaMode <- 2L; a$alphaGrid <- numeric(0); a$alphaGridProb <- c(1, 2, 3); a },
  alphaModeOdd = function(a) { a$alphaMode <- pick(c(0L, 4L, -1L, NA_integer_, .Machine$integer.max)); a },
  alphaExtreme = function(a) { a$alpha <- pick(c(0, -1, NaN, Inf, 1e300, 5e-324)); a$alphaMode <- pick(c(1L, 2L)); a },
  manyComponents = function(a) { a$nComponents <- pick(c(50L, 1000L, 100000L)); a },
  componentsNonPositive = function(a) { a$nComponents <- pick(c(0L, -1L, NA_integer_, -.Machine$integer.max)); a },
  errorVarBad = function(a) { a$errorVar <- pick(c(-1, 0, NaN, Inf, -Inf, 1e-300, 1e300, 5e-324)); a },
  penaltyNegative = function(a) { a$penaltyMatrix <- -a$penaltyMatrix - diag(1, nrow(a$penaltyMatrix)); a },
  penaltyIndefinite = function(a) {
    p <- nrow(a$penaltyMatrix)
    if (p > 0) a$penaltyMatrix[p, p] <- -1e6
    a
  },
  penaltyRankOdd = function(a) { a$penaltyRankDeficiency <- pick(c(-1L, 100L, NA_integer_, .Machine$integer.max, -.Machine$integer.max)); a },
  responseHuge = function(a) { a$response <- a$response * pick(c(1e200, 1e300, 1e160)); a },
  responseNaN = function(a) { if (length(a$response)) a$response[1] <- pick(c(NaN, Inf, -Inf)); a },
  designHuge = function(a) { nm <- pick(c("fixedDesign", "penalizedDesign", "effectDesign")); a[[nm]] <- a[[nm]] * 1e200; a },
  collinearDesign = function(a) {
    if (ncol(a$fixedDesign) >= 2) a$fixedDesign[, 2] <- a$fixedDesign[, 1]
    a$errorVar <- pick(c(1e-300, 1))
    a
  },
  scheduleOdd = function(a) {
    nm <- pick(c("thin", "printEvery", "burnin", "nKeep"))
    a[[nm]] <- pick(c(0L, -1L, NA_integer_, -.Machine$integer.max)); a
  },
  scheduleOverflow = function(a) {
    switch(sample.int(3L, 1L),
           { a$thin <- 65536L; a$nKeep <- 65536L },
           { a$burnin <- .Machine$integer.max; a$nKeep <- 1L },
           { a$thin <- .Machine$integer.max; a$nKeep <- 2L })
    a
  },
  hyperInvalid = function(a) {
    for (nm in sample(hyperArgs, sample(1:3, 1L))) a[[nm]] <- pick(c(0, -1, -0.75, NaN, Inf, -Inf, 1e300))
    a
  },
  fitsDisagree = function(a) {
    nm <- pick(c("fixedFit", "centringFit", "penalizedFit", "effectFit"))
    a[[nm]] <- c(a[[nm]], 0); a
  }
)

# Mutations whose point is an allocation too large to make: they need a
# memory limit to fail fast, and the sanitizers' allocators abort instead of
# throwing, so they can be left out.
hugeMutations <- list(
  hugeComponents = function(a) { a$nComponents <- pick(as.integer(hugeInt[hugeInt > 0])); a },
  hugeKeep = function(a) { a$nKeep <- pick(c(as.integer(2^30), .Machine$integer.max)); a$thin <- 1L; a$burnin <- 0L; a },
  hugeUnitsNoData = function(a) {
    n <- pick(c(as.integer(2^18), as.integer(2^20)))
    a$nUnits <- n; a$unitSizes <- c(a$unitSizes, numeric(n - length(a$unitSizes)))
    a$effectDim <- max(1L, a$effectDim)
    if (ncol(a$effectDesign) != a$effectDim) a$effectDesign <- matrix(1, length(a$response), a$effectDim)
    a$nKeep <- 1L; a$burnin <- 0L
    a
  }
)

# One argument of its own form broken. Without huge allocations, the sizes
# that the sampler would allocate in full keep to ordinary values.
mutateArgument <- function(a, nm, huge = TRUE) {
  pool <- if (nm %in% intArgs) intValues else if (nm %in% matrixArgs) matrixValues
          else if (nm %in% vectorArgs) vectorValues else realValues
  if (!huge && nm %in% c("nComponents", "nKeep", "nUnits"))
    pool <- pool[setdiff(names(pool), c("intMax", "twoThirty"))]
  if (runif(1) < 0.25) pool <- foreignValues
  kind <- sample(names(pool), 1L)
  v <- pool[[kind]](a[[nm]])
  if (is.null(v)) a[nm] <- list(NULL) else a[[nm]] <- v
  list(a = a, what = paste0(nm, ":", kind))
}

# Case i: a valid model (about one in twenty left valid) with one to three
# mutations, and the entry point to call. Built from its own seed only.
makeFuzzCase <- function(i, seed, huge = TRUE) {
  set.seed(seed * 100003L + i)
  a <- validCase()
  what <- character(0)
  if (runif(1) >= 0.05) {
    for (m in seq_len(sample(1:3, 1L, prob = c(0.5, 0.3, 0.2)))) {
      u <- runif(1)
      if (u < 0.45) {
        f <- function(a) mutateArgument(a, sample(argNames, 1L), huge)
      } else {
        pool <- if (u < 0.97 || !huge) structuredMutations else hugeMutations
        k <- sample(names(pool), 1L)
        f <- function(a) list(a = pool[[k]](a), what = k)
      }
      # A relation cannot be broken once an earlier mutation replaced one of
      # its arguments by something foreign; that mutation is then skipped.
      r <- tryCatch(suppressWarnings(f(a)), error = function(e) NULL)
      if (!is.null(r)) {
        a <- r$a
        what <- c(what, r$what)
      }
    }
  }
  # A schedule of a hundred thousand iterations or more is valid, only slow;
  # it is cut short, while schedules that overflow are kept to be rejected.
  sched <- vapply(c("burnin", "nKeep", "thin"), function(nm) firstInt(a[[nm]]), 0)
  if (all(is.finite(sched)) && all(sched >= c(0, 0, 1))) {
    total <- sched[["thin"]] * sched[["nKeep"]] + sched[["burnin"]]
    # A result of 2^30 cells or more cannot be allocated under the memory
    # limit: that case fails at once and is kept.
    cells <- sched[["nKeep"]] * expectedShape(unname(a[argNames]))[2]
    # Work of the run: every iteration visits each unit for each component.
    size <- function(nm) { v <- firstInt(a[[nm]]); if (is.finite(v) && v > 1) v else 1 }
    work <- total * size("nUnits") * size("nComponents")
    if ((total >= 1e5 || work > 2e7) && total <= .Machine$integer.max &&
        !isTRUE(cells >= 2^30)) {
      a$burnin <- 2L
      a$thin <- 1L
      if (sched[["nKeep"]] >= 1e5) a$nKeep <- 3L
      what <- c(what, "shortened")
    }
  }
  u <- runif(1)
  entry <- if (u < 0.46) "R_DPMmodel" else if (u < 0.92) "R_DPMmodelComponents" else "R_DPMmodelJoint"
  args <- unname(a[argNames])
  # The joint-distribution entry takes the base distribution as a 43rd
  # argument, which it reads leniently.
  if (entry == "R_DPMmodelJoint")
    args <- c(args, list(pick(list("units", "components", NULL, 1L, c("a", "b"), NA_character_))))
  if (runif(1) < 0.08) return(makeToolkitCase(huge))
  list(args = args, entry = entry,
       what = if (length(what)) paste(what, collapse = ",") else "valid")
}

# A call of the toolkit hook used by the tests, with arguments of any form.
toolkitFunctions <- c("vec2col", "getMatrix", "rowMajor", "seq", "prod", "expVector",
                      "logVector", "nlevels", "clusterspecific", "sample", "rmvnorm",
                      "precisionDraw", "allocate", "updateAlpha", "noSuchFunction")
makeToolkitCase <- function(huge) {
  values <- list(
    function() NULL, function() 1L, function() c(2L, 3L), function() -1L,
    function() NA_integer_, function() c(0L, 0L), function() 0L,
    function() rnorm(sample(0:5, 1L)), function() c(1, NaN, Inf),
    function() matrix(rnorm(4), 2, 2), function() crossprod(matrix(rnorm(9), 3, 3)),
    function() matrix(rnorm(3), 3, 1), function() matrix(0, 0, 0),
    function() matrix(c(1, 2, 2, 1), 2, 2), function() -diag(2),
    function() "a", function() list(1), function() TRUE, function() runif(3))
  if (huge) values <- c(values, list(function() .Machine$integer.max, function() c(46341L, 46341L)))
  what <- if (runif(1) < 0.85) pick(toolkitFunctions)
          else pick(list(1L, c("seq", "prod"), NA_character_, character(0)))
  args <- list(what, pick(values)(), pick(values)(), pick(values)())
  label <- if (is.character(what) && length(what) == 1) what else "badName"
  list(args = args, entry = "R_korvelinToolkit", what = paste0("toolkit:", label))
}

# What the compiled code reads from an integer or double argument: the first
# element of its data, whatever its class (a factor is an integer vector).
firstInt <- function(x) {
  if (typeof(x) %in% c("integer", "double") && length(x) >= 1) as.double(unclass(x)[[1]]) else NA
}
expectedShape <- function(args) {
  v <- function(nm) firstInt(args[[match(nm, argNames)]])
  n <- v("nUnits"); q <- v("effectDim"); pF <- v("nFixed"); pP <- v("nPenalized")
  w <- 1 + 3 * pF + (if (isTRUE(pP > 0)) pP + 1 else 0) +
    (if (isTRUE(q > 0)) 2 * q * n + 3 * q + 2 + n else 0)
  c(v("nKeep"), w)
}

# What one call gave: "result", "error" or "bad" (a fault), with a detail.
runCase <- function(cs) {
  warned <- character(0)
  out <- withCallingHandlers(
    tryCatch(do.call(.Call, c(list(cs$entry), cs$args, list(PACKAGE = "korvelin")),
                     quote = TRUE),
             error = function(e) e),
    warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  if (inherits(out, "error")) {
    msg <- conditionMessage(out)
    if (!nzchar(trimws(msg))) return(c("bad", "error with an empty message"))
    if (grepl("c\\+\\+ exception|unknown failure|std::|what\\(\\)", msg, ignore.case = TRUE))
      return(c("bad", paste("leaked C++ failure:", msg)))
    if (cs$what == "valid") return(c("bad", paste("valid case failed:", msg)))
    return(c("error", msg))
  }
  if (length(warned)) return(c("bad", paste("warning:", warned[1])))
  # The hook returns whatever its function gives; only reaching here counts.
  if (cs$entry == "R_korvelinToolkit") return(c("result", ""))
  if (!is.matrix(out) || typeof(out) != "double")
    return(c("bad", "result is not a double matrix"))
  extra <- setdiff(names(attributes(out)), "dim")
  if (length(extra)) return(c("bad", paste("result has attributes", paste(extra, collapse = " "))))
  if (!isTRUE(all(dim(out) == expectedShape(cs$args))))
    return(c("bad", sprintf("result is %d x %d, expected %s", nrow(out), ncol(out),
                            paste(expectedShape(cs$args), collapse = " x "))))
  c("result", "")
}

oneLine <- function(s) gsub("[\t\r\n]+", " ", s)

childMain <- function(o) {
  suppressPackageStartupMessages(library(korvelin))
  con <- file(o$file, open = "a")
  on.exit(close(con))
  cat("P\t", Sys.getpid(), "\n", sep = "", file = con); flush(con)
  # A fixed sound call, repeated after every case: a fault that corrupts the
  # session (the RNG hand-back, the heap) shows up as a changed result.
  set.seed(7)
  probe <- validCase()
  probe$nKeep <- 3L
  runProbe <- function() {
    set.seed(11)
    r <- do.call(.Call, c(list("R_DPMmodel"), unname(probe[argNames]), list(PACKAGE = "korvelin")))
    list(r = r, seed = .Random.seed)
  }
  ref <- runProbe()
  for (i in seq(o$from, o$to)) {
    cs <- makeFuzzCase(i, o$seed, o$huge)
    cat("S\t", i, "\n", sep = "", file = con); flush(con)
    set.seed(i)
    t0 <- proc.time()[[3]]
    res <- runCase(cs)
    ms <- round(1000 * (proc.time()[[3]] - t0))
    again <- tryCatch(runProbe(), error = function(e) NULL)
    if (is.null(again) || !identical(again, ref))
      res <- c("bad", paste("session state changed after the case;", res[2]))
    cat("E\t", i, "\t", res[1], "\t", ms, "\t", oneLine(cs$what), "\t", oneLine(res[2]), "\n",
        sep = "", file = con)
    flush(con)
  }
  cat("DONE\n", file = con); flush(con)
}

replayMain <- function(o) {
  suppressPackageStartupMessages(library(korvelin))
  cs <- makeFuzzCase(o$replay, o$seed, o$huge)
  cat("case", o$replay, "seed", o$seed, ":", cs$what, "via", cs$entry, "\n")
  names(cs$args) <- argNames
  str(cs$args, vec.len = 3, give.attr = TRUE)
  set.seed(o$replay)
  print(runCase(list(args = unname(cs$args), entry = cs$entry, what = cs$what)))
}

scriptPath <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(f[1])
}

parentMain <- function(o) {
  t0 <- Sys.time()
  if (o$batch <= 0) o$batch <- max(50L, min(1000L, ceiling(o$cases / (4 * o$jobs))))
  if (o$timeout <= 0) o$timeout <- as.integer(60 + o$batch)
  dir <- if (nzchar(o$out)) o$out else tempfile("korvelin-fuzz-")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  starts <- seq(1L, o$cases, by = o$batch)
  queue <- lapply(starts, function(s) c(s, min(o$cases, s + o$batch - 1L)))
  running <- list()
  records <- list()
  faults <- list()
  jobId <- 0L
  script <- scriptPath()
  launch <- function(range) {
    jobId <<- jobId + 1L
    f <- file.path(dir, sprintf("job%04d.log", jobId))
    rc <- paste0(f, ".rc")
    unlink(c(f, rc))
    # The address-space limit turns a huge allocation into a failure to
    # report instead of a machine-wide out-of-memory kill.
    limit <- if (o$huge) sprintf("ulimit -v %d; ", as.integer(o$mem_mb) * 1024L) else ""
    cmd <- sprintf(
      "%stimeout -k 5 %d Rscript --vanilla %s --child --seed %d --from %d --to %d --file %s %s >%s.out 2>&1; echo $? >%s",
      limit, o$timeout, shQuote(script), o$seed, range[1], range[2], shQuote(f),
      if (o$huge) "" else "--no-huge", shQuote(f), shQuote(rc))
    system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
    list(range = range, file = f, rc = rc, hung = FALSE)
  }
  # A case that has not ended within the case timeout is a hang: its child
  # is killed, and the batch goes on in a new one.
  watch <- function(job) {
    if (job$hung || !file.exists(job$file)) return(job)
    age <- as.numeric(difftime(Sys.time(), file.info(job$file)$mtime, units = "secs"))
    if (age < o$case_timeout) return(job)
    lines <- readLines(job$file, warn = FALSE)
    pid <- as.integer(sub("^P\t", "", grep("^P\t", lines, value = TRUE)[1]))
    if (length(lines) && grepl("^S\t", lines[length(lines)]) && !is.na(pid)) {
      tools::pskill(pid, tools::SIGKILL)
      job$hung <- TRUE
    }
    job
  }
  collect <- function(job) {
    status <- as.integer(readLines(job$rc, warn = FALSE)[1])
    lines <- if (file.exists(job$file)) readLines(job$file, warn = FALSE) else character(0)
    ends <- grep("^E\t", lines, value = TRUE)
    parts <- strsplit(ends, "\t", fixed = TRUE)
    done <- vapply(parts, function(p) as.integer(p[2]), 1L)
    for (p in parts) records[[length(records) + 1L]] <<- p[-1]
    started <- as.integer(sub("^S\t", "", grep("^S\t", lines, value = TRUE)))
    blamed <- setdiff(started, done)
    finished <- any(lines == "DONE")
    if (finished && status == 0L) return(invisible())
    if (!length(started))
      stop("a fuzz child failed before its first case (exit status ", status, "):\n",
           paste(readLines(paste0(job$file, ".out"), warn = FALSE), collapse = "\n"))
    kind <- if (job$hung || status == 124L) "hang" else "crash"
    tailOut <- tryCatch(utils::tail(readLines(paste0(job$file, ".out"), warn = FALSE), 15),
                        error = function(e) character(0))
    if (length(blamed)) {
      i <- blamed[1]
      faults[[length(faults) + 1L]] <<- list(kind = kind, case = i, status = status,
        what = makeFuzzCase(i, o$seed, o$huge)$what, output = tailOut)
      rest <- i + 1L
    } else {
      faults[[length(faults) + 1L]] <<- list(kind = kind, case = NA, status = status,
        what = sprintf("outside any case (cases %d-%d)", job$range[1], job$range[2]),
        output = tailOut)
      rest <- if (length(done)) max(done) + 1L else job$range[1]
    }
    if (rest <= job$range[2]) queue[[length(queue) + 1L]] <<- c(rest, job$range[2])
  }
  while (length(queue) || length(running)) {
    while (length(queue) && length(running) < o$jobs) {
      running[[length(running) + 1L]] <- launch(queue[[1]])
      queue[[1]] <- NULL
    }
    Sys.sleep(0.05)
    for (k in seq_along(running)) running[[k]] <- watch(running[[k]])
    for (k in rev(seq_along(running))) {
      if (file.exists(running[[k]]$rc) && length(readLines(running[[k]]$rc, warn = FALSE))) {
        collect(running[[k]])
        running[[k]] <- NULL
      }
    }
  }
  elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

  kinds <- vapply(records, `[`, "", 2)
  ms <- as.numeric(vapply(records, `[`, "", 3))
  details <- vapply(records, function(r) if (length(r) >= 5) r[5] else "", "")
  whats <- vapply(records, `[`, "", 4)
  ids <- vapply(records, `[`, "", 1)
  nCrash <- sum(vapply(faults, function(f) f$kind == "crash", TRUE))
  nHang <- sum(vapply(faults, function(f) f$kind == "hang", TRUE))
  cat(sprintf("korvelin fuzz: seed %d, %d cases requested, %d jobs, batches of %d, %.1f s\n",
              o$seed, o$cases, o$jobs, o$batch, elapsed))
  cat(sprintf("  ran %d cases: %d results, %d R errors, %d faulty outcomes, %d crashes, %d hangs\n",
              length(records) + nCrash + nHang, sum(kinds == "result"), sum(kinds == "error"),
              sum(kinds == "bad"), nCrash, nHang))
  if (any(kinds == "error")) {
    # Numbers vary from case to case; the wording is what groups errors.
    norm <- gsub("(?<![A-Za-z])(-?[0-9][0-9.e+-]*|-?inf|nan)(?![A-Za-z])", "#",
                 details[kinds == "error"], ignore.case = TRUE, perl = TRUE)
    top <- sort(table(norm), decreasing = TRUE)
    cat("  top error messages:\n")
    for (k in seq_len(min(12L, length(top))))
      cat(sprintf("    %6d  %s\n", top[[k]], names(top)[k]))
  }
  if (length(ms)) {
    slow <- order(ms, decreasing = TRUE)[seq_len(min(3L, length(ms)))]
    cat(sprintf("  slowest cases: %s\n", paste(sprintf("%s (%.0f ms, %s)", ids[slow], ms[slow], whats[slow]), collapse = "; ")))
  }
  if (any(kinds == "bad")) {
    cat("  faulty outcomes:\n")
    for (k in head(which(kinds == "bad"), 20))
      cat(sprintf("    case %s [%s]: %s\n", ids[k], whats[k], details[k]))
  }
  for (f in faults) {
    cat(sprintf("  %s: case %s [%s], exit status %d; replay with: Rscript tools/fuzz.R --replay %s --seed %d\n",
                toupper(f$kind), f$case, f$what, f$status, f$case, o$seed))
    if (length(f$output)) cat(paste0("      | ", f$output), sep = "\n")
  }
  cat("  logs in", dir, "\n")
  bad <- nCrash + nHang + sum(kinds == "bad")
  if (length(records) + nCrash + nHang < o$cases) {
    cat("  not every case ran\n")
    bad <- bad + 1L
  }
  if (bad > 0) quit(status = 1L)
  cat("fuzz: OK\n")
}

o <- fuzz_opts(commandArgs(trailingOnly = TRUE))
if (o$child) {
  childMain(o)
} else if (!is.na(o$replay)) {
  replayMain(o)
} else {
  parentMain(o)
}
