#!/usr/bin/env bash
# The Windows build and its tests: installs the MinGW-w64 cross compiler and Wine when
# missing, cross-builds trovemend.exe and every test program (statically linked, line tables
# only), checks that trovemend.exe needs nothing but the system's own DLLs, and runs the suites
# under Wine with no display. The Wine prefix is made fresh under build/windows, and the Wine
# server this script starts is stopped however the script ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/phase_times.sh"
phase "windows: install missing packages"
"$top/scripts/install-deps.sh" --windows
dir="$top/build/windows"
rm -rf "$dir"
stop_wine_server() {
  local status=$?
  [ -d "$dir/wine" ] && WINEPREFIX="$dir/wine" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  phase_on_exit "$status"
}
trap stop_wine_server EXIT
phase "windows: configure and build"
# Making the Wine prefix takes one start of its own; test discovery runs the programs as they
# are built, many at once, and should find it made.
"$top/scripts/wine-run" cmd /c exit >/dev/null 2>&1 || true
(cd "$top" && cmake --preset windows -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null)
cmake --build "$dir" -j"$(nproc)"

phase "windows: trovemend.exe imports only system DLLs"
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

phase "windows: tests under Wine"
# One Wine server for the whole run, instead of one started and stopped with every program.
# Its helper processes start with the first program and inherit that program's output: they
# are started here, on /dev/null, or CTest would wait on a test's output until they end.
WINEPREFIX="$dir/wine" /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
"$top/scripts/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true
# Now and then Wine fails to start a program at all: it ends at once with no output, before
# any of the test's code ran (seen once in the whole runs made here), and a program that
# starts many others under it may be refused one (CreateProcessW error 1359).
# A failed test is run once more, so that only a test that fails twice fails the suite; a
# failure of the test itself still shows in the output of its first run.
(cd "$dir" && ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)")
phase_close
echo "=== windows: all tests passed"
