# Failures, interrupts and invalid priors: R's random-number state and the session survive them.

seedAfter <- function(seed, draw) {
  set.seed(seed)
  draw()
  .Random.seed
}

test_that("a failure in the middle of a run hands back exactly the draws taken before it", {
  # Each case fails at a known point; `consumed` replays, from the same seed,
  # the draws taken up to the throw: whole iterations, then the draws of the
  # failing iteration's earlier steps or units.
  # 1. Unit 1 has no observations and draws its effect; unit 2's precision
  #    is negative under errorVar -1, before any draw of its own.
  unitFail <- makeCase(nUnits = 2L, unitSizes = c(0, 4), effectDim = 1L, nFixed = 0L,
                       nKeep = 5L, errorVar = -1)
  # 2. fixedVarShape -1 makes every prior variance NaN after iteration 1; in
  #    iteration 2 the penalized block (3 normals, one gamma) runs, then the
  #    fixed block fails before drawing.
  fixedFail <- makeCase(effectDim = 0L, nFixed = 1L, nPenalized = 3L, nKeep = 10L,
                        fixedVarShape = -1, penaltyRankDeficiency = 0L)
  oneIteration <- fixedFail
  oneIteration$nKeep <- 1L
  penShape <- 3 / 2 + fixedFail$penalizedVarShape
  cases <- list(
    list(args = unitFail, message = "a unit's effects.*iteration 1$",
         consumed = function() rnorm(1)),
    list(args = fixedFail, message = "fixed-effect coefficients.*iteration 2$",
         consumed = function() { callDPM(oneIteration); rnorm(3); rgamma(1, penShape) }))
  for (cs in cases) {
    expected <- seedAfter(20, cs$consumed)
    set.seed(20)
    before <- .Random.seed
    expect_error(callDPM(cs$args), cs$message)
    expect_false(identical(.Random.seed, before))
    expect_identical(.Random.seed, expected)
  }

  # After the failures the session works, with the draws of a fresh one.
  valid <- makeCase(nUnits = 3L, nFixed = 1L, nPenalized = 3L, effectDim = 1L,
                    alphaMode = 2L, nKeep = 4L)
  set.seed(22)
  here <- callDPM(valid)
  hereSeed <- .Random.seed
  fresh <- inFreshSession("set.seed(22); out <- list(callDPM(data), .Random.seed)", valid)
  expect_identical(here, fresh[[1]])
  expect_identical(hereSeed, fresh[[2]])
})

test_that("an interrupted fit stops, hands back the RNG state and leaves the session usable", {
  skip_on_os("windows")
  logFile <- tempfile("korvelin-interrupt-")
  file.create(logFile)
  on.exit(unlink(logFile))
  long <- makeCase(nUnits = 4L, nFixed = 1L, effectDim = 1L, nKeep = 1L,
                   burnin = 500000000L)
  small <- makeCase(nUnits = 3L, nKeep = 3L)
  rounds <- 3L
  job <- parallel::mcparallel({
    say <- function(...) cat(..., "\n", file = logFile, append = TRUE)
    for (k in seq_len(rounds)) {
      set.seed(k)
      before <- .Random.seed
      say("start", k)
      outcome <- tryCatch({ callDPM(long); "finished" },
                          interrupt = function(e) "interrupted")
      moved <- !identical(before, .Random.seed)
      works <- tryCatch(is.matrix(callDPM(small)), error = function(e) FALSE)
      say("round", k, outcome, moved, works)
    }
    set.seed(5)
    callDPM(small)
  })
  lines <- function() readLines(logFile, warn = FALSE)
  waitFor <- function(pattern, seconds) {
    t0 <- Sys.time()
    while (!any(grepl(pattern, lines()))) {
      if (difftime(Sys.time(), t0, units = "secs") > seconds) return(FALSE)
      Sys.sleep(0.05)
    }
    TRUE
  }
  for (k in seq_len(rounds)) {
    expect_true(waitFor(paste0("^start ", k, " "), 60))
    Sys.sleep(0.3)
    tools::pskill(job$pid, tools::SIGINT)
    # Generous: the check runs after every iteration, each well under 1 ms.
    answered <- waitFor(paste0("^round ", k, " "), 30)
    expect_true(answered, label = paste("the child answered interrupt", k))
    if (!answered) {
      tools::pskill(job$pid, tools::SIGKILL)
      break
    }
  }
  last <- parallel::mccollect(job, wait = TRUE, timeout = 60)[[1]]
  rounds <- grep("^round ", lines(), value = TRUE)
  expect_identical(trimws(rounds), sprintf("round %d interrupted TRUE TRUE", seq_len(3L)))
  # A fit after three interrupts gives what it gives in an untouched session.
  set.seed(5)
  expect_identical(last, callDPM(small))
})

