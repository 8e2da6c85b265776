# Continued fits and checkpointed runs against one uninterrupted run.

data(Orthodont, package = "nlme")
# A small crossed design for a further grouping factor beside the mixture's.
plates <- local({
  set.seed(12)
  d <- expand.grid(unit = factor(1:12), plate = factor(1:5), rep = 1:2)
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + rnorm(12)[d$unit] + rnorm(5, sd = 0.5)[d$plate] + rnorm(nrow(d), sd = 0.4)
  d$yb <- as.numeric(d$y > 1)
  d
})

continueCases <- list(
  list(name = "one chain, blocked sampler",
       fit = function(iter, ...) korvelin(distance ~ age + Sex, random = ~ 1 | Subject,
                                          data = Orthodont, components = 4, iter = iter,
                                          burnin = 30, chains = 1, seed = 3, sampler = "blocked",
                                          progress = FALSE, ...),
       total = 90, steps = list(c(50, 40), c(31, 25, 34))),
  list(name = "two chains, default sampler, thinning, full covariance",
       fit = function(iter, ...) korvelin(distance ~ age + (age | Subject), data = Orthodont,
                                          components = 5, iter = iter, burnin = 20, thin = 3,
                                          chains = 2, seed = 8, progress = FALSE, ...),
       total = 101, steps = list(c(62, 39), c(23, 34, 44))),
  list(name = "a further grouping factor, moves sampler, smooth-free",
       fit = function(iter, ...) korvelin(y ~ x + (1 | unit) + (1 | plate), data = plates,
                                          mixture = ~ unit, components = 3, iter = iter,
                                          burnin = 25, thin = 2, chains = 2, seed = 5,
                                          sampler = "moves", progress = FALSE, ...),
       total = 80, steps = list(c(41, 39), c(30, 1, 49))),
  list(name = "a smooth term, centred effects",
       fit = function(iter, ...) korvelin(y ~ 1 + (1 | unit), data = plates, smooth = ~ s(x, k = 5),
                                          components = 3, iter = iter, burnin = 10, chains = 1,
                                          seed = 2, progress = FALSE, ...),
       total = 70, steps = list(c(35, 35))),
  list(name = "the logit link, a smooth term",
       fit = function(iter, ...) korvelin(yb ~ 1 + (1 | unit), data = plates, smooth = ~ s(x, k = 5),
                                          family = binomial, components = 3, iter = iter,
                                          burnin = 10, chains = 1, seed = 2, progress = FALSE, ...),
       total = 70, steps = list(c(35, 35), c(20, 1, 49)))
)

# Everything a fit reports, to the rounding of a sampler that forms its sums
# over the rows afresh where it goes on.
expectSameFit <- function(got, want, label) {
  expect_equal(got$draws, want$draws, tolerance = 1e-10, label = label)
  expect_identical(got$labels, want$labels, label = label)
  expect_equal(got$effect_sum, want$effect_sum, tolerance = 1e-10, label = label)
  expect_identical(got$settings, want$settings, label = label)
  expect_equal(summary(got)$fixed, summary(want)$fixed, tolerance = 1e-10, label = label)
  expect_equal(ranef(got), ranef(want), tolerance = 1e-10, label = label)
  expect_equal(VarCorr(got), VarCorr(want), tolerance = 1e-10, label = label)
  expect_identical(suppressWarnings(korvelin:::.warn_convergence(got)),
                   suppressWarnings(korvelin:::.warn_convergence(want)), label = label)
  # The states agree too, so that a further continuation does.
  for (c in seq_along(want$state)) {
    expect_equal(got$state[[c]]$sampler, want$state[[c]]$sampler, tolerance = 1e-10, label = label)
    expect_identical(got$state[[c]]$rng, want$state[[c]]$rng, label = label)
  }
}

