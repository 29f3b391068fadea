#!/usr/bin/env bash
# The shared library exports the functions that trovemend.h declares and nothing else; the
# DLL also imports only the system's own DLLs, and its .def lists the same functions.
#   exported_symbols.sh so  HEADER LIBRARY            (nm -D --defined-only)
#   exported_symbols.sh dll HEADER DLL DEF OBJDUMP     (objdump -p)
set -euo pipefail
kind=$1 header=$2 library=$3
declared=$(grep -oE '^TROVEMEND_API [^(]*\b(trovemend_[a-z_]+)\(' "$header" |
  grep -oE 'trovemend_[a-z_]+\($' | tr -d '(' | sort)
[ -n "$declared" ] || { echo "no function found in $header"; exit 1; }
echo "declared:"; printf '  %s\n' $declared

if [ "$kind" = so ]; then
  # Defined dynamic symbols, without the version node itself and the version suffix.
  exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
else
  def=$4 objdump=$5
  dump=$("$objdump" -p "$library")
  # The export table's name list: the lines after "[Ordinal/Name Pointer] Table".
  exported=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 |
    grep -oE '\] [A-Za-z_][A-Za-z0-9_@]*$' | cut -c3- | sort)
  in_def=$(sed -n '/^EXPORTS/,$p' "$def" | grep -oE '^\s+[A-Za-z_][A-Za-z0-9_]*' | tr -d ' \t' |
    sort)
  if [ "$in_def" != "$declared" ]; then
    echo "the .def lists other functions than the header:"; diff <(echo "$declared") <(echo "$in_def") || true
    exit 1
  fi
  mapfile -t dlls < <(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p')
  echo "imports:"; printf '  %s\n' "${dlls[@]}"
  allowed='^(KERNEL32|msvcrt|SHELL32|USER32|ADVAPI32|ntdll|api-ms-win-crt-[a-z0-9-]+)\.dll$'
  for dll in "${dlls[@]}"; do
    if ! [[ "$dll" =~ $allowed ]]; then
      echo "$library needs $dll, which Windows does not ship"
      exit 1
    fi
  done
fi
echo "exported:"; printf '  %s\n' $exported
if [ "$exported" != "$declared" ]; then
  echo "the library exports other symbols than the header declares:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "only the C interface is exported"
