#!/usr/bin/env bash
# Times a full search of generated hives against the peers that read hives on Linux: reglookup piped to
# grep -c, and hivexregedit --export piped to grep -c, in one run on the same files.
# Usage: bench/hive_bench.sh [VALUES ...]   (default: 650000 1000000; about 75 MiB and 110 MiB of hive)
# Needs reglookup, libwin-hivex-perl (hivexregedit) and GNU time. The hives are built from registries of
# bench/registry_gen.py (fixed seed; HKEY_CURRENT_USER's keys moved under HKLM\USER so that one hive holds
# every value) by tools/hive_build/reg_to_hive, and stay in build/hive-bench for later runs.
# Each figure is the best of three runs; peak memory is the largest resident size of the run (for a
# pipeline, of its largest process).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/hive-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound reg_to_hive >/dev/null
mkdir -p "$build/data"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"

source "$top/bench/hive_runs.sh"

printf '| values | hive | run | time | peak memory | matches | vs hivehound |\n|---:|---:|---|---:|---:|---:|---:|\n'
[ $# -gt 0 ] || set -- 650000 1000000
for values in "$@"; do
  hive="$build/data/values-$values.hive"
  if [ ! -f "$hive" ]; then
    python3 "$top/bench/registry_gen.py" "$values" "$build/data/values-$values.reg"
    sed -i 's/^\[HKEY_CURRENT_USER/[HKEY_LOCAL_MACHINE\\USER/' "$build/data/values-$values.reg"
    "$build/bin/reg_to_hive" --root HKLM --name SOFTWARE "$hive" "$build/data/values-$values.reg"
  fi
  size=$(( $(stat -c %s "$hive") / 1048576 ))
  export HIVEHOUND_REGISTRY="HKLM=$hive"
  declare -A seconds=() memory=() matches=()
  runs=("hivehound -lm (no match)" "hivehound -lm -i contoso" "reglookup \\| grep -c -i contoso"
        "hivexregedit --export \\| grep -c -i contoso")
  commands=("$build/bin/hivehound -lm zzqnomatch" "$build/bin/hivehound -lm -i contoso"
            "reglookup $hive | grep -c -i contoso" "hivexregedit --export $hive '\\' | grep -c -i contoso")
  measure_runs
  for i in "${!runs[@]}"; do
    ratio=$(awk -v a="${seconds[$i]}" -v b="${seconds[1]}" 'BEGIN { printf "%.1f×", a / b }')
    printf '| %s | %s MiB | %s | %s s | %s MiB | %s | %s |\n' "$values" "$size" "${runs[$i]}" "${seconds[$i]}" \
      "${memory[$i]}" "${matches[$i]}" "$ratio"
  done
done
