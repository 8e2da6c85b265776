#!/bin/sh
# Where the instructions of an S1 run go, by function, under callgrind.
#
# Usage: sh bench/profile.sh [BURNIN] [NKEEP]; prints the inclusive cost of
# the update steps and the self cost of the busiest functions. The counts
# include R's start-up and the simulation of the data; runChain is the loop.
set -e
BURNIN=${1:-200}
NKEEP=${2:-100}
R=${R:-R}
here=$(cd "$(dirname "$0")" && pwd)
export KORVELIN_BENCH_DIR="$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
$R -d "valgrind --tool=callgrind --callgrind-out-file=$tmp/cg.out" \
  --vanilla --slave -f "$here/alloc.R" --args "$BURNIN" "$NKEEP" >"$tmp/out.txt" 2>&1
echo "== inclusive: the loop and its steps"
callgrind_annotate --inclusive=yes "$tmp/cg.out" 2>/dev/null |
  grep -E "runChain|update[A-Za-z]*\(|allocateUnits|recordDraw|drawFromPrecision|exp@@" |
  grep -E "\.so(\.[0-9]+)?\]" | grep -v "=>" | head -20
echo "== self cost, busiest functions"
callgrind_annotate --inclusive=no "$tmp/cg.out" 2>/dev/null | sed -n '/file:function/,$p' | sed -n 3,16p
