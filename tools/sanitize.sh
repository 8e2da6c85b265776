#!/bin/sh
# Memory and undefined-behaviour checks: the package built with ASan/UBSan, then valgrind on the plain build.
#
# Stage 1 builds korvelin with -fsanitize=address,undefined into a private
# library and runs, with the ASan runtime preloaded into R, the test suite,
# tools/sanitize-cases.R (ordinary runs, every error path, failures in the
# middle of a run, interrupts) and a short fuzz run. Stage 2 runs the
# scenarios under valgrind memcheck with a plain build. R itself leaks at
# exit, so a leak counts only when its allocation stack passes through
# korvelin.so. Exit status is non-zero on any finding.
#
# Environment: SANITIZE_DIR (work directory), SANITIZE_FUZZ_CASES (300),
# SANITIZE_SKIP_TESTS=1, SANITIZE_SKIP_VALGRIND=1.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${SANITIZE_DIR:-/tmp/korvelin-sanitize}
FUZZ_CASES=${SANITIZE_FUZZ_CASES:-300}
LOGS="$WORK/logs"
status=0

rm -rf "$WORK"
mkdir -p "$WORK/src" "$WORK/lib-asan" "$WORK/lib-plain" "$LOGS"
tar -C "$ROOT" --exclude=.git --exclude=./lib --exclude='*.Rcheck' -cf - . | tar -xf - -C "$WORK/src"
find "$WORK/src/src" \( -name '*.o' -o -name '*.so' \) -exec rm -f {} +

SAN="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$WORK/Makevars-asan" <<EOF
CC = gcc $SAN
CFLAGS = -g -O1
CXX = g++ $SAN
CXX11 = g++ $SAN
CXX14 = g++ $SAN
CXX17 = g++ $SAN
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
EOF
cat >"$WORK/Makevars-plain" <<EOF
CXX11FLAGS = -g -O1
EOF

echo "== build with ASan/UBSan"
cp -r "$WORK/src" "$WORK/src-asan"
if ! R_MAKEVARS_USER="$WORK/Makevars-asan" R CMD INSTALL --no-test-load --no-docs \
     -l "$WORK/lib-asan" "$WORK/src-asan" >"$LOGS/build-asan.log" 2>&1; then
  tail -30 "$LOGS/build-asan.log"
  echo "sanitize: the ASan build failed"
  exit 1
fi
grep -q -- "-fsanitize=address" "$LOGS/build-asan.log" || { echo "sanitize: flags not applied"; exit 1; }

ASAN_RT=$(gcc -print-file-name=libasan.so)
# A malloc too large for ASan's allocator returns NULL, so that R reports it
# as it would without ASan (operator new still aborts: the fuzz run leaves
# out the sizes that need it). ASan's reports go to one file per process, so that the fuzz children and
# the test suite's subprocesses are covered too; UBSan's go to stderr, which
# every stage keeps. Leaks never change an exit status here: R's own would
# fail every run; they are filtered below.
run_asan() {
  env LD_PRELOAD="$ASAN_RT" R_LIBS="$WORK/lib-asan" \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:malloc_context_size=40:fast_unwind_on_malloc=0:detect_odr_violation=0:log_path=$LOGS/asan" \
    LSAN_OPTIONS="exitcode=0:report_objects=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    KORVELIN_SANITIZE=1 \
    "$@"
}

stage() {  # name, command...
  name=$1; shift
  echo "== $name"
  t0=$(date +%s)
  if "$@" >"$LOGS/$name.out" 2>&1; then
    echo "   passed ($(( $(date +%s) - t0 )) s)"
  else
    echo "   FAILED ($(( $(date +%s) - t0 )) s); last lines:"
    tail -25 "$LOGS/$name.out" | sed 's/^/   | /'
    status=1
  fi
}

# A canary library with a leak, a heap overflow and an integer overflow of
# its own: if these go unreported, so would the package's.
echo "== canary: the checks see a planted fault"
mkdir -p "$WORK/canary" "$LOGS/canary"
cat >"$WORK/canary/canary.c" <<'CANARY'
#include <R.h>
#include <Rinternals.h>
#include <limits.h>
#include <stdlib.h>
static void *volatile sink;
SEXP canary_leak(void) {
  for (int i = 0; i < 64; i++) sink = malloc(1000 + i);
  sink = NULL;
  return R_NilValue;
}
SEXP canary_overflow(void) {
  char *p = malloc(8);
  volatile int i = 8;
  p[i] = 1;
  free(p);
  return R_NilValue;
}
SEXP canary_ub(void) {
  volatile int x = INT_MAX;
  x = x + 1;
  return Rf_ScalarInteger(x);
}
CANARY
(cd "$WORK/canary" && R_MAKEVARS_USER="$WORK/Makevars-asan" R CMD SHLIB -o canary.so canary.c \
  >"$LOGS/build-canary.log" 2>&1) || { echo "sanitize: the canary build failed"; exit 1; }
