# Prints the validation table: one-component fits against nlme::lme (REML,
# diagonal random-effects covariance) on standard data sets.
suppressPackageStartupMessages(library(korvelin))
source(file.path("tests", "testthat", "helper-validation.R"))
args <- commandArgs(TRUE)
iter <- if (length(args)) as.integer(args[1]) else 4000L
tab <- validationTable(iter = iter, chains = 4)
options(width = 200)
print(format(tab, digits = 3), row.names = FALSE)
bad <- validationFailures(tab)
cat(sprintf("\n%d of %d rows outside the limits\n", length(bad), nrow(tab)))
if (length(bad)) print(format(tab[bad, ], digits = 3), row.names = FALSE)
