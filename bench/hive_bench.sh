#!/usr/bin/env bash
# Times a full search of a generated hive (with its default threads, and on one: HIVEHOUND_THREADS=1) against
# the search of the same registry's export (.reg) and against `rg -c` on that export, on all cores and on two
# (taskset -c 0,1), in one run on the same files; with
# HIVE_BENCH_PEERS=1 also against the peers that read hives on Linux (reglookup piped to grep -c, and
# hivexregedit --export piped to grep -c), and with HIVE_BENCH_BASELINE=BINARY against another build of
# hivehound (the build before a change) on the same hive. The rows "load alone" search below a key that the
# hive does not hold: the hive is read, judged and mounted, and nothing is walked.
# Usage: bench/hive_bench.sh [VALUES ...]   (default: 1000000; about 110 MiB of hive and 73 MiB of export)
# Needs ripgrep and GNU time (and for the peers reglookup and libwin-hivex-perl). The hives are built from
# registries of bench/registry_gen.py (fixed seed; HKEY_CURRENT_USER's keys moved under HKLM\USER so that one
# hive holds every value) by tools/hive_build/reg_to_hive, and stay in build/hive-bench for later runs; the
# export is the .reg file the hive was built from.
# Each figure is the best of three runs, taken in alternating rounds (hive_runs.sh); peak memory is the
# largest resident size of the run (for a pipeline, of its largest process). The last column is the time
# divided by that of the export's search with the same cores.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/hive-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound reg_to_hive >/dev/null
mkdir -p "$build/data"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr), $(rg --version | head -1)"

source "$top/bench/hive_runs.sh"

printf '| values | cores | run | time | peak memory | matches | vs export |\n|---:|---|---|---:|---:|---:|---:|\n'
[ $# -gt 0 ] || set -- 1000000
for values in "$@"; do
  hive="$build/data/values-$values.hive"
  export_file="$build/data/values-$values.reg"
  if [ ! -f "$hive" ]; then
    python3 "$top/bench/registry_gen.py" "$values" "$export_file"
    sed -i 's/^\[HKEY_CURRENT_USER/[HKEY_LOCAL_MACHINE\\USER/' "$export_file"
    "$build/bin/reg_to_hive" --root HKLM --name SOFTWARE "$hive" "$export_file"
  fi
  for cores in all 2; do
    pin=""
    [ "$cores" = all ] || pin="taskset -c 0,1"
    declare -A seconds=() memory=() matches=()
    runs=("hivehound -lm -i contoso, hive" "hivehound -lm -i contoso, export" "rg -c -i contoso, export"
          "hivehound -lm -i contoso, hive, one thread")
    commands=("$pin $build/bin/hivehound -lm -i contoso" "$pin $build/bin/hivehound -lm -i contoso"
              "$pin rg -c -i contoso $export_file" "HIVEHOUND_THREADS=1 $pin $build/bin/hivehound -lm -i contoso")
    registries=("HKLM=$hive" "$export_file" "" "HKLM=$hive")
    absent="--key=HKLM\\\\SOFTWARE\\\\NoSuchKey"
    runs+=("hivehound, hive, load alone"); commands+=("$pin $build/bin/hivehound -i contoso $absent")
    registries+=("HKLM=$hive")
    if [ -n "${HIVE_BENCH_BASELINE:-}" ]; then
      runs+=("build before: hivehound -lm -i contoso, hive" "build before: hivehound, hive, load alone")
      commands+=("$pin $HIVE_BENCH_BASELINE -lm -i contoso" "$pin $HIVE_BENCH_BASELINE -i contoso $absent")
      registries+=("HKLM=$hive" "HKLM=$hive")
    fi
    if [ -n "${HIVE_BENCH_PEERS:-}" ]; then
      runs+=("reglookup \\| grep -c -i contoso" "hivexregedit --export \\| grep -c -i contoso")
      commands+=("$pin reglookup $hive | grep -c -i contoso" "$pin hivexregedit --export $hive '\\' | grep -c -i contoso")
      registries+=("" "")
    fi
    measure_runs
    for i in "${!runs[@]}"; do
      ratio=$(awk -v a="${seconds[$i]}" -v b="${seconds[1]}" 'BEGIN { printf "%.2f×", a / b }')
      printf '| %s | %s | %s | %s s | %s MiB | %s | %s |\n' "$values" "$cores" "${runs[$i]}" "${seconds[$i]}" \
        "${memory[$i]}" "${matches[$i]}" "$ratio"
    done
  done
done
