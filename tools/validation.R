# Prints the validation table: one-component fits against nlme::lme (REML,
# diagonal random-effects covariance) on standard data sets.
suppressPackageStartupMessages(library(korvelin))
args <- commandArgs(TRUE)
iter <- if (length(args)) as.integer(args[1]) else 4000L
tab <- korvelin:::.validation_table(iter = iter, chains = 4)
options(width = 200)
korvelin:::.validation_print(tab)
bad <- korvelin:::.validation_failures(tab)
cat(sprintf("\n%d of %d rows outside the limits\n", length(bad), nrow(tab)))
if (length(bad)) korvelin:::.validation_print(tab[bad, ])
