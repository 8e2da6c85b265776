#!/bin/sh
# The test suite, one process per test file, TEST_JOBS of them at a time
# with the longest files first; each file's report printed whole after, in
# order; fails when any file does.
set -u
JOBS=${TEST_JOBS:-3}
RSCRIPT=${RSCRIPT:-Rscript}
export RSCRIPT
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export out
all=$(ls tests/testthat/test-*.R | sed 's|.*/test-||; s|[.]R$||')
# The long statistical runs start first, so that none is left alone at the end.
slow="joint validation family polyagamma reference continue chains"
queue=$(for f in $slow; do echo "$all" | grep -qx "$f" && echo "$f"; done
        echo "$all" | grep -vx "$(echo $slow | tr ' ' '\n')")
echo "$queue" | xargs -P "$JOBS" -I{} sh -c '
  if "$RSCRIPT" -e "
    testthat::test_dir(\"tests/testthat\", package = \"korvelin\", load_package = \"installed\",
                       filter = commandArgs(TRUE)[1], stop_on_failure = TRUE,
                       reporter = testthat::ProgressReporter\$new(show_praise = FALSE))" \
    "^{}\$" >"$out/{}.out" 2>&1; then echo 0; else echo 1; fi >"$out/{}.status"'
status=0
for f in $all; do
  echo "== test-$f.R"
  cat "$out/$f.out"
  read -r s <"$out/$f.status" 2>/dev/null || s=1
  [ "$s" = 0 ] || { status=1; echo "test-$f.R: FAILED"; }
done
[ "$status" = 0 ] && echo "tests: OK" || echo "tests: FAILED"
exit "$status"
