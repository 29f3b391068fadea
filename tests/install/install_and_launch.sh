#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/launcher against the installed
# package (find_package(Trovemend CONFIG REQUIRED)), and runs it on a damaged pack, which must
# come out sound with full compaction asked for through the launcher's own progress. Then the
# C example is built against the shared library twice, through the package's
# Trovemend::trovemend and through pkg-config, and each repairs a damaged pack.
#   install_and_launch.sh BUILD_DIR SOURCE_DIR PACK_TOOL
set -euo pipefail
build=$1 source=$2 tool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/trovemend bin/trovemend-inspect share/man/man1/trovemend.1 \
  share/man/man1/trovemend-inspect.1 lib/cmake/Trovemend/TrovemendConfig.cmake \
  lib/cmake/Trovemend/TrovemendConfigVersion.cmake include/trovemend/repair/pack_repair.h \
  include/trovemend/trovemend.h lib/libtrovemend.so.1 lib/libtrovemend.so lib/pkgconfig/trovemend.pc; do
  [ -e "$work/prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
cmake -S "$source/examples/launcher" -B "$work/launcher" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="${CXX:-c++}" >/dev/null
cmake --build "$work/launcher" >/dev/null
"$tool" write "$work/Content.vrac"
"$work/launcher/example_launcher" "$work/Content.vrac" --compact-fully | tee "$work/out.txt"
grep -q "full compaction requested" "$work/out.txt"
grep -q "performing full compaction" "$work/out.txt"
grep -q "finished repairing hashes" "$work/out.txt"
"$tool" check "$work/Content.vrac"
# The installed inspection tool agrees: nothing is left to mend.
"$work/prefix/bin/trovemend-inspect" check "$work/Content.vrac"

# The C interface: the shared library's soname, and a consumer through each way in.
# Read whole before the match: grep -q stops at the first match, and under pipefail the writer's
# broken pipe would fail the line.
headers=$(objdump -p "$work/prefix/lib/libtrovemend.so")
grep -q "SONAME *libtrovemend.so.1" <<<"$headers"
cmake -S "$source/examples/c" -B "$work/c-example" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_COMPILER="${CC:-cc}" >/dev/null
cmake --build "$work/c-example" >/dev/null
"$tool" write "$work/Content.vrac"
"$work/c-example/trovemend_example" "$work/Content.vrac" | tee "$work/c-out.txt"
grep -q "^Outcome: ok" "$work/c-out.txt"
"$tool" check "$work/Content.vrac"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
[ "$(pkg-config --modversion trovemend)" = 1.0.0 ]
# shellcheck disable=SC2046
"${CC:-cc}" -o "$work/pc-example" "$source/examples/c/trovemend_example.c" \
  $(pkg-config --cflags --libs trovemend)
"$tool" write "$work/Content.vrac"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir trovemend)" "$work/pc-example" \
  "$work/Content.vrac" --full > "$work/pc-out.txt"
grep -q "^Outcome: ok" "$work/pc-out.txt"
"$tool" check "$work/Content.vrac"
echo "installed package builds a launcher that repairs a damaged pack"
