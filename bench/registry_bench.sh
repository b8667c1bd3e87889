#!/usr/bin/env bash
# Builds hivehound optimised (build/registry-bench) and times it over generated registries of 250k, 500k
# and 1M values against grep -c on the same files. Usage: bench/registry_bench.sh [VALUES ...]
# The generated files (about 75 MiB per million values) stay in build/registry-bench/data for later runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/registry-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound >/dev/null
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
python3 "$top/bench/registry_bench.py" "$build/bin/hivehound" "$build/data" "$@"
