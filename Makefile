# Set-up, build, demo, tests and benchmarks of korvelin.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
export R_LIBS := $(LIB):$(R_LIBS)

.PHONY: demo check test install setup rcheck bench bench-smoke fuzz fuzz-smoke sanitize joint interrupt docs clean

# The main job: install what is missing, build the package, fit a demo model.
demo: install
	$(RSCRIPT) tools/demo.R

# The whole test suite: unit tests, a short fuzz run, the bench smoke run,
# R CMD check of the built package, and the tests again under ASan/UBSan and
# valgrind.
check: install
	$(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "korvelin", load_package = "installed", stop_on_failure = TRUE, reporter = testthat::ProgressReporter$$new(show_praise = FALSE))'
	$(MAKE) fuzz-smoke bench-smoke
	$(MAKE) rcheck
	$(MAKE) sanitize

setup:
	sh tools/setup.sh

install: setup
	mkdir -p $(LIB)
	rm -rf /tmp/korvelin-build && mkdir -p /tmp/korvelin-build
	tar --exclude=.git --exclude=lib --exclude='*.Rcheck' -cf - . | tar -xf - -C /tmp/korvelin-build
	$(R) CMD INSTALL --no-test-load -l $(LIB) /tmp/korvelin-build

rcheck: install
	rm -rf /tmp/korvelin-rcheck && mkdir -p /tmp/korvelin-rcheck
	cd /tmp/korvelin-rcheck && $(R) CMD build --no-build-vignettes /tmp/korvelin-build && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual --no-tests --ignore-vignettes korvelin_*.tar.gz
	$(RSCRIPT) tools/check-log.R /tmp/korvelin-rcheck/korvelin.Rcheck/00check.log

bench: install
	$(RSCRIPT) bench/run.R

bench-smoke: install
	$(RSCRIPT) bench/run.R --smoke

fuzz: install
	$(RSCRIPT) tools/fuzz.R --cases 10000

fuzz-smoke: install
	$(RSCRIPT) tools/fuzz.R --cases 300

sanitize:
	sh tools/sanitize.sh

joint: install
	$(RSCRIPT) bench/joint.R

interrupt: install
	$(RSCRIPT) tools/interrupt.R

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

clean:
	rm -rf $(LIB) /tmp/korvelin-build /tmp/korvelin-rcheck
	sh cleanup
