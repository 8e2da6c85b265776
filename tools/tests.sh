#!/bin/sh
# The test suite in TEST_SHARDS processes side by side, every TEST_SHARDS-th
# file in each, their reports printed whole after; fails when any shard does.
set -u
SHARDS=${TEST_SHARDS:-3}
RSCRIPT=${RSCRIPT:-Rscript}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
files=$(ls tests/testthat/test-*.R | sed 's|.*/test-||; s|[.]R$||')
k=1
while [ "$k" -le "$SHARDS" ]; do
  # testthat's filter matches a file's name between "test-" and ".R".
  filter="^($(echo "$files" | awk -v k="$k" -v m="$SHARDS" '(NR - 1) % m == k - 1' | paste -sd'|' -))\$"
  (
    if "$RSCRIPT" -e '
      testthat::test_dir("tests/testthat", package = "korvelin", load_package = "installed",
                         filter = commandArgs(TRUE)[1], stop_on_failure = TRUE,
                         reporter = testthat::ProgressReporter$new(show_praise = FALSE))' \
      "$filter" >"$out/$k.out" 2>&1; then echo 0; else echo 1; fi >"$out/$k.status"
  ) &
  k=$((k + 1))
done
wait
status=0
k=1
while [ "$k" -le "$SHARDS" ]; do
  echo "== tests, shard $k of $SHARDS"
  cat "$out/$k.out"
  read -r s <"$out/$k.status" || s=1
  [ "$s" = 0 ] || status=1
  k=$((k + 1))
done
[ "$status" = 0 ] && echo "tests: OK" || echo "tests: FAILED"
exit "$status"
