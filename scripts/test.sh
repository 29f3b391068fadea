#!/usr/bin/env bash
# Builds from scratch and runs the whole suite twice: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer; then a bounded fuzz run with a fixed seed and the benchmark
# runner on small packs. Installs what it needs first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
echo "=== format and include direction"
"$top/scripts/check.sh"
for variant in plain sanitize; do
  dir="$top/build/test-$variant"
  rm -rf "$dir"
  echo "=== $variant: configure and build"
  (cd "$top" && cmake --preset "$variant" >/dev/null)
  cmake --build "$dir" -j"$jobs"
  echo "=== $variant: tests"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j"$jobs")
done
echo "=== bounded fuzz run of the whole repair"
FUZZ_SECONDS="${FUZZ_SECONDS:-120}" "$top/scripts/fuzz.sh"
echo "=== the benchmark runner on small packs"
"$top/bench/run" --quick
echo "=== all tests passed"
