#!/usr/bin/env bash
# Builds hivehound optimised (build/registry-bench), generates the 1,000,000-value export if it is missing
# (build/registry-bench/data, shared with registry_bench_export.sh), and times --patterns=FILE against one
# pattern and rg -c -f (bench/README.md, "Pattern lists").
# Usage: bench/patterns_bench.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/registry-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound >/dev/null
command -v rg >/dev/null || { echo "patterns_bench.sh: needs ripgrep (apt-get install ripgrep)" >&2; exit 1; }
export_file="$build/data/export-1000000.reg"
mkdir -p "$build/data"
[ -f "$export_file" ] || python3 "$top/bench/registry_gen_export.py" 1000000 "$export_file"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr), load $(cut -d' ' -f1 /proc/loadavg)"
python3 "$top/bench/patterns_bench.py" "$build/bin/hivehound" "$export_file" "$build/pattern-lists"
