# The demo fit: growth curves of nlme's Orthodont data with a smooth age
# trend and a Dirichlet-process mixture of subject effects.
library(korvelin)
data(Orthodont, package = "nlme")

t0 <- proc.time()[["elapsed"]]
fit <- korvelin(distance ~ age + Sex, random = ~ age | Subject,
                smooth = ~ s(age, k = 4), data = Orthodont, components = 20,
                alpha = dp_alpha(shape = 2, rate = 2), iter = 4000,
                burnin = 1000, thin = 2, chains = 4, seed = 1, progress = FALSE)
elapsed <- proc.time()[["elapsed"]] - t0
cat(sprintf("4 chains x 4000 iterations in %.1f s\n\n", elapsed))

print(summary(fit))
cat("\n")
cl <- clusters(fit)
print(cl)
cat("\nSubjects by cluster:\n")
for (k in seq_along(cl$sizes)) {
  cat(sprintf("  %d: %s\n", k, paste(names(cl$partition)[cl$partition == k], collapse = " ")))
}

png_file <- file.path(getwd(), "korvelin-demo.png")
grDevices::png(png_file, width = 1000, height = 1400, res = 110,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
plot(fit, pars = c("sigma2", "beta[age]", "beta[SexFemale]", "alpha"))
invisible(grDevices::dev.off())
cat("\nTrace, density and cluster plots written to", png_file, "\n")