test_that("a fit run from an interrupt handler leaves the interrupted fit able to stop", {
  skip_on_os("windows")
  # A calling handler fits a small model and resumes the long fit; a second
  # interrupt must then stop the long fit as usual. In a child, so that a
  # crash fails this test instead of ending the suite.
  long <- makeCase(nUnits = 4L, nFixed = 1L, effectDim = 1L, nKeep = 1L,
                   burnin = 500000000L)
  small <- makeCase(nUnits = 3L, nKeep = 3L)
  job <- parallel::mcparallel({
    pid <- Sys.getpid()
    system(sprintf("(sleep 0.5; kill -INT %d; sleep 0.7; kill -INT %d) >/dev/null 2>&1 &", pid, pid))
    handled <- 0
    nested <- NULL
    outcome <- tryCatch(
      withCallingHandlers({ callDPM(long); "finished" }, interrupt = function(c) {
        handled <<- handled + 1
        if (handled == 1) {
          set.seed(3)
          nested <<- callDPM(small)
          invokeRestart("resume")
        }
      }),
      interrupt = function(e) "interrupted")
    list(outcome = outcome, handled = handled, nested = nested)
  })
  res <- parallel::mccollect(job, wait = TRUE, timeout = 120)[[1]]
  if (is.null(res)) tools::pskill(job$pid, tools::SIGKILL)
  expect_type(res, "list")
  if (!is.list(res)) return(invisible())  # the child crashed
  expect_identical(res$outcome, "interrupted")
  expect_identical(res$handled, 2)
  set.seed(3)
  expect_identical(res$nested, callDPM(small))
})

test_that("an uninterrupted run does not depend on the interrupt check or the progress line", {
  a <- makeCase(nUnits = 4L, nFixed = 2L, nPenalized = 3L, effectDim = 2L,
                alphaMode = 3L, nKeep = 6L, burnin = 2L)
  runs <- lapply(c(1L, 1000000L, 1000000L), function(every) {
    b <- a
    b$printEvery <- every
    set.seed(31)
    out <- if (every == 1L) { capture.output(r <- callDPM(b)); r } else callDPM(b)
    list(out, .Random.seed)
  })
  expect_identical(runs[[2]], runs[[3]])
  expect_identical(runs[[1]], runs[[2]])
  # A shorter run is the start of a longer one: nothing between iterations
  # touches the stream.
  short <- a
  short$nKeep <- 3L
  set.seed(31)
  expect_identical(callDPM(short), runs[[2]][[1]][1:3, ])
})

test_that("invalid hyperparameters give NaN draws, not an error or a crash", {
  # One iteration, so that a NaN variance cannot reach a later precision.
  # Columns with nFixed 1, effectDim 1 and four units: 1 errorVar, 3
  # fixedMean, 4 fixedVar, 13 effectVar, 14 baseMean, 15 baseVar, 17 alpha.
  cases <- list(
    list(arg = "errorShape", value = -100, cols = 1),
    list(arg = "errorRate", value = -1e6, cols = 1),
    list(arg = "fixedVarShape", value = -1, cols = c(3, 4)),
    list(arg = "effectVarShape", value = -10, cols = 13),
    list(arg = "baseVarShape", value = -10, cols = c(14, 15)),
    list(arg = "alphaShape", value = -10, cols = 17))
  for (cs in cases) {
    a <- makeCase(nUnits = 4L, nFixed = 1L, effectDim = 1L, alphaMode = 2L,
                  nKeep = 1L, burnin = 0L)
    a[[cs$arg]] <- cs$value
    set.seed(41)
    out <- callDPM(a)
    expect_identical(dim(out), c(1L, 21L))
    expect_true(all(is.nan(out[1, cs$cols])), label = cs$arg)
    # The coefficient is drawn before any of these priors is used.
    expect_true(is.finite(out[1, 2]), label = cs$arg)
  }
})
