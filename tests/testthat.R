library(testthat)
library(korvelin)
test_check("korvelin")
