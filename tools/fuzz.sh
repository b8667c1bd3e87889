#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs them.
# Usage: tools/fuzz.sh [--list] [seconds [name...]]
#   seconds  how long each harness runs (default 60); the harnesses named (default: all) run side by side
#   --list   print the harness names and stop
# Each harness starts from its seed corpus tests/fuzz/corpus/NAME and keeps what it finds in
# build/fuzz/corpus/NAME (the seeds in the tree stay as they are); a crash is written to build/fuzz/crashes/
# and ends the run with status 1, after the harness's own report. Set FUZZ_JOBS to run several processes
# of each harness. Extra libFuzzer flags can be given in FUZZ_FLAGS, e.g. FUZZ_FLAGS="-max_len=8192".
# HIVEHOUND_WERROR=ON builds with warnings as errors, as tools/test.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"

cmake -S "$top/tests/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DHIVEHOUND_WERROR="${HIVEHOUND_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-4}" >/dev/null
mapfile -t all < <(grep -v '^$' "$build/fuzzers.txt")
if [ "${1:-}" = --list ]; then printf '%s\n' "${all[@]}"; exit 0; fi

seconds=${1:-60}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

mkdir -p "$build/crashes"
pids=()
for name in "${names[@]}"; do
  [ -x "$build/bin/${name}_fuzz" ] || { echo "fuzz.sh: no harness named $name (tools/fuzz.sh --list)" >&2; exit 2; }
  mkdir -p "$build/corpus/$name"
  seeds="$top/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=
  jobs=()
  [ -z "${FUZZ_JOBS:-}" ] || jobs=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
  # From the build folder, where libFuzzer writes the logs of its jobs.
  (cd "$build" && exec "$build/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "${jobs[@]}" -artifact_prefix="$build/crashes/$name-" ${FUZZ_FLAGS:-} \
    "$build/corpus/$name" $seeds >"$build/$name.log" 2>&1) &
  pids+=($!)
done
status=0
for k in "${!names[@]}"; do
  if wait "${pids[$k]}"; then
    echo "fuzz ${names[$k]}: $(grep -a -m1 'stat::number_of_executed_units' "$build/${names[$k]}.log" | awk '{print $2}') runs, no fault"
  else
    status=1
    echo "fuzz ${names[$k]}: FAILED; the harness's report (build/fuzz/${names[$k]}.log):" >&2
    tail -n 60 "$build/${names[$k]}.log" >&2
  fi
done
exit $status
