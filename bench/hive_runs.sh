# The timing that the hive benchmarks share (hive_bench.sh, hive_log_bench.sh): sourced by them, not run.
#
# best_of_three COMMAND...   prints "seconds peak-KiB" of the fastest of three runs, to the millisecond
# measure_runs               times each command of the array `commands` (under HIVEHOUND_REGISTRY from the
#                            array `registries`, where the caller has one) and fills the caller's associative
#                            arrays seconds, memory (peak MiB) and matches (the last count line's number)
# Needs GNU time at /usr/bin/time.
report=$(mktemp)
trap 'rm -f "$report"' EXIT

best_of_three() {
  local best="" line start end
  for _ in 1 2 3; do
    start=$(date +%s%N)
    /usr/bin/time -o "$report" -f "%M" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    line="$(awk -v n=$((end - start)) 'BEGIN { printf "%.3f", n / 1e9 }') $(tail -1 "$report")"
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

measure_runs() {
  local i s m
  for i in "${!commands[@]}"; do
    if [ -n "${registries+x}" ]; then export HIVEHOUND_REGISTRY="${registries[$i]}"; fi
    read -r s m <<<"$(best_of_three sh -c "${commands[$i]}")"
    seconds[$i]=$s; memory[$i]=$((m / 1024))
    # (grep -c fails when it counts nothing, which is a count all the same)
    matches[$i]=$(sh -c "${commands[$i]}" 2>/dev/null | tail -1 | sed 's/.*: \([0-9]*\) matches/\1/') || true
  done
}
