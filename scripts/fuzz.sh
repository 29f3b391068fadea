#!/usr/bin/env bash
# A bounded, repeatable fuzz run of the whole repair, then short ones of the inspection's
# check and list and of its list and salvage: builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer), starts from the seed packs and the kept corpus (fuzz/corpus: a
# merged, minimal set from earlier runs) and the regression corpus, and runs for FUZZ_SECONDS
# (default 120) with a fixed seed. An input that fails is left in build/fuzz/artifacts; copy
# it into fuzz/regression once it is fixed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
dir="$top/build/fuzz"
(cd "$top" && cmake --preset fuzz >/dev/null)
cmake --build "$dir" --target repair_fuzz fuzz_replay inspect_fuzz salvage_fuzz -j"$(nproc)"
rm -rf "$dir/corpus" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/artifacts"
"$dir/fuzz/fuzz_replay" --write-seeds "$dir/seeds"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/repair_fuzz" -seed=1 -max_total_time="${FUZZ_SECONDS:-120}" -timeout=20 \
  -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$dir/seeds" "$top/fuzz/corpus" "$top/fuzz/regression"

# The inspection's check and list, briefly (INSPECT_FUZZ_SECONDS, default 30), mutating from
# the seed packs and the regression corpus in a corpus folder of its own (CTest replays the
# whole kept corpus through the same checks; starting from it would spend the run loading it).
rm -rf "$dir/inspect-corpus"
mkdir -p "$dir/inspect-corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/inspect_fuzz" -seed=1 -max_total_time="${INSPECT_FUZZ_SECONDS:-30}" -timeout=20 \
  -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/inspect-" "$dir/inspect-corpus" "$dir/seeds" \
  "$top/fuzz/regression"


# The inspection's list and extract --salvage on damaged bytes, a few seconds
# (SALVAGE_FUZZ_SECONDS, default 5), from the seed packs and the regression corpus.
rm -rf "$dir/salvage-corpus"
mkdir -p "$dir/salvage-corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/salvage_fuzz" -seed=1 -max_total_time="${SALVAGE_FUZZ_SECONDS:-5}" -timeout=20 \
  -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/salvage-" "$dir/salvage-corpus" "$dir/seeds" \
  "$top/fuzz/regression"
