#!/usr/bin/env bash
# Builds and runs the pattern engine benchmark in an optimised build of its own (build/bench).
# Usage: [BENCH_BASELINE=<revision>] bench/run.sh [strings [passes [name]]]
# Installs libpcre2-dev and libre2-dev first when they are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
for p in libpcre2-dev libre2-dev pkg-config; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# BENCH_BASELINE=<revision>: that revision's engine is timed beside the current one ("before" column).
baseline_dir=
if [ -n "${BENCH_BASELINE:-}" ]; then
  baseline_dir="$top/build/bench/baseline"
  rm -rf "$baseline_dir" && mkdir -p "$baseline_dir"
  git -C "$top" archive "$BENCH_BASELINE" regex | tar -x -C "$baseline_dir"
  echo "before: $(git -C "$top" log -1 --format='%h %s' "$BENCH_BASELINE" | cut -c1-100)"
fi
cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_BENCH=ON \
  -DHIVEHOUND_BUILD_TESTS=OFF -DBENCH_BASELINE_DIR="$baseline_dir" >/dev/null
cmake --build "$top/build/bench" --target engine_bench
# The machine, for the table's caption.
echo "machine: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores usable"
"$top/build/bench/bench/engine_bench" "$@"
