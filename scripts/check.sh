#!/usr/bin/env bash
# Checks that need no build, run first by the test command: every C++ file is formatted as
# .clang-format says, every include goes down the layers, repair/ touches chunk fields only
# through the typed views, and the man pages typeset cleanly.
#
#   library/  may include every layer and include/trovemend/ (the C interface); none includes it
#   app/      app/, repair/, messages/, pack/, storage/, platform/
#   repair/   repair/, messages/, pack/, storage/, platform/
#   messages/ messages/ and storage/ (its errors and text), {fmt} and the standard library
#   pack/     pack/ and storage/ (never platform/)
#   storage/  storage/ and platform/
#   platform/ platform/ alone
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

# layer: the folders its files may include from; any other folder of the tree is refused
declare -A allowed=(
  [library]="library trovemend app repair messages pack storage platform"
  [app]="app repair messages pack storage platform"
  [repair]="repair messages pack storage platform"
  [messages]="messages storage"
  [pack]="pack storage"
  [storage]="storage platform"
  [platform]="platform"
)
for layer in "${!allowed[@]}"; do
  pattern=$(printf '%s|' ${allowed[$layer]})
  hits=$(git grep --untracked -nE '^#include "' -- "$layer/" 2>/dev/null | grep -vE "#include \"(${pattern%|})/")
  if [ -n "$hits" ]; then
    echo "check: $layer/ may include only ${allowed[$layer]}:"
    printf '%s\n' "$hits" | sed 's/^/  /'
    status=1
  fi
done

# The message catalogue needs nothing but {fmt} and the standard library's own headers.
hits=$(git grep --untracked -nE '^#include <' -- messages/ 2>/dev/null | grep -vE '#include <(fmt/[a-z_]+\.h|[a-z_]+)>')
if [ -n "$hits" ]; then
  echo "check: messages/ includes only {fmt} and the standard library:"
  printf '%s\n' "$hits" | sed 's/^/  /'
  status=1
fi

# repair/ writes chunk fields through the typed views' operations (pack/chunk_views.h) and
# hands free prefixes over as views: never a field stored at a raw offset, a free prefix or an
# entry written through a bare pointer.
raw_fields='bytes::Store[0-9]+|pack::WriteFreePrefix\(|pack::SetDirectoryEntryOffset\(|CreateFreeChunk\([^;]*\.data\(\)'
hits=$(git grep --untracked -nE "$raw_fields" -- repair/ 2>/dev/null)
if [ -n "$hits" ]; then
  echo "check: repair/ writes chunk fields only through the typed views (pack/chunk_views.h):"
  printf '%s\n' "$hits" | sed 's/^/  /'
  status=1
fi

os_headers='(unistd|fcntl|errno|signal|termios|poll|dirent|pthread|dlfcn|windows|winbase|io|direct)\.h|sys/[a-z_]+\.h'
hits=$(git grep -nE "^#include <($os_headers)>" -- library app repair messages pack storage 'platform/*.h' \
  'platform/*.cpp' 2>/dev/null | grep -vE '^platform/(posix|windows)/')
if [ -n "$hits" ]; then
  echo "check: only platform/<os>/ includes operating-system headers:"
  printf '%s\n' "$hits" | sed 's/^/  /'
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

[ "$status" -eq 0 ] && echo "check: format, include direction, field access and man pages hold"
exit "$status"
