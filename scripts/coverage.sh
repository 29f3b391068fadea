#!/usr/bin/env bash
# Line and branch coverage of repair/, pack/ and storage/ from the test suite: builds with gcov
# instrumentation in build/coverage, runs every test through CTest, and prints one summary per
# folder and one for the three together. Per-file tables land in build/coverage/coverage-*.txt.
# JOBS (default 4) bounds the build and the test run; the machine is shared.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/coverage"
jobs=${JOBS:-4}

command -v gcovr >/dev/null || { echo "gcovr is missing (apt-get install gcovr)" >&2; exit 1; }

echo "=== configure and build ($dir)"
(cd "$top" && cmake --preset coverage >/dev/null)
cmake --build "$dir" -j"$jobs"

echo "=== tests"
# Counts from an earlier run would be added to this one's.
find "$dir" -name '*.gcda' -delete
status=0
# The test that runs the binary as an unprivileged user is left out: that user cannot write
# the counter files, and gcov says so on the standard error the test checks.
(cd "$dir" && ctest --output-on-failure -j"$jobs" \
   -E 'BadInputTest.FileWithoutWritePermissionForAnUnprivilegedUser') || status=$?

echo "=== coverage"
# Test programs and the binary run side by side and merge their counts into the same .gcda
# files; the rare line that comes out garbled is skipped rather than failing the report.
# Branch figures come twice: all branches, and without the ones the compiler adds for
# exceptions passing through a call (--exclude-throw-branches), which no test can take one
# by one.
tracefile="$dir/coverage.json"
nothrow="$dir/coverage-nothrow.json"
gcovr --root "$top" --object-directory "$dir" --filter "$top/(repair|pack|storage)/" \
  --gcov-ignore-parse-errors --json "$tracefile" >/dev/null 2>"$dir/gcovr-warnings.log"
gcovr --root "$top" --object-directory "$dir" --filter "$top/(repair|pack|storage)/" \
  --gcov-ignore-parse-errors --exclude-throw-branches --json "$nothrow" >/dev/null 2>>"$dir/gcovr-warnings.log"
# Each summary's table goes to a file of its own: gcovr tries its --output path and then
# unlinks it, so that path must never be a device such as /dev/null.
summary() {
  local name=$1 filter=$2 table="$dir/coverage-${1//\//}.txt"
  echo "--- $name"
  gcovr --root "$top" --add-tracefile "$tracefile" --filter "$filter" --print-summary \
    --output "$table" | grep -E '^(lines|branches):'
  gcovr --root "$top" --add-tracefile "$nothrow" --filter "$filter" --print-summary \
    --output "$dir/coverage-nothrow-${1//\//}.txt" | grep -E '^branches:' | sed 's/^branches:/branches without exception paths:/'
}
for folder in repair pack storage; do summary "$folder/" "$top/$folder/"; done
summary "all" "$top/(repair|pack|storage)/"
echo "(per-file tables: $dir/coverage-*.txt)"

if [ "$status" -ne 0 ]; then
  echo "=== some tests failed (ctest exit $status); the figures above are from the tests that ran" >&2
fi
exit "$status"
