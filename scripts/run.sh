#!/usr/bin/env bash
# Builds both programs, the repair tool and trovemend-inspect, in the release folder (installing
# what they need), then runs the repair tool with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
(cd "$top" && cmake --preset release >/dev/null)
cmake --build "$top/build/release" --target trovemend trovemend-inspect -j"$(nproc)" >/dev/null
exec "$top/build/release/trovemend" "$@"
