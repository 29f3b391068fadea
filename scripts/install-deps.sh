#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. With
# --windows, also the cross compiler, GoogleTest's sources and Wine for the Windows build.
set -euo pipefail
packages=(g++ cmake make git clang-format libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev openssl man-db groff-base strace time pkg-config python3 mono-mcs mono-runtime)
if [ "${1:-}" = "--windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 bsdutils)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
