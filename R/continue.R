# Going on with a fit's chains from their saved states, and checkpoints of a run.

# Draws kept in iterations from + 1 to to of a schedule.
.kept_between <- function(from, to, burnin, thin) {
  upto <- function(i) if (i > burnin) (i - burnin) %/% thin else 0
  as.integer(upto(to) - upto(from))
}

# Iterations a run of `iter` makes: the burn-in and whole thinning intervals.
.run_length <- function(iter, burnin, thin) burnin + thin * ((iter - burnin) %/% thin)

.check_checkpoint <- function(checkpoint, every) {
  if (!is.null(checkpoint) &&
      (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
       !nzchar(checkpoint))) {
    .fail("checkpoint", "must be NULL or a single file path")
  }
  .check_number(every, "checkpoint_every", whole = TRUE, min = 1, max = .Machine$integer.max)
  if (!is.null(checkpoint) && !dir.exists(dirname(checkpoint))) {
    .fail("checkpoint", "is in a directory that does not exist (", dirname(checkpoint), ")")
  }
  invisible()
}

# What turns one chain's raw draws into what the fit keeps.
.setup_store <- function(setup) {
  K <- as.integer(setup$settings$components)
  covariance <- isTRUE(setup$options$effectCovariance)
  function(raw, sum0 = NULL) .dpm_draws(raw, setup$model, K, setup$kept, covariance, sum0)
}

.setup_start <- function(setup) {
  if (setup$init == "zero") return(NULL)
  point <- .start_point(setup$args, setup$options)
  groups <- .start_groups(setup$init, setup$args)
  function(a, o) .start_chain(point, a, o, groups)
}

# Every chain of `setup` run to iteration `to`, from `states` (NULL: from
# the start), appended to the draws so far `acc` (NULL: none).
.run_segment <- function(setup, acc, states, to, progress, threads = NULL) {
  st <- setup$settings
  opts <- setup$options
  if (!is.null(threads)) opts$threads <- as.integer(threads)
  nIter <- .run_length(st$iter, st$burnin, st$thin)
  # The sums so far go on with the chains.
  if (!is.null(states)) states <- Map(function(s, a) c(s, list(effect_sum = a$effect_sum)), states, acc)
  out <- .run_chains(setup$args, setup$base, as.integer(st$chains), setup$seed, progress, opts,
                     store = .setup_store(setup), nIter = nIter,
                     start = if (is.null(states)) .setup_start(setup), last = to,
                     states = states, record = .record_options(setup$model, setup$kept))
  if (is.null(acc)) acc <- vector("list", length(out))
  Map(function(old, new) {
    list(draws = rbind(old$draws, new$draws), labels = rbind(old$labels, new$labels),
         effect_sum = new$effect_sum, state = new$state)
  }, acc, out)
}

# The chains of a fit as the segments see them, and their states.
.fit_chains <- function(fit) {
  lapply(seq_along(fit$draws), function(c) {
    list(draws = fit$draws[[c]], labels = fit$labels[[c]],
         effect_sum = fit$state[[c]]$effect_sum, state = fit$state[[c]][c("sampler", "rng")])
  })
}

#' Continue the chains of a fit
#'
#' Runs every chain of a \code{\link{korvelin}} fit on from where it ended
#' for \code{iter} more iterations and returns one fit, the same as one
#' longer run: \code{korvelin_continue(korvelin(..., iter = a, seed = s),
#' iter = b)} gives the draws, labels, mixture, sums, summaries and
#' convergence checks of \code{korvelin(..., iter = a + b, seed = s)} with
#' the same \code{burnin} and \code{thin}, to rounding: the sampler forms
#' its sums over the rows afresh when it starts from a state, which the
#' longer run does every 64 iterations, so the draws are the same bit for
#' bit when the fit ended at a multiple of 64 iterations and agree to about
#' 1e-14 relative otherwise. Each chain goes on
#' from the state the fit keeps (see "Chain state" in
#' \code{\link{korvelin}}) on its own random stream, whatever the future
#' plan. Use \code{update()} instead for a new fit with other arguments.
#'
#' @param fit a \code{korvelin} fit.
#' @param iter number of further iterations per chain, a positive whole
#'   number; the fit's \code{iter} becomes \code{fit$settings$iter + iter}.
#' @param progress \code{TRUE} shows a progress bar per chain.
#' @param threads number of threads of the compiled sampler (1 to 1024),
#'   which changes no draw; by default the fit's.
#' @return The continued \code{korvelin} fit.
#' @seealso \code{\link{korvelin_resume}} for runs written to a checkpoint.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age + (1 | Subject), data = Orthodont,
#'                 components = 5, iter = 200, burnin = 100, chains = 2,
#'                 seed = 1, progress = FALSE)
#' longer <- korvelin_continue(fit, iter = 200)
#' nrow(longer$draws[[1]])
#' @export
korvelin_continue <- function(fit, iter, progress = interactive(), threads = NULL) {
  if (!inherits(fit, "korvelin")) .fail("fit", "must be a korvelin fit")
  if (missing(iter)) .fail("iter", "is missing: give the number of further iterations")
  .check_number(iter, "iter", whole = TRUE, min = 1, max = .Machine$integer.max)
  .check_flag(progress, "progress")
  if (!is.null(threads)) {
    .check_number(threads, "threads", whole = TRUE, min = 1, max = 1024)
  }
  .check_fit_state(fit)
  st <- fit$settings
  total <- st$iter + iter
  if (total > .Machine$integer.max) .fail("iter", "makes the run too long")
  setup <- fit[setdiff(names(fit), c("draws", "labels", "effect_sum", "state"))]
  setup$args <- .fit_args(fit)
  setup$settings$iter <- total
  setup$settings$nKeep <- (total - st$burnin) %/% st$thin
  if (!is.null(setup$call)) setup$call$iter <- total
  to <- .run_length(total, st$burnin, st$thin)
  chains <- .fit_chains(fit)
  done <- chains[[1]]$state$sampler$iteration
  if (to > done) {
    chains <- .run_segment(setup, chains, lapply(chains, `[[`, "state"), to, progress, threads)
  }
  .finish_fit(setup, chains)
}

