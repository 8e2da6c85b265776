# Draws the README's figure: the random-effects distribution of the README's first fit.
# Rscript tools/readme-figure.R  (from the package root, korvelin installed)
library(korvelin)
set.seed(21)
b <- rep(c(-3, 3), length.out = 60) + rnorm(60, sd = 0.4)
unit <- rep(1:60, each = 8)
x <- rnorm(480)
units60 <- data.frame(y = 2 + 0.5 * x + b[unit] + rnorm(480, sd = 0.5), x = x,
                      unit = factor(unit))
fit <- korvelin(y ~ x, random = ~ 1 | unit, data = units60, components = 10,
                iter = 2000, chains = 4, seed = 3, progress = FALSE)
grDevices::png("man/figures/README-fit.png", width = 900, height = 560, res = 120,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
plot(fit, which = "effects")
invisible(grDevices::dev.off())
