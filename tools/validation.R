# Prints the validation tables: one-component fits against nlme::lme (REML,
# diagonal random-effects covariance) on standard data sets, and against
# lme4::lmer on correlated, crossed and nested models, the logit against
# lme4::glmer and the negative binomial against glmmTMB.
# Rscript tools/validation.R [ITER] [lmer ITER]
suppressPackageStartupMessages(library(korvelin))
args <- commandArgs(TRUE)
iter <- if (length(args)) as.integer(args[1]) else 4000L
lmerIter <- if (length(args) > 1) as.integer(args[2]) else 6000L
options(width = 250)
tab <- korvelin:::.validation_table(iter = iter, chains = 4)
korvelin:::.validation_print(tab)
bad <- korvelin:::.validation_failures(tab)
cat(sprintf("\n%d of %d rows outside the limits\n", length(bad), nrow(tab)))
if (length(bad)) korvelin:::.validation_print(tab[bad, ])
cat("\nAgainst lme4::lmer, 4 chains of", lmerIter, "iterations\n")
ltab <- korvelin:::.lmer_validation_table(iter = lmerIter, chains = 4)
korvelin:::.lmer_validation_print(ltab)
bad <- korvelin:::.lmer_validation_failures(ltab)
cat(sprintf("\n%d of %d rows outside the limits\n", length(bad), nrow(ltab)))
if (length(bad)) korvelin:::.lmer_validation_print(ltab[bad, ])
cat("\nBinomial (logit) against lme4::glmer, and the negative binomial against glmmTMB (nbinom2)\n")
btab <- korvelin:::.binary_validation_table("logit")
print(btab, digits = 3)
ntab <- korvelin:::.negbin_validation_table()
print(ntab, digits = 3)
cat(sprintf("\n%d of %d rows outside the limits\n", sum(!btab$ok) + sum(!ntab$ok), nrow(btab) + nrow(ntab)))