test_that("a fit continued in two or three steps is the one longer run", {
  op <- options(korvelin.check_convergence = TRUE)
  on.exit(options(op))
  for (cs in continueCases) {
    want <- suppressWarnings(cs$fit(cs$total))
    for (steps in cs$steps) {
      got <- suppressWarnings(cs$fit(steps[1]))
      for (b in steps[-1]) got <- suppressWarnings(korvelin_continue(got, iter = b))
      expectSameFit(got, want, paste(cs$name, paste(steps, collapse = "+")))
    }
  }
})

test_that("a fit that ended where the sampler forms its sums afresh goes on bit for bit", {
  # Every 64 iterations the sampler forms its sums over the rows afresh, as
  # a run from a state does at its start.
  cs <- continueCases[[2]]
  want <- cs$fit(200)
  got <- korvelin_continue(cs$fit(128), iter = 72)
  expect_identical(got$draws, want$draws)
  expect_identical(got$labels, want$labels)
  expect_identical(got$state, want$state)
})

test_that("a continued fit's state holds the iteration counters of the longer run", {
  cs <- continueCases[[2]]
  got <- korvelin_continue(cs$fit(62), iter = 39)
  # 101 iterations with burn-in 20 and thinning 3 run 20 + 3 * 27 = 101.
  expect_identical(got$state[[1]]$sampler$iteration, 101L)
  expect_identical(got$state[[1]]$sampler$thinCounter, 81L)
  expect_identical(nrow(got$draws[[1]]), 27L)
  expect_identical(got$settings$iter, 101)
  expect_identical(got$call$iter, 101)
  # update() is a new fit of the call, which now asks for the longer run.
  expectSameFit(update(got), got, "update() of a continued fit")
})

# A checkpointed run, the same call without one, and the checkpoint file.
ckFit <- function(iter = 120, seed = 21, ...) {
  korvelin(distance ~ age + (age | Subject), data = Orthodont, components = 4, iter = iter,
           burnin = 30, thin = 2, chains = 2, seed = seed, progress = FALSE, ...)
}
ckWant <- ckFit()

test_that("a checkpointed run and its resumption give the uninterrupted fit", {
  f <- tempfile(fileext = ".ckpt")
  on.exit(unlink(f))
  got <- ckFit(checkpoint = f, checkpoint_every = 25)
  expectSameFit(got, ckWant, "checkpointed")
  ck <- korvelin:::.read_checkpoint(f)
  expect_identical(ck$done, 120)
  # A finished checkpoint resumes to the same fit without running.
  expectSameFit(korvelin_resume(f), ckWant, "resumed when done")
  unlink(f)
  exact <- ckFit(checkpoint = f, checkpoint_every = 64)
  expect_identical(exact$draws, ckWant$draws)
  expect_identical(exact$state, ckWant$state)
})

test_that("a run killed after its second checkpoint resumes to the uninterrupted fit", {
  skip_on_os("windows")
  # The child process runs outside the sanitizers, at another pace.
  skip_if(identical(Sys.getenv("KORVELIN_SANITIZE"), "1"), "timed against a child process")
  dir <- tempfile("korvelin-kill-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- file.path(dir, "fit.ckpt")
  pidFile <- file.path(dir, "pid")
  script <- file.path(dir, "run.R")
  # Each checkpoint write waits a little, so that the kill lands between two.
  writeLines(c(
    sprintf("library(korvelin, lib.loc = %s)", deparse(dirname(find.package("korvelin")))),
    "options(korvelin.check_convergence = FALSE)",
    "data(Orthodont, package = 'nlme')",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pidFile)),
    "suppressMessages(trace(korvelin:::.write_checkpoint, exit = quote(Sys.sleep(0.3)),",
    "  where = asNamespace('korvelin'), print = FALSE))",
    "korvelin(distance ~ age + (age | Subject), data = Orthodont, components = 4, iter = 120,",
    sprintf("  burnin = 30, thin = 2, chains = 2, seed = 21, progress = FALSE, checkpoint = %s,",
            deparse(f)),
    "  checkpoint_every = 10)"), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  done <- 0
  for (i in 1:600) {
    if (file.exists(f)) done <- korvelin:::.read_checkpoint(f)$done
    if (done >= 20) break
    Sys.sleep(0.02)
  }
  expect_true(file.exists(pidFile))
  pid <- as.integer(readLines(pidFile))
  tools::pskill(pid, tools::SIGKILL)
  expect_gte(done, 20)
  Sys.sleep(0.2)
  # Killed mid-way: the checkpoint is whole and of an unfinished run.
  left <- korvelin:::.read_checkpoint(f)$done
  expect_lt(left, 120)
  expect_length(list.files(dir, pattern = "[.]part-"), 0L)
  expectSameFit(korvelin_resume(f), ckWant, "killed and resumed")
})

