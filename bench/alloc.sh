#!/bin/sh
# Heap allocations per iteration of the sampler's loop, counted by valgrind.
#
# Runs the S1 call twice with the same nKeep, once with burn-in 0 and once
# with burn-in BURNIN; everything else is identical, so the difference of
# valgrind's "total heap usage: N allocs" counts is what the extra
# iterations allocated. Usage: sh bench/alloc.sh [BURNIN] [NKEEP]
set -e
BURNIN=${1:-1000}
NKEEP=${2:-10}
R=${R:-R}
here=$(cd "$(dirname "$0")" && pwd)
export KORVELIN_BENCH_DIR="$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

count() {
  $R -d "valgrind --tool=memcheck --leak-check=no --log-file=$tmp/vg-$1.log" \
    --vanilla --slave -f "$here/alloc.R" --args "$1" "$NKEEP" >"$tmp/out-$1.txt" 2>&1
  sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$tmp/vg-$1.log" | tr -d ,
}

a0=$(count 0)
a1=$(count "$BURNIN")
if [ -z "$a0" ] || [ -z "$a1" ]; then
  echo "alloc: valgrind gave no heap summary" >&2
  cat "$tmp"/out-*.txt >&2
  exit 1
fi
echo "allocs burnin=0: $a0"
echo "allocs burnin=$BURNIN: $a1"
awk -v a="$a0" -v b="$a1" -v n="$BURNIN" 'BEGIN { printf "allocs per iteration: %.4f\n", (b - a) / n }'
