#!/usr/bin/env bash
# Builds the tool (installing what it needs) and runs it with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
(cd "$top" && cmake --preset release >/dev/null)
cmake --build "$top/build/release" --target trovemend -j"$(nproc)" >/dev/null
exec "$top/build/release/trovemend" "$@"
