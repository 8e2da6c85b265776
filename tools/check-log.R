# Judges an R CMD check log: fails on an error, a warning, or a note that the lack of a network does not explain.
#
# Usage: Rscript tools/check-log.R <package>.Rcheck/00check.log
# Without a network two checks always note: the CRAN incoming feasibility
# (it cannot read CRAN's index, and says so with the maintainer line) and
# the future file timestamps (no time server). Those pass when they say
# nothing else; any other line in them, and every other note, fails.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L || !file.exists(args[1])) stop("usage: Rscript tools/check-log.R <00check.log>")
log <- readLines(args[1], warn = FALSE)

# One item per "* checking ..." line, with the lines below it.
starts <- grep("^\\* ", log)
items <- lapply(seq_along(starts), function(i) {
  end <- if (i < length(starts)) starts[i + 1L] - 1L else length(log)
  list(head = log[starts[i]], body = log[seq_len(end - starts[i]) + starts[i]])
})
verdict <- function(head) {
  m <- regmatches(head, regexec("\\.\\.\\. *(\\[[^]]*\\] *)?(NOTE|WARNING|ERROR|Note_to_CRAN_maintainers)\\b", head))[[1]]
  if (length(m)) m[3] else "OK"
}

# What a check may say only because it could not reach the network.
offline <- list(
  "CRAN incoming feasibility" = c("^Maintainer: ", "need Internet access"),
  "future file timestamps" = "^unable to verify current time$")
isOffline <- function(item) {
  for (what in names(offline)) {
    if (!grepl(what, item$head, fixed = TRUE)) next
    body <- trimws(item$body)
    body <- body[nzchar(body)]
    hit <- Reduce(`|`, lapply(offline[[what]], grepl, x = body), rep(FALSE, length(body)))
    return(all(hit))
  }
  FALSE
}

status <- grep("^Status:", log, value = TRUE)
bad <- character(0)
if (!length(status)) bad <- "the log has no Status line: the check did not finish"
for (item in items) {
  v <- verdict(item$head)
  if (v == "OK") next
  if (v %in% c("NOTE", "Note_to_CRAN_maintainers") && isOffline(item)) {
    cat("network only: ", item$head, "\n", paste0("  ", item$body, "\n"), sep = "")
    next
  }
  if (v == "Note_to_CRAN_maintainers") v <- "NOTE"
  bad <- c(bad, paste(c(sprintf("%s in: %s", v, item$head), paste0("  ", item$body)), collapse = "\n"))
}
cat(status, sep = "\n")
if (length(bad)) {
  cat("R CMD check: FAILED\n", paste0(bad, "\n"), sep = "")
  quit(status = 1)
}
cat("R CMD check: OK (no error, warning or note but the network's)\n")
