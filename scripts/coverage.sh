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
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTROVEMEND_COVERAGE=ON \
  -DTROVEMEND_SANITIZE=OFF -DTROVEMEND_TESTS=ON >/dev/null
cmake --build "$dir" -j"$jobs"

echo "=== tests"
# Counts from an earlier run would be added to this one's.
find "$dir" -name '*.gcda' -delete
status=0
(cd "$dir" && ctest --output-on-failure -j"$jobs") || status=$?

echo "=== coverage"
tracefile="$dir/coverage.json"
gcovr --root "$top" --object-directory "$dir" --filter "$top/(repair|pack|storage)/" \
  --json "$tracefile" >/dev/null
summary() {
  local name=$1 filter=$2
  echo "--- $name"
  gcovr --root "$top" --add-tracefile "$tracefile" --filter "$filter" --print-summary \
    --output "$dir/coverage-${name//\//}.txt" | grep -E '^(lines|branches):'
}
for folder in repair pack storage; do summary "$folder/" "$top/$folder/"; done
summary "all" "$top/(repair|pack|storage)/"
echo "(per-file tables: $dir/coverage-*.txt)"

if [ "$status" -ne 0 ]; then
  echo "=== some tests failed (ctest exit $status); the figures above are from the tests that ran" >&2
fi
exit "$status"
