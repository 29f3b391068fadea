#!/usr/bin/env bash
# An example launcher (the C example, or the C# one under mono) on the packs the tests share:
# it shows progress, the problems and the files to download again, and cancels; on every
# golden pack it leaves the bytes and writes the problem dump that the C example does.
#   examples_test.sh PACK_TOOL C_EXAMPLE [LAUNCHER...]   (no LAUNCHER: the C example itself)
set -euo pipefail
tool=$1 c_example=$2
shift 2
launcher=("$@")
[ ${#launcher[@]} -eq 0 ] && launcher=("$c_example")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pack="$work/Content.vrac"

"$tool" write-damaged "$pack"
"${launcher[@]}" "$pack" > "$work/out.txt"
cat "$work/out.txt"
grep -q "^Trovemend 1.0.0 repairing $pack" "$work/out.txt"
grep -q "^\[status\] Checking content hashes" "$work/out.txt"
grep -q "^\[progress\] " "$work/out.txt"
grep -q "^\[line\] Checking content hashes... finished repairing hashes" "$work/out.txt"
grep -q "^Outcome: ok" "$work/out.txt"
# The freed orphan is the one file to download again (the repaired hashes are not lost).
[ "$(sed -n '/^Files to download again:/,$p' "$work/out.txt")" = "Files to download again:
  lost" ] || { echo "the files to download again are not the freed orphan"; exit 1; }
"$tool" check "$pack"

# A golden pack with an orphaned file: its name is the file to download again; a sound one
# has none.
"$tool" write-golden "orphan file is freed" "$pack" > /dev/null
"${launcher[@]}" "$pack" > "$work/orphan.txt"
[ "$(sed -n '/^Files to download again:/,$p' "$work/orphan.txt")" = "Files to download again:
  o" ] || { cat "$work/orphan.txt"; echo "the orphaned file is not listed"; exit 1; }
"${launcher[@]}" "$pack" > "$work/sound.txt"
grep -q "^Files to download again: none$" "$work/sound.txt"

for full in "" --full; do
  "$tool" write-damaged "$pack"
  status=0
  "${launcher[@]}" "$pack" $full --cancel-after 8 > "$work/cancelled.txt" || status=$?
  [ "$status" -eq 3 ] || { cat "$work/cancelled.txt"; echo "cancelled run: exit $status"; exit 1; }
  grep -q "^\[cancel\]" "$work/cancelled.txt"
  grep -q "^Outcome: cancelled" "$work/cancelled.txt"
  "$tool" sequence "$pack"
  "${launcher[@]}" "$pack" $full > "$work/next.txt"
  grep -q "^Outcome: ok" "$work/next.txt"
  "$tool" check "$pack"
done

# Every golden pack: the same bytes and the same dump as through the C example.
[ "${launcher[*]}" = "$c_example" ] && { echo "the C example shows progress, problems and cancel"; exit 0; }
count=0
while IFS= read -r name; do
  mode=$("$tool" write-golden "$name" "$pack")
  flags=()
  [ "$mode" = full ] && flags=(--full)
  "$c_example" "$pack" "${flags[@]}" --dump "$work/c.txt" > /dev/null || true
  cp "$pack" "$work/c.vrac" 2>/dev/null || rm -f "$work/c.vrac"
  "$tool" write-golden "$name" "$pack" > /dev/null
  "${launcher[@]}" "$pack" "${flags[@]}" --dump "$work/this.txt" > /dev/null || true
  if ! cmp -s "$work/c.txt" "$work/this.txt"; then
    echo "golden '$name': the problems differ from the C example's"
    diff "$work/c.txt" "$work/this.txt" || true
    exit 1
  fi
  if [ -e "$work/c.vrac" ] && ! cmp -s "$work/c.vrac" "$pack"; then
    echo "golden '$name': the pack differs from the C example's"
    exit 1
  fi
  count=$((count + 1))
done < <("$tool" goldens)
[ "$count" -gt 20 ] || { echo "only $count golden packs"; exit 1; }
echo "the launcher shows progress, problems and cancel, and matches the C example on $count packs"