test_that("a checkpoint write that fails half-way leaves the last checkpoint whole", {
  dir <- tempfile("korvelin-ck-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- file.path(dir, "fit.ckpt")
  bump <- local({
    n <- 0
    function() n <<- n + 1
  })
  # The second write puts a few bytes where it writes, then fails.
  suppressMessages(trace(korvelin:::.save_checkpoint_file, where = asNamespace("korvelin"),
    print = FALSE, tracer = bquote(if (.(bump)() == 2) {
      writeBin(as.raw(1:10), file)
      stop("disk full")
    })))
  untraced <- FALSE
  on.exit(if (!untraced) {
    suppressMessages(untrace(korvelin:::.save_checkpoint_file, where = asNamespace("korvelin")))
  }, add = TRUE)
  expect_error(ckFit(iter = 60, checkpoint = f, checkpoint_every = 30), "disk full")
  suppressMessages(untrace(korvelin:::.save_checkpoint_file, where = asNamespace("korvelin")))
  untraced <- TRUE
  expect_identical(korvelin:::.read_checkpoint(f)$done, 30)
  expect_length(list.files(dir), 1L)
  expectSameFit(korvelin_resume(f), ckFit(iter = 60), "resumed after a failed write")
})

test_that("truncated, corrupt, foreign and mismatched checkpoints are refused and left alone", {
  dir <- tempfile("korvelin-ck-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  good <- file.path(dir, "good.ckpt")
  ckFit(iter = 60, checkpoint = good, checkpoint_every = 30)
  bytes <- readBin(good, "raw", file.size(good))
  obj <- readRDS(good)
  mutate <- list(
    truncated = function(f) writeBin(bytes[seq_len(length(bytes) %/% 2)], f),
    "corrupt bytes" = function(f) {
      b <- bytes
      mid <- length(b) %/% 2 + 0:40
      b[mid] <- as.raw(255L - as.integer(b[mid]))
      writeBin(b, f)
    },
    "corrupt payload" = function(f) {
      o <- obj
      at <- length(o$body) %/% 2L
      o$body[at] <- as.raw(bitwXor(as.integer(o$body[at]), 1L))
      saveRDS(o, f)
    },
    "not a checkpoint" = function(f) saveRDS(list(a = 1), f),
    "other version" = function(f) {
      o <- obj
      o$package <- "0.0.1"
      saveRDS(o, f)
    },
    "same" = function(f) file.copy(good, f))
  cases <- list(
    list(file = "truncated", run = "resume", msg = "truncated or corrupt"),
    list(file = "corrupt bytes", run = "resume", msg = "truncated or corrupt|corrupt"),
    list(file = "corrupt payload", run = "resume", msg = "do not match their digest"),
    list(file = "not a checkpoint", run = "resume", msg = "not a korvelin checkpoint"),
    list(file = "other version", run = "resume", msg = "written by korvelin 0.0.1"),
    list(file = "truncated", run = "fit", msg = "truncated or corrupt"),
    list(file = "same", run = "other data", msg = "of another data set"),
    list(file = "same", run = "other seed", msg = "of another model"),
    list(file = "same", run = "other iter", msg = "of another model"))
  for (cs in cases) {
    f <- file.path(dir, "case.ckpt")
    unlink(f)
    mutate[[cs$file]](f)
    before <- tools::md5sum(f)
    run <- switch(cs$run,
      resume = function() korvelin_resume(f),
      fit = function() ckFit(iter = 60, checkpoint = f, checkpoint_every = 30),
      "other data" = function() {
        d <- Orthodont
        d$distance[1] <- d$distance[1] + 1
        korvelin(distance ~ age + (age | Subject), data = d, components = 4, iter = 60,
                 burnin = 30, thin = 2, chains = 2, seed = 21, progress = FALSE,
                 checkpoint = f, checkpoint_every = 30)
      },
      "other seed" = function() ckFit(iter = 60, seed = 22, checkpoint = f),
      "other iter" = function() ckFit(iter = 80, checkpoint = f))
    expect_error(run(), cs$msg, label = paste(cs$file, cs$run))
    expect_error(run(), "left as it is", label = paste(cs$file, cs$run))
    expect_identical(tools::md5sum(f), before, label = paste(cs$file, cs$run))
    expect_length(list.files(dir, pattern = "[.]part-"), 0L)
  }
})

test_that("continue, checkpoint and resume check their arguments", {
  fit <- ckFit(iter = 40)
  noState <- fit
  noState$state <- NULL
  cases <- list(
    list(quote(korvelin_continue(fit)), "'iter' is missing"),
    list(quote(korvelin_continue(fit, iter = 0)), "'iter' must be at least 1"),
    list(quote(korvelin_continue(fit, iter = 2.5)), "'iter' must be a whole number"),
    list(quote(korvelin_continue(fit, iter = c(1, 2))), "'iter' must be a single"),
    list(quote(korvelin_continue(list(), iter = 5)), "'fit' must be a korvelin fit"),
    list(quote(korvelin_continue(noState, iter = 5)), "'fit' keeps no chain state"),
    list(quote(korvelin_continue(fit, iter = 5, threads = 0)), "'threads' must be at least 1"),
    list(quote(ckFit(checkpoint = c("a", "b"))), "'checkpoint' must be NULL or a single file path"),
    list(quote(ckFit(checkpoint = 3)), "'checkpoint' must be NULL or a single file path"),
    list(quote(ckFit(checkpoint = NA_character_)), "'checkpoint' must be NULL or a single"),
    list(quote(ckFit(checkpoint = file.path(tempfile(), "x.ckpt"))), "directory that does not exist"),
    list(quote(ckFit(checkpoint = tempfile(), checkpoint_every = 0)), "'checkpoint_every' must be at least 1"),
    list(quote(ckFit(checkpoint = tempfile(), checkpoint_every = 2.5)), "'checkpoint_every' must be a whole"),
    list(quote(ckFit(checkpoint = tempfile(), checkpoint_every = "a")), "'checkpoint_every' must be a single"),
    list(quote(korvelin_resume(c("a", "b"))), "'path' must be a single file path"),
    list(quote(korvelin_resume(tempfile())), "'path' names no file"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("the compiled run refuses a state of another model or schedule", {
  a <- ckWant$args
  o <- ckWant$options
  st <- ckWant$state[[1]]$sampler
  run <- function(state, last, nKeep, args = a) {
    args$nKeep <- nKeep
    korvelin:::.dpm_run(args, "components", c(o, list(startState = state, lastIteration = last)))
  }
  other <- st
  other$unitEffects <- other$unitEffects[-1]
  old <- st
  old$version <- 99L
  badLabels <- st
  badLabels$labels[1] <- 9L
  cases <- list(
    list(other, 130L, 5L, "has a 'unitEffects' that is not a double vector of length 54"),
    list(old, 130L, 5L, "comes from another version"),
    list(badLabels, 130L, 5L, "labels outside 1 to nComponents"),
    list(list(1), 130L, 5L, "must be a chain's state"),
    list(st, 120L, 0L, "'lastIteration' is 120 but the state is at iteration 120 already"),
    list(st, 130L, 4L, "'lastIteration' keeps 5 draws after iteration 120 but nKeep is 4"))
  for (cs in cases) expect_error(run(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
  expect_error(korvelin:::.dpm_run(a, "components", c(o, list(startState = st))),
               "'startState' needs 'lastIteration'")
})