for what in leak overflow ub; do
  env LD_PRELOAD="$ASAN_RT" \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:malloc_context_size=40:fast_unwind_on_malloc=0:log_path=$LOGS/canary/$what" \
    LSAN_OPTIONS="exitcode=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    Rscript --vanilla -e "dyn.load('$WORK/canary/canary.so'); invisible(.Call('canary_$what'))" \
    >"$LOGS/canary/$what.out" 2>&1
done
seen=0
# Symbolized frames name the source file, others the library.
cat "$LOGS"/canary/leak* 2>/dev/null | grep -A6 "leak of" | grep -q -E "canary\.(so|c)" && seen=$((seen + 1))
cat "$LOGS"/canary/overflow* 2>/dev/null |
  grep -q -E "heap-buffer-overflow|runtime error: store to address .* insufficient space" && seen=$((seen + 1))
cat "$LOGS"/canary/ub* 2>/dev/null | grep -q "runtime error: signed integer overflow" && seen=$((seen + 1))
if [ "$seen" -ne 3 ]; then
  echo "   only $seen of 3 planted faults were reported: the sanitizer set-up does not work"
  exit 1
fi
echo "   leak, heap overflow and signed overflow: all three reported"

# The stages under ASan run side by side, each R process on its own (their
# reports go to files by process id), and are reported in order after: the
# instrumented tests take several times as long as the plain ones.
background() {  # name, command...
  name=$1; shift
  (
    t0=$(date +%s)
    if "$@" >"$LOGS/$name.out" 2>&1; then word=passed; else word=FAILED; fi
    echo "$word $(( $(date +%s) - t0 ))" >"$LOGS/$name.status"
  ) &
}
collect() {  # name
  echo "== $1"
  read -r word secs <"$LOGS/$1.status" || word=FAILED
  if [ "$word" = passed ]; then
    echo "   passed ($secs s)"
  else
    echo "   FAILED (${secs:-?} s); last lines:"
    tail -25 "$LOGS/$1.out" | sed 's/^/   | /'
    status=1
  fi
}

cd "$WORK/src"
# The test files under ASan, a process per file, SANITIZE_TEST_JOBS at a
# time with the long ones first (as tools/tests.sh runs them), so that no
# process is left at the end with several long files of its own.
TEST_JOBS=${SANITIZE_TEST_JOBS:-3}
shards=""
if [ "${SANITIZE_SKIP_TESTS:-0}" != 1 ]; then
  # xargs runs commands, not shell functions: one file's run as a script.
  cat >"$WORK/test-file.sh" <<'RUNNER'
#!/bin/sh
# One test file (by name) under ASan; its report in $LOGS/asan-test-NAME.out.
t0=$(date +%s)
if env LD_PRELOAD="$ASAN_RT" R_LIBS="$WORK/lib-asan" \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:malloc_context_size=40:fast_unwind_on_malloc=0:detect_odr_violation=0:log_path=$LOGS/asan" \
  LSAN_OPTIONS="exitcode=0:report_objects=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  KORVELIN_SANITIZE=1 Rscript --vanilla -e '
    r <- testthat::test_dir("tests/testthat", package = "korvelin", load_package = "installed",
                            reporter = "summary", stop_on_failure = FALSE,
                            filter = commandArgs(TRUE)[1])
    d <- as.data.frame(r)
    cat(sprintf("tests: %d passed, %d failed, %d errors\n", sum(d$passed), sum(d$failed), sum(d$error)))
    if (sum(d$failed) + sum(d$error) > 0) quit(status = 1)' "^$1\$" >"$LOGS/asan-test-$1.out" 2>&1
then word=passed; else word=FAILED; fi
echo "test-$1.R: $word ($(( $(date +%s) - t0 )) s)"
RUNNER
  export ASAN_RT WORK LOGS
  all=$(ls tests/testthat/test-*.R | sed 's|.*/test-||; s|[.]R$||')
  slow="validation family polyagamma reference continue chains factors mixture"
  queue=$(for f in $slow; do echo "$all" | grep -qx "$f" && echo "$f"; done
          echo "$all" | grep -vx "$(echo $slow | tr ' ' '\n')")
  background asan-tests sh -c '
    echo "$1" | xargs -P "$2" -n 1 sh "$3" >"$4/asan-tests.files"
    cat "$4/asan-tests.files"
    ! grep -q FAILED "$4/asan-tests.files"' sh "$queue" "$TEST_JOBS" "$WORK/test-file.sh" "$LOGS"
  shards="asan-tests"
fi
background asan-cases run_asan Rscript --vanilla tools/sanitize-cases.R
background asan-fuzz run_asan Rscript --vanilla tools/fuzz.R --cases "$FUZZ_CASES" --no-huge \
  --case-timeout 120 --out "$LOGS/fuzz"
wait
for name in $shards asan-cases asan-fuzz; do collect "$name"; done
# Each failed file's own report.
grep FAILED "$LOGS/asan-tests.files" 2>/dev/null | sed 's/^test-\(.*\)[.]R:.*/\1/' |
  while read -r f; do echo "   --- test-$f.R"; tail -25 "$LOGS/asan-test-$f.out" | sed 's/^/   | /'; done

