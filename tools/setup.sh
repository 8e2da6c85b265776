#!/bin/sh
# Installs what korvelin needs to build, test and benchmark, if missing.
# As root it uses apt-get; otherwise it says what to install and installs the
# R packages it can into the user's library, from the repositories of the
# user's own `repos` option.
set -e
DEBS="libnewmat10-dev r-base-dev r-cran-testthat r-cran-mgcv r-cran-nlme r-cran-coda r-cran-posterior r-cran-cli r-cran-generics r-cran-loo r-cran-bayesplot r-cran-broom.mixed r-cran-rstantools r-cran-lme4 r-cran-mlmrev r-cran-glmmtmb r-cran-tibble r-cran-future r-cran-future.apply r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown pandoc jags r-cran-rjags valgrind libasan8 libubsan1 qpdf devscripts"
EXTRA_DEBS="${EXTRA_DEBS:-}"

missing=""
for p in $DEBS $EXTRA_DEBS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" = "0" ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
  elif ! [ -f /usr/include/newmat/newmat.h ]; then
    echo "setup: korvelin needs the newmat library. Install it with:" >&2
    echo "         sudo apt-get install$missing" >&2
    exit 1
  else
    echo "setup: not root; missing Debian packages:$missing" >&2
    echo "setup: trying the R repositories of options(repos) for the R packages instead" >&2
    # The repository is the user's choice; "@CRAN@" is R's placeholder for
    # one not chosen yet, which a script cannot ask about.
    Rscript -e 'need <- c("testthat","mgcv","nlme","coda","posterior","cli","generics","loo","bayesplot","broom.mixed","rstantools","lme4","mlmRev","glmmTMB","tibble","future","future.apply","roxygen2","knitr","rmarkdown");
      need <- need[!vapply(need, requireNamespace, TRUE, quietly = TRUE)];
      if (length(need)) {
        repos <- getOption("repos");
        if (!length(repos) || any(repos %in% c("", "@CRAN@")))
          stop("setup: options(repos) chooses no repository (it is unset or \"@CRAN@\"). ",
               "Set it with options(repos = ...), for example in ~/.Rprofile, ",
               "then run make setup again. Needed: ", paste(need, collapse = ", "),
               call. = FALSE);
        lib <- Sys.getenv("R_LIBS_USER"); dir.create(lib, recursive = TRUE, showWarnings = FALSE);
        install.packages(need, lib = lib, repos = repos) }'
  fi
fi
