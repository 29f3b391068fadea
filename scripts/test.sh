#!/usr/bin/env bash
# Builds from scratch and runs the whole suite twice: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer (built at -O1, where the heaviest sweeps run at a reduced
# size; the plain build runs them whole); then a short fuzz run with a fixed seed (the kept
# corpus is replayed whole by both suites; FUZZ_SECONDS and INSPECT_FUZZ_SECONDS make it
# longer, as does scripts/fuzz.sh alone) and the benchmark runner on small packs, with the
# tool of the plain build. Installs what it needs first. Both builds keep line tables only
# (-g1): enough for every stack trace, and much quicker to build than full debug information.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/phase_times.sh"
phase "install missing packages"
"$top/scripts/install-deps.sh"
jobs=$(nproc)
phase "format and include direction"
"$top/scripts/check.sh"
for variant in plain sanitize; do
  dir="$top/build/test-$variant"
  rm -rf "$dir"
  phase "$variant: configure and build"
  flags=()
  [ "$variant" = plain ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
  (cd "$top" && cmake --preset "$variant" "${flags[@]}" >/dev/null)
  cmake --build "$dir" -j"$jobs"
  phase "$variant: tests"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j"$jobs")
done
phase "fuzz: build and a short run"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" INSPECT_FUZZ_SECONDS="${INSPECT_FUZZ_SECONDS:-10}" \
  "$top/scripts/fuzz.sh"
phase "the benchmark runner on small packs"
"$top/bench/run" --quick --build "$top/build/test-plain"
phase_close
echo "=== all tests passed"
