#!/usr/bin/env bash
# Builds the SHA-256 benchmark (Release) and runs it beside `openssl speed -evp sha256`, with
# and without OpenSSL's use of the SHA extensions, then prints the throughput ratios. On a
# shared machine each figure is the best of a few alternating runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/bench"
runs=${RUNS:-3}

# SHA256_BENCH names an already-built benchmark to run instead of building one.
bench=${SHA256_BENCH:-}
if [ -z "$bench" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTROVEMEND_BENCH=ON -DTROVEMEND_TESTS=OFF \
    >/dev/null
  cmake --build "$build" --target sha256_bench -j4 >/dev/null
  bench="$build/bench/sha256_bench"
fi

# Bytes per second of one benchmark (name/size), from the benchmark's JSON output.
ours() {
  "$bench" --benchmark_filter="^$1\$" --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if "error_occurred" not in b]
print(runs[0]["bytes_per_second"] if runs else 0)'
}

# Bytes per second of openssl at one buffer size. It prints "sha256  <n>k" in 1000s of bytes
# per second; the value is the last field of the line whose first field is sha256.
theirs() {
  openssl speed -evp sha256 -bytes "$1" -seconds 1 2>/dev/null |
    awk '$1 == "sha256" { v = $NF; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }' | tail -1
}

best() { printf '%s\n' "$@" | sort -g | tail -1; }

declare -A figure
for size in 16384 1048576; do
  for ((run = 0; run < runs; ++run)); do
    figure[shani_$size]+=" $(ours BM_Sha256ShaExtensions/$size)"
    figure[openssl_$size]+=" $(theirs $size)"
    figure[portable_$size]+=" $(ours BM_Sha256Portable/$size)"
    figure[baseline_$size]+=" $(ours BM_Sha256PortableBaseline/$size)"
    figure[openssl_nosha_$size]+=" $(OPENSSL_ia32cap=":~0x20000000" theirs $size)"
  done
  for key in shani openssl portable baseline openssl_nosha; do
    # shellcheck disable=SC2086
    figure[${key}_$size]=$(best ${figure[${key}_$size]})
  done
done

mb() { awk -v v="$1" 'BEGIN { printf "%8.1f MB/s", v / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

for size in 16384 1048576; do
  echo "== $size-byte buffers"
  echo "  SHA extensions back end   $(mb "${figure[shani_$size]}")"
  echo "  openssl                   $(mb "${figure[openssl_$size]}")"
  echo "  portable back end         $(mb "${figure[portable_$size]}")"
  echo "  portable, baseline build  $(mb "${figure[baseline_$size]}")"
  echo "  openssl without SHA ext.  $(mb "${figure[openssl_nosha_$size]}")"
  echo "  ratio SHA extensions / openssl:          $(ratio "${figure[shani_$size]}" "${figure[openssl_$size]}")  (target >= 0.9 at 16384)"
  echo "  ratio portable / openssl without SHA:    $(ratio "${figure[portable_$size]}" "${figure[openssl_nosha_$size]}")  (target >= 0.8)"
  echo "  ratio baseline / openssl without SHA:    $(ratio "${figure[baseline_$size]}" "${figure[openssl_nosha_$size]}")"
done
