#!/usr/bin/env bash
# Builds hivehound optimised (build/registry-bench) and an earlier revision of it as the baseline
# (BASELINE_REV, default f7713f1: the last build that read .reg files through the event parser alone), then
# times a search of generated whole-machine exports against rg -c and iconv | grep -c (bench/README.md).
# Usage: bench/registry_bench_export.sh [VALUES ...]. The generated files (about 430 MB per million values)
# stay in build/registry-bench/data for later runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/registry-bench"
baseline_rev=${BASELINE_REV:-f7713f1}
baseline="$top/build/registry-bench-baseline"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound >/dev/null
if [ ! -x "$baseline/build/bin/hivehound" ]; then
  rm -rf "$baseline/src"
  mkdir -p "$baseline"
  git -C "$top" archive --prefix=src/ "$baseline_rev" | tar -x -C "$baseline"
  cmake -S "$baseline/src" -B "$baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
  cmake --build "$baseline/build" --target hivehound >/dev/null
fi
command -v rg >/dev/null || { echo "registry_bench_export.sh: needs ripgrep (apt-get install ripgrep)" >&2; exit 1; }
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr), load $(cut -d' ' -f1 /proc/loadavg)"
python3 "$top/bench/registry_bench_export.py" "$build/bin/hivehound" "$baseline/build/bin/hivehound" "$build/data" "$@"
