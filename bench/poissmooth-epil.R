# A poisson fit with a smooth term against mgcv REML on MASS epil: coefficient z and sd/SE, the subjects sd.
#
# R_LIBS=$PWD/lib Rscript bench/poissmooth-epil.R   (about 20 s)
suppressMessages(library(korvelin))
d <- MASS::epil; d$subject <- factor(d$subject); d$lbase <- log(d$base/4); d$lage <- log(d$age)
fit <- korvelin(y ~ lbase * trt + (1 | subject), data = d, smooth = ~ s(age, k = 6), family = poisson,
                components = 1, iter = 4000, chains = 4, seed = 3, progress = FALSE)
gm <- mgcv::gam(y ~ lbase * trt + s(age, k = 6) + s(subject, bs = "re"), data = d, family = poisson, method = "REML")

dr <- posterior::as_draws_df(fit)
nm <- c("(Intercept)", "lbase", "trtprogabide", "lbase:trtprogabide")
est <- sapply(nm, function(v) mean(dr[[paste0("beta[", v, "]")]]))
psd <- sapply(nm, function(v) sd(dr[[paste0("beta[", v, "]")]]))
ge <- coef(gm)[nm]; gse <- sqrt(diag(vcov(gm)))[nm]
print(round(cbind(korvelin = est, gam = ge, z = (est - ge)/gse, sd_ratio = psd/gse), 3))
invisible(utils::capture.output(vc <- mgcv::gam.vcomp(gm)))
cat("subjects sd: korvelin median", round(median(dr[["sd[(Intercept)]"]]), 3), " gam", round(vc["s(subject)", "std.dev"], 3), "\n")
