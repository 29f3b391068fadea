#!/usr/bin/env bash
# The Windows build and its tests: installs the MinGW-w64 cross compiler and Wine when
# missing, cross-builds trovemend.exe and every test program (statically linked), checks that
# trovemend.exe needs nothing but the system's own DLLs, and runs the suites under Wine with no
# display. The Wine prefix is made fresh under build/windows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" --windows
dir="$top/build/windows"
rm -rf "$dir"
# Making the Wine prefix takes one start of its own; test discovery runs the programs as they
# are built, many at once, and should find it made.
"$top/scripts/wine-run" cmd /c exit >/dev/null 2>&1 || true
echo "=== windows: configure and build"
(cd "$top" && cmake --preset windows >/dev/null)
cmake --build "$dir" -j"$(nproc)"

echo "=== windows: trovemend.exe imports only system DLLs"
# Everything else is linked in: the exe runs alone next to the pack.
allowed='^(KERNEL32|msvcrt|SHELL32|USER32|ADVAPI32|ntdll|api-ms-win-crt-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$dir/trovemend.exe" | sed -n 's/^\s*DLL Name: //p')
printf '  %s\n' "${dlls[@]}"
for dll in "${dlls[@]}"; do
  if ! [[ "$dll" =~ $allowed ]]; then
    echo "trovemend.exe needs $dll, which Windows does not ship"
    exit 1
  fi
done

echo "=== windows: tests under Wine"
# One Wine server for the whole run, instead of one started and stopped with every program.
WINEPREFIX="$dir/wine" /usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
(cd "$dir" && ctest --output-on-failure -j"$(nproc)")
WINEPREFIX="$dir/wine" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
echo "=== windows: all tests passed"
