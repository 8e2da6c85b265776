#!/bin/sh
# Each step's wall time per iteration of bench/parallel.R's large case.
#
# Usage: sh bench/steps.sh [parallel.R's arguments], e.g.
#   taskset -c 2,3,4,5 sh bench/steps.sh --iter 40 --threads 1,4
# Builds the package with -DKORVELIN_STEP_TIMES into a scratch library
# (the installed one is left alone) and prints, per thread count, the
# run's line of step times and then parallel.R's line of the large case.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
R=${R:-R}
scratch=${SCRATCH:-/tmp/korvelin-steps-$(basename "$root")}
rm -rf "$scratch" && mkdir -p "$scratch/pkg" "$scratch/lib"
(cd "$root" && tar --exclude=.git --exclude=lib --exclude='*.Rcheck' --exclude='*.o' \
  --exclude='*.so' -cf - DESCRIPTION NAMESPACE configure cleanup R src) | tar -xf - -C "$scratch/pkg"
sed -i 's/^PKG_CPPFLAGS = -I\./PKG_CPPFLAGS = -I. -DKORVELIN_STEP_TIMES/' "$scratch/pkg/src/Makevars.in"
$R CMD INSTALL --no-test-load -l "$scratch/lib" "$scratch/pkg" >"$scratch/install.log" 2>&1 ||
  { tail -20 "$scratch/install.log"; exit 1; }
R_LIBS="$scratch/lib" Rscript "$here/parallel.R" "$@" 2>&1 |
  awk '/^steps|^ranged/ { print } /^big/ { print; exit }'
