# Builds the vignettes of a package source tree into its inst/doc, so that R CMD INSTALL installs them.
# Rscript tools/vignettes.R <package directory>   (the package installed in R_LIBS)
dir <- commandArgs(TRUE)[1]
if (is.na(dir) || !dir.exists(file.path(dir, "vignettes"))) stop("usage: Rscript tools/vignettes.R <package directory>")
if (!requireNamespace("knitr", quietly = TRUE) || !requireNamespace("rmarkdown", quietly = TRUE) ||
    !rmarkdown::pandoc_available()) {
  message("vignettes: knitr, rmarkdown or pandoc missing; the vignettes are not built")
  quit(save = "no")
}
out <- tools::buildVignettes(dir = dir, tangle = TRUE, quiet = TRUE)
doc <- file.path(dir, "inst", "doc")
dir.create(doc, recursive = TRUE, showWarnings = FALSE)
src <- list.files(file.path(dir, "vignettes"), pattern = "\\.Rmd$", full.names = TRUE)
made <- file.path(dir, "vignettes", c(out$outputs, unlist(out$sources)))
made <- made[file.exists(made)]
file.copy(c(src, made), doc, overwrite = TRUE)
message("vignettes: built ", paste(basename(c(out$outputs)), collapse = ", "))
