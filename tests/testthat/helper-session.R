# A new R session for the calls that may crash or must not see this one's state.

# Runs `code` (which must leave `out` defined) in a new R session with the
# installed package and returns `out`.
inFreshSession <- function(code, data) {
  dir <- tempfile("korvelin-fresh-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(data, file.path(dir, "in.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c(
    sprintf("library(korvelin, lib.loc = %s)", deparse(dirname(find.package("korvelin")))),
    sprintf("data <- readRDS(%s)", deparse(file.path(dir, "in.rds"))),
    "callDPM <- function(a, entry = 'R_DPMmodel') do.call(.Call, c(list(entry), unname(a), list(PACKAGE = 'korvelin')))",
    code,
    sprintf("saveRDS(out, %s)", deparse(file.path(dir, "out.rds")))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  readRDS(file.path(dir, "out.rds"))
}