.check_fit_state <- function(fit) {
  ok <- is.list(fit$state) && length(fit$state) == length(fit$draws) &&
    all(vapply(fit$state, function(s) is.list(s$sampler) && is.integer(s$rng), TRUE))
  if (!ok) {
    .fail("fit", "keeps no chain state to go on from (a fit of an older version of korvelin, ",
          "or one whose $state was removed): fit it again")
  }
  its <- vapply(fit$state, function(s) as.integer(s$sampler$iteration), 1L)
  if (length(unique(its)) != 1L) .fail("fit", "has chains that ended at different iterations")
  invisible()
}

# ---- Checkpoints ----------------------------------------------------------

.checkpoint_format <- 1L

# An MD5 digest of an R object, from its serialization without the header
# that names the R version that wrote it.
.digest <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  tmp <- tempfile("korvelin-digest-")
  on.exit(unlink(tmp))
  writeBin(bytes[-seq_len(14L)], tmp)
  unname(tools::md5sum(tmp))
}

# Digests of a run's data (response, designs, grouping) and of its model
# (priors, sampler, schedule, seed, start), which a checkpoint must match.
.setup_digests <- function(setup) {
  a <- setup$args
  dataArgs <- c("nUnits", "nObs", "unitSizes", "response", "fixedDesign", "penalizedDesign",
                "effectDesign")
  factors <- lapply(setup$options$factors, function(f) f[c("levels", "index", "design")])
  o <- setup$options
  o$threads <- NULL
  o$factors <- lapply(o$factors, function(f) f[setdiff(names(f), c("index", "design"))])
  list(data = .digest(list(a[dataArgs], factors)),
       model = .digest(list(a[setdiff(names(a), dataArgs)], o, setup$priors, setup$alpha,
                            setup$base, setup$sampler, setup$seed, setup$init, setup$kept,
                            setup$settings)))
}

.package_version <- function() as.character(utils::packageVersion("korvelin"))

# The run's description for its checkpoints, serialized and compressed
# once: it holds the data, by far the largest part, and every write of the
# run reuses it.
.checkpoint_setup <- function(setup) {
  raw <- memCompress(serialize(setup, NULL), "gzip")
  list(raw = raw, md5 = .digest(raw), digests = .setup_digests(setup))
}

# Written whole to a new file in the checkpoint's directory, then renamed
# over it: a reader sees the old checkpoint or the new one, never half of one.
.write_checkpoint <- function(path, packed, chains, done, every) {
  body <- memCompress(serialize(list(chains = chains, done = done, every = every), NULL), "gzip")
  obj <- list(format = "korvelin checkpoint", version = .checkpoint_format,
              package = .package_version(), digests = packed$digests,
              md5 = c(setup = packed$md5, body = .digest(body)), setup = packed$raw, body = body)
  tmp <- tempfile(paste0(basename(path), ".part-"), tmpdir = dirname(path))
  ok <- FALSE
  on.exit(if (!ok) unlink(tmp))
  .save_checkpoint_file(obj, tmp)
  if (!file.rename(tmp, path)) stop("could not write the checkpoint ", path, call. = FALSE)
  ok <- TRUE
  invisible(path)
}

.save_checkpoint_file <- function(obj, file) saveRDS(obj, file, compress = FALSE)

