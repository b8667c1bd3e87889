#!/usr/bin/env bash
# Builds hivehound optimised (build/replace-bench) and times replace mode on a generated whole-machine export:
# a thousand changes under -q against one change, the search alone and a bare rewrite of the file.
# Usage: bench/replace_bench.sh [VALUES]   (default 1000000: about 430 MB)
# With OLD_REVISION=<git revision> it also builds that revision (in build/replace-bench-old) and samples its
# time per change. With BASELINE_REVISION=<git revision> it builds that revision (in build/replace-bench-base)
# and runs it beside this build over every root, taking turns. With WORK_FOLDER=<folder> (/dev/shm, say) the
# runs work on a copy there. The generated file stays in build/replace-bench/data for later runs. Last, the
# index of the write path alone, this build's and the baseline's in turn: time and memory (index_memory.cpp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/replace-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound >/dev/null
build_revision() {  # REVISION FOLDER: that revision's hivehound, built in FOLDER
  rm -rf "$2/src" && mkdir -p "$2/src"
  git -C "$top" archive "$1" | tar -x -C "$2/src"
  cmake -S "$2/src" -B "$2/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2/build" --target hivehound >/dev/null
}
old=()
if [ -n "${OLD_REVISION:-}" ]; then
  build_revision "$OLD_REVISION" "$top/build/replace-bench-old"
  old=(--old "$top/build/replace-bench-old/build/bin/hivehound")
fi
if [ -n "${BASELINE_REVISION:-}" ]; then
  build_revision "$BASELINE_REVISION" "$top/build/replace-bench-base"
  old+=(--baseline "$top/build/replace-bench-base/build/bin/hivehound")
fi
if [ -n "${WORK_FOLDER:-}" ]; then
  old+=(--work-folder "$WORK_FOLDER")
fi
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
python3 "$top/bench/replace_bench.py" "$build/bin/hivehound" "$build/data" "$@" "${old[@]}"
# The index alone (bench/index_memory.cpp, built against each build's libraries), taking turns with the
# baseline's: its time and its memory beyond the file's bytes.
index_tool() {  # SOURCE BUILD OUTPUT
  c++ -O2 -std=c++17 -I"$1" -I"$2/include/hivehound_platform" -I"$2/include/hivehound_platform.own" \
    -I"$2/include/hivehound_registry_types" -I"$2/include/hivehound_format" "$top/bench/index_memory.cpp" \
    "$2/platform/posix/libhivehound_platform.a" "$2/format/libhivehound_format.a" -lxxhash -lhivex -pthread -o "$3"
}
data="$build/data/export-${1:-1000000}.reg"
index_tool "$top" "$build" "$build/index_memory"
tools=("this build:$build/index_memory")
if [ -n "${BASELINE_REVISION:-}" ]; then
  base="$top/build/replace-bench-base"
  index_tool "$base/src" "$base/build" "$base/index_memory"
  tools+=("baseline:$base/index_memory")
fi
for round in 1 2 3; do
  for tool in "${tools[@]}"; do echo "${tool%%:*}, round $round: $(nice "${tool#*:}" "$data")"; done
done
