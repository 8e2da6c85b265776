# Fails when R CMD check reported an error or a warning; notes are printed.
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[1])
status <- grep("^Status:", log, value = TRUE)
cat(status, sep = "\n")
if (any(grepl("ERROR|WARNING", status))) {
  cat(log, sep = "\n")
  quit(status = 1)
}
