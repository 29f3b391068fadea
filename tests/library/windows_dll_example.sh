#!/usr/bin/env bash
# Under Wine: a program that loads trovemend.dll with LoadLibraryW repairs a damaged pack
# (progress, problems, the freed orphan as the file to download again), then a cancelled repair leaves a pack that
# the next repair finishes.
#   windows_dll_example.sh WINE_RUN PACK_TOOL EXAMPLE
set -euo pipefail
wine_run=$1 tool=$2 example=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pack="Z:$work/Content.vrac"
"$wine_run" "$tool" write-damaged "$pack"
"$wine_run" "$example" "$pack" | tr -d '\r' | tee "$work/out.txt"
grep -q "^Trovemend 1.0.0 (trovemend.dll) repairing" "$work/out.txt"
grep -q "^\[status\] Checking content hashes" "$work/out.txt"
grep -q "^\[progress\] " "$work/out.txt"
grep -q "^\[line\] Checking content hashes... finished repairing hashes" "$work/out.txt"
grep -q "^Outcome: ok" "$work/out.txt"
# The one orphaned file is the one file to download again, by its name.
[ "$(grep "^\[download again\]" "$work/out.txt")" = "[download again] lost" ]
"$wine_run" "$tool" check "$pack"

"$wine_run" "$tool" write-damaged "$pack"
status=0
"$wine_run" "$example" "$pack" --full --cancel-after 6 | tr -d '\r' > "$work/cancelled.txt" ||
  status=$?
cat "$work/cancelled.txt"
[ "$status" -eq 3 ] || { echo "the cancelled run ended with $status"; exit 1; }
grep -q "^Outcome: cancelled" "$work/cancelled.txt"
"$wine_run" "$example" "$pack" --full | tr -d '\r' > "$work/next.txt"
grep -q "^Outcome: ok" "$work/next.txt"
"$wine_run" "$tool" check "$pack"
echo "trovemend.dll, loaded with LoadLibraryW, repairs, cancels and finishes"