# Every ASan/UBSan error, and every leak whose stack shows the package.
echo "== sanitizer reports"
REPORTS=$(ls "$LOGS"/asan.* "$LOGS"/*.out "$LOGS"/fuzz/*.out 2>/dev/null)
errors=$(cat $REPORTS /dev/null | grep -c -E "ERROR: AddressSanitizer|runtime error:")
# A frame of the package shows its library or, symbolized, its sources.
PKG='korvelin\.so|/src-asan/src/'
leaks=$(cat "$LOGS"/asan.* 2>/dev/null | awk -v pkg="$PKG" '
  /^(Direct|Indirect) leak of/ { if (blk != "" && blk ~ pkg) n++; blk = $0; next }
  /^$/ { if (blk != "" && blk ~ pkg) n++; blk = ""; next }
  blk != "" { blk = blk "\n" $0 }
  END { if (blk != "" && blk ~ pkg) n++; print n + 0 }')
allLeaks=$(cat "$LOGS"/asan.* 2>/dev/null | grep -c -E "^(Direct|Indirect) leak of")
echo "   ASan/UBSan: $errors errors; $leaks leaks from korvelin.so ($allLeaks leak records in all, R's own included)"
if [ "$errors" -gt 0 ]; then
  grep -l -E "ERROR: AddressSanitizer|runtime error:" $REPORTS 2>/dev/null | head -3 |
    while read -r f; do echo "   --- $f"; head -40 "$f" | sed 's/^/   | /'; done
  status=1
fi
if [ "$leaks" -gt 0 ]; then
  cat "$LOGS"/asan.* | awk -v pkg="$PKG" '/^(Direct|Indirect) leak of/ { blk = $0; next }
    /^$/ { if (blk ~ pkg) print blk "\n"; blk = ""; next }
    blk != "" { blk = blk "\n" $0 }' | head -60 | sed 's/^/   | /'
  status=1
fi

if [ "${SANITIZE_SKIP_VALGRIND:-0}" != 1 ]; then
  if command -v valgrind >/dev/null 2>&1; then
    echo "== build without sanitizers, for valgrind"
    cp -r "$WORK/src" "$WORK/src-plain"
    if ! R_MAKEVARS_USER="$WORK/Makevars-plain" R CMD INSTALL --no-docs -l "$WORK/lib-plain" \
         "$WORK/src-plain" >"$LOGS/build-plain.log" 2>&1; then
      tail -30 "$LOGS/build-plain.log"; echo "sanitize: the plain build failed"; exit 1
    fi
    stage valgrind-cases env R_LIBS="$WORK/lib-plain" R --vanilla --quiet \
      -d "valgrind --leak-check=full --show-leak-kinds=definite,indirect --num-callers=40 --log-file=$LOGS/valgrind.%p" \
      -f tools/sanitize-cases.R --args --quick
    vlog=$(grep -l "sanitize-cases" "$LOGS"/valgrind.* 2>/dev/null; ls "$LOGS"/valgrind.* 2>/dev/null | head -1)
    summary=$(cat "$LOGS"/valgrind.* | grep "ERROR SUMMARY" | sed 's/^==[0-9]*== //' | head -1)
    definite=$(cat "$LOGS"/valgrind.* | grep "definitely lost:" | sed 's/^==[0-9]*== *//' | head -1)
    # Loss records whose stacks pass through the package: valgrind names a
    # frame by its library or, with line numbers, by its source file.
    srcs=$(cd "$WORK/src/src" && ls *.cpp */*.cpp 2>/dev/null | sed 's|.*/||; s|\.cpp$||' | paste -sd'|')
    pkgLost=$(cat "$LOGS"/valgrind.* | awk -v pkg="korvelin[.]so|[(]($srcs)[.]cpp:" '
      /are (definitely|indirectly) lost in loss record/ { inrec = 1; hit = 0; next }
      inrec && $0 ~ pkg { hit = 1 }
      inrec && /^==[0-9]+== $/ { if (hit) n++; inrec = 0 }
      END { print n + 0 }')
    echo "   valgrind: $summary"
    echo "   valgrind: $definite (all of R); loss records from korvelin.so: $pkgLost"
    nerr=$(echo "$summary" | sed -n 's/ERROR SUMMARY: \([0-9]*\) errors.*/\1/p')
    # The leak records count among valgrind's errors; only memory errors
    # and the package's leaks fail the stage.
    memErrors=$(cat "$LOGS"/valgrind.* | grep -c -E "Invalid (read|write|free)|uninitialised|Mismatched free|overlap|Argument .* of function .* has a fishy")
    echo "   valgrind: $memErrors memory errors (invalid accesses, uninitialised values, bad frees)"
    if [ "$memErrors" -gt 0 ] || [ "$pkgLost" -gt 0 ]; then status=1; fi
    : "$nerr" "$vlog"
  else
    echo "== valgrind not installed: skipped"
  fi
fi

if [ "$status" -eq 0 ]; then echo "sanitize: OK (logs in $LOGS)"; else echo "sanitize: FAILED (logs in $LOGS)"; fi
exit $status
