# The progress bar of a chain, fed by the sampler between sweeps.

# Run options with a progress function that moves a cli progress bar with
# the elapsed and the estimated remaining time; the bar shows even in a
# non-interactive session, since the caller asked for it.
# The bar belongs to the caller's frame (`envir`), which ends it on exit.
.progress_options <- function(options, chain, chains, nIter, envir = parent.frame()) {
  if (!requireNamespace("cli", quietly = TRUE)) return(options)
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  name <- if (chains > 1L) sprintf("Chain %d/%d", chain, chains) else "Sampling"
  id <- cli::cli_progress_bar(
    name = name, total = nIter, clear = FALSE, .envir = envir,
    format = paste("{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total}",
                   "| {cli::pb_elapsed} elapsed | ETA {cli::pb_eta}"))
  c(options, list(
    progressEvery = as.integer(max(1, nIter %/% 200)),
    progress = function(iteration) {
      old <- options(cli.progress_show_after = 0)
      on.exit(options(old))
      cli::cli_progress_update(id = id, set = iteration, .envir = envir)
      if (iteration >= nIter) cli::cli_progress_done(id = id, .envir = envir)
    }))
}
