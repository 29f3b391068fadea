#!/usr/bin/env bash
# Checks that need no build, run first by the test command: every C++ file is formatted as
# .clang-format says, every include goes down the layers, and the man pages typeset cleanly.
#
#   library/  may include anything below it (the C interface of include/trovemend/)
#   app/      never library/
#   repair/   never app/
#   messages/ never repair/ or app/
#   pack/     never platform/, messages/, repair/ or app/
#   storage/  never pack/, messages/, repair/ or app/
#   platform/ never any layer above it
#   only platform/<os>/ includes the operating system's own headers
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2
status=0

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
  '*.cpp' '*.h' | grep -v '^build')
if ((${#sources[@]})); then
  if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/trovemend-format.$$; then
    echo "check: these files are not formatted (run clang-format -i on them):"
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' /tmp/trovemend-format.$$ | cut -d: -f1 | sort -u | sed 's/^/  /'
    status=1
  fi
  rm -f /tmp/trovemend-format.$$
fi

# layer: the folders its files must not include from
declare -A forbidden=(
  [app]="library"
  [repair]="app library"
  [messages]="repair app library"
  [pack]="platform messages repair app library"
  [storage]="pack messages repair app library"
  [platform]="storage pack messages repair app library"
)
for layer in "${!forbidden[@]}"; do
  for below in ${forbidden[$layer]}; do
    hits=$(git grep -nE "^#include \"$below/" -- "$layer/" 2>/dev/null)
    if [ -n "$hits" ]; then
      echo "check: $layer/ must not include $below/:"
      printf '  %s\n' "$hits"
      status=1
    fi
  done
done

os_headers='(unistd|fcntl|errno|signal|termios|poll|dirent|pthread|dlfcn|windows|winbase|io|direct)\.h|sys/[a-z_]+\.h'
hits=$(git grep -nE "^#include <($os_headers)>" -- library app repair messages pack storage 'platform/*.h' \
  'platform/*.cpp' 2>/dev/null | grep -vE '^platform/(posix|windows)/')
if [ -n "$hits" ]; then
  echo "check: only platform/<os>/ includes operating-system headers:"
  printf '  %s\n' "$hits"
  status=1
fi

# Every man page is read by man itself, which says what it cannot typeset.
for page in man/*.1; do
  [ -e "$page" ] || continue
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "check: $page has typesetting warnings:"
    printf '  %s\n' "$warnings"
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "check: format, include direction and man pages hold"
exit "$status"
