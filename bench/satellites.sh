#!/bin/sh
# Where the small components of U20k's chains are born and die, by step, and how the split-merge proposals that touch them end.
#
# Usage: sh bench/satellites.sh [satellites.R's arguments], e.g.
#   taskset -c 9-12 sh bench/satellites.sh --iter 2000 --chains 2
# Builds the package with -DKORVELIN_SATELLITES into a scratch library
# (the installed one is left alone) and runs bench/satellites.R with it;
# each chain prints its tallies when it ends.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
R=${R:-R}
scratch=${SCRATCH:-/tmp/korvelin-satellites-$(basename "$root")}
rm -rf "$scratch" && mkdir -p "$scratch/pkg" "$scratch/lib"
(cd "$root" && tar --exclude=.git --exclude=lib --exclude='*.Rcheck' --exclude='*.o' \
  --exclude='*.so' -cf - DESCRIPTION NAMESPACE configure cleanup R src) | tar -xf - -C "$scratch/pkg"
sed -i 's/^PKG_CPPFLAGS = -I\./PKG_CPPFLAGS = -I. -DKORVELIN_SATELLITES/' "$scratch/pkg/src/Makevars.in"
$R CMD INSTALL --no-test-load -l "$scratch/lib" "$scratch/pkg" >"$scratch/install.log" 2>&1 ||
  { tail -20 "$scratch/install.log"; exit 1; }
R_LIBS="$scratch/lib" Rscript "$here/satellites.R" "$@"