# The checkpoint at `path`, checked; stops with a message naming what is
# wrong, and never writes to the file.
.read_checkpoint <- function(path) {
  bad <- function(...) {
    stop("checkpoint '", path, "' ", ..., "; it was left as it is", call. = FALSE)
  }
  obj <- tryCatch(readRDS(path), error = function(e) NULL, warning = function(w) NULL)
  if (!is.list(obj) || !identical(obj$format, "korvelin checkpoint")) {
    bad("is not a korvelin checkpoint or is truncated or corrupt")
  }
  if (!identical(obj$version, .checkpoint_format) || !identical(obj$package, .package_version())) {
    bad("was written by korvelin ", format(obj$package), ", not by this version (",
        .package_version(), "): resume it with that version or start the run again")
  }
  if (!is.raw(obj$setup) || !is.raw(obj$body) ||
      !identical(obj$md5, c(setup = .digest(obj$setup), body = .digest(obj$body)))) {
    bad("is corrupt (its contents do not match their digest)")
  }
  open <- function(x) tryCatch(unserialize(memDecompress(x, "gzip")), error = function(e) NULL)
  setup <- open(obj$setup)
  body <- open(obj$body)
  if (!is.list(setup) || !is.list(body) || !is.numeric(body$done)) bad("is corrupt")
  body$setup <- setup
  body$packed <- list(raw = obj$setup, md5 = obj$md5[["setup"]], digests = obj$digests)
  body$digests <- obj$digests
  body
}

# Stops unless the checkpoint is of this data and model.
.match_checkpoint <- function(path, ck, setup) {
  now <- .setup_digests(setup)
  if (!identical(ck$digests$data, now$data)) {
    stop("checkpoint '", path, "' is of another data set; it was left as it is: ",
         "remove it or give another 'checkpoint' path", call. = FALSE)
  }
  if (!identical(ck$digests$model, now$model)) {
    stop("checkpoint '", path, "' is of another model or run settings (priors, sampler, ",
         "iter, burnin, thin, chains, seed, ...); it was left as it is: ",
         "remove it or give another 'checkpoint' path", call. = FALSE)
  }
  invisible()
}

# The run in segments of `every` iterations, the checkpoint written after
# each; from a checkpoint of it when the file exists.
.run_checkpointed <- function(setup, path, every, progress, threads = NULL, ck = NULL) {
  if (is.null(ck) && file.exists(path)) {
    ck <- .read_checkpoint(path)
    .match_checkpoint(path, ck, setup)
  }
  st <- setup$settings
  nIter <- .run_length(st$iter, st$burnin, st$thin)
  chains <- if (!is.null(ck)) ck$chains
  done <- if (!is.null(ck)) ck$done else 0L
  packed <- if (!is.null(ck)) ck$packed else if (done < nIter) .checkpoint_setup(setup)
  while (done < nIter) {
    to <- min(nIter, (done %/% every + 1) * every)
    states <- if (!is.null(chains)) lapply(chains, `[[`, "state")
    chains <- .run_segment(setup, chains, states, to, progress, threads)
    done <- to
    .write_checkpoint(path, packed, chains, done, every)
  }
  .finish_fit(setup, chains)
}

#' Resume a run from its checkpoint
#'
#' A \code{\link{korvelin}} run with \code{checkpoint = path} writes every
#' chain's state and its draws so far to \code{path} every
#' \code{checkpoint_every} iterations. \code{korvelin_resume(path)} goes on
#' from the last one written, writing further checkpoints as it goes, and
#' returns the fit that the uninterrupted run would have returned (to
#' rounding, as for \code{\link{korvelin_continue}}). A file that is not a
#' complete checkpoint (truncated, corrupt) or that another version of
#' korvelin wrote is refused with a message and left as it is; so is one
#' of another data set or model when \code{korvelin(..., checkpoint = path)}
#' finds it.
#'
#' @param path the checkpoint file.
#' @param progress \code{TRUE} shows a progress bar per chain.
#' @param threads number of threads of the compiled sampler (1 to 1024),
#'   which changes no draw; by default the run's.
#' @return The \code{korvelin} fit.
#' @examples
#' data(Orthodont, package = "nlme")
#' f <- tempfile(fileext = ".ckpt")
#' fit <- korvelin(distance ~ age + (1 | Subject), data = Orthodont,
#'                 components = 5, iter = 200, chains = 1, seed = 1,
#'                 progress = FALSE, checkpoint = f, checkpoint_every = 50)
#' # After an interruption, the same call or korvelin_resume(f) goes on.
#' again <- korvelin_resume(f)
#' identical(again$draws, fit$draws)
#' unlink(f)
#' @export
korvelin_resume <- function(path, progress = interactive(), threads = NULL) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    .fail("path", "must be a single file path")
  }
  if (!file.exists(path)) .fail("path", "names no file (", path, ")")
  .check_flag(progress, "progress")
  if (!is.null(threads)) {
    .check_number(threads, "threads", whole = TRUE, min = 1, max = 1024)
  }
  ck <- .read_checkpoint(path)
  .run_checkpointed(ck$setup, path, ck$every, progress, threads, ck = ck)
}
