# Short test runs would warn about convergence; the warning has tests of its own.
options(korvelin.check_convergence = FALSE)
