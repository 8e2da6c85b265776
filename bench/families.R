# One-component fits of the count and binary families against glmer and glmmTMB on epil (MASS) and VerbAgg (lme4): each coefficient's z and sd/SE, the sds.
#
# Rscript bench/families.R   (about 3 minutes)
suppressPackageStartupMessages({library(korvelin); library(lme4)})
d <- MASS::epil
f <- y ~ trt + lbase + lage + V4 + (1 | subject)
row <- function(name, est, se, draws, sdref, sddraw) {
  pm <- colMeans(draws); ps <- apply(draws, 2, sd)
  print(data.frame(model = name, term = names(est), ref = round(est, 4), z = round((pm - est) / se, 3),
                   sd_ratio = round(ps / se, 3)), row.names = FALSE)
  cat(name, "sd: ref", round(sdref, 4), "posterior median", round(median(sddraw), 4), "\n")
}
g <- glmer(f, family = poisson, data = d, nAGQ = 10)
set.seed(1)
k <- korvelin(f, family = poisson, data = d, components = 1, iter = 6000, chains = 4, progress = FALSE)
dr <- do.call(rbind, k$draws)
b <- dr[, paste0("beta[", names(fixef(g)), "]")]
row("poisson/glmer", fixef(g), sqrt(diag(vcov(g))), b, attr(VarCorr(g)$subject, "stddev"), sqrt(dr[, "effect_var[(Intercept)]"]))
t <- glmmTMB::glmmTMB(f, family = glmmTMB::nbinom2, data = d)
set.seed(1)
k2 <- korvelin(f, family = negbinomial(), data = d, components = 1, iter = 6000, chains = 4, progress = FALSE)
dr <- do.call(rbind, k2$draws)
ft <- glmmTMB::fixef(t)$cond
b <- dr[, paste0("beta[", names(ft), "]")]
row("negbin/glmmTMB", ft, sqrt(diag(vcov(t)$cond)), b, attr(glmmTMB::VarCorr(t)$cond$subject, "stddev"), sqrt(dr[, "effect_var[(Intercept)]"]))
cat("size: glmmTMB", round(glmmTMB::sigma(t), 3), "posterior median", round(median(dr[, "size"]), 3), "\n")

d <- VerbAgg
d$y <- as.numeric(d$r2 == "Y")
f <- y ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)
g <- glmer(f, family = binomial, data = d)
set.seed(1)
k <- korvelin(f, family = binomial, data = d, mixture = ~ id, components = 1, iter = 3000, chains = 4, progress = FALSE)
dr <- do.call(rbind, k$draws)
est <- fixef(g); se <- sqrt(diag(vcov(g)))
b <- dr[, paste0("beta[", names(est), "]")]
print(data.frame(term = names(est), glmer = round(est, 3), z = round((colMeans(b) - est) / se, 3),
                 sd_ratio = round(apply(b, 2, sd) / se, 3)), row.names = FALSE)
print(VarCorr(g)); print(VarCorr(k))
