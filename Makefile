# Set-up, build, demo, tests and benchmarks of korvelin.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
export R_LIBS := $(LIB):$(R_LIBS)
# Scratch space per checkout, so that several worktrees can build at once.
SCRATCH ?= /tmp/korvelin-$(notdir $(CURDIR))
export SANITIZE_DIR ?= $(SCRATCH)/sanitize

.PHONY: demo check extras test install setup rcheck bench bench-smoke fuzz fuzz-smoke sanitize joint interrupt docs clean

# The main job: install what is missing, build the package, fit a demo model.
demo: install
	$(RSCRIPT) tools/demo.R

# The whole test suite: unit tests, a short fuzz run, the bench smoke run,
# the interrupt report (future workers included), R CMD check of the built
# package, and the tests again under ASan/UBSan and valgrind. The four
# stages run side by side, each stage's output printed whole when it ends;
# the sanitizers' stage is the longest.
check: install
	$(MAKE) -j4 --output-sync=target test extras rcheck sanitize

# The short runs, one after the other: the interrupt report measures memory.
extras: install
	$(MAKE) -j1 fuzz-smoke bench-smoke interrupt

# The unit tests, a process per file, three at a time (tools/tests.sh).
test: install
	RSCRIPT=$(RSCRIPT) sh tools/tests.sh

setup:
	sh tools/setup.sh

# Rebuilt only when a source of the package changed.
PKG_FILES := DESCRIPTION NAMESPACE configure $(shell find R src man vignettes -type f ! -name '*.o' ! -name '*.so' ! -name Makevars 2>/dev/null)

install: setup $(LIB)/.installed

# The vignettes need the installed package; a second install (the compiled
# objects are reused) puts them where vignette() finds them.
$(LIB)/.installed: $(PKG_FILES)
	mkdir -p $(LIB)
	rm -rf $(SCRATCH)/build && mkdir -p $(SCRATCH)/build
	tar --exclude=.git --exclude=lib --exclude='*.Rcheck' --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C $(SCRATCH)/build
	$(R) CMD INSTALL --no-test-load -l $(LIB) $(SCRATCH)/build
	$(RSCRIPT) tools/vignettes.R $(SCRATCH)/build
	$(R) CMD INSTALL --no-test-load -l $(LIB) $(SCRATCH)/build
	touch $@

# R CMD check --as-cran of the built tarball; tools/check-log.R fails on any
# error, warning or note that the missing network does not explain. The
# build runs the vignette (so the tarball has its outputs and index); the
# check does not run it a second time (--ignore-vignettes), nor the tests,
# which the test target runs: both would double the stage's time. The PDF
# manual needs LaTeX, about 200 MB of TeX Live for CI and 1.4 GB more for
# the font R's manuals use, so --no-manual: the Rd files are still parsed
# and checked by R CMD check's Rd checks. Both the build and the check
# compile the package: up to 4 compiler jobs keep the stage near 2 minutes.
# The check's install strips the library's debugging information (R CMD
# INSTALL's strip step, with --strip-debug so that the symbols the
# compiled-code check reads stay): with it the library alone is 4 MB, and
# the check notes the installed size.
RCHECK_JOBS ?= $(shell n=`nproc 2>/dev/null || echo 2`; [ $$n -gt 4 ] && n=4; echo $$n)
rcheck: install
	rm -rf $(SCRATCH)/rcheck && mkdir -p $(SCRATCH)/rcheck/korvelin
	tar --exclude=.git --exclude=lib --exclude='*.Rcheck' --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C $(SCRATCH)/rcheck/korvelin
	cd $(SCRATCH)/rcheck && export MAKEFLAGS=-j$(RCHECK_JOBS) _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" && \
	  $(R) CMD build korvelin && $(R) CMD check --as-cran --no-manual --no-tests --ignore-vignettes korvelin_*.tar.gz
	$(RSCRIPT) tools/check-log.R $(SCRATCH)/rcheck/korvelin.Rcheck/00check.log

bench: install
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/scale.R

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

docs: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

clean:
	rm -rf $(LIB) $(SCRATCH)/build $(SCRATCH)/rcheck
	sh cleanup
