#!/usr/bin/env bash
# Builds hivehound optimised (build/replace-bench) and times replace mode on a generated whole-machine export:
# a thousand changes under -q against one change, the search alone and a bare rewrite of the file.
# Usage: bench/replace_bench.sh [VALUES]   (default 1000000: about 430 MB)
# With OLD_REVISION=<git revision> it also builds that revision (in build/replace-bench-old) and samples its
# time per change. The generated file stays in build/replace-bench/data for later runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/replace-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound >/dev/null
old=()
if [ -n "${OLD_REVISION:-}" ]; then
  src="$top/build/replace-bench-old/src"
  rm -rf "$src" && mkdir -p "$src"
  git -C "$top" archive "$OLD_REVISION" | tar -x -C "$src"
  cmake -S "$src" -B "$top/build/replace-bench-old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
  cmake --build "$top/build/replace-bench-old/build" --target hivehound >/dev/null
  old=(--old "$top/build/replace-bench-old/build/bin/hivehound")
fi
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
python3 "$top/bench/replace_bench.py" "$build/bin/hivehound" "$build/data" "$@" "${old[@]}"
