#!/usr/bin/env bash
# Builds Hivehound twice, plainly and with AddressSanitizer and UndefinedBehaviorSanitizer, and runs the
# whole test suite in both builds. Usage: tools/test.sh   (from anywhere; needs tools/install-deps.sh first)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

run_build() {  # name, extra cmake arguments...
  local dir="$top/build/$1"; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_build plain
run_build sanitize -DHIVEHOUND_SANITIZE=ON
