# The timing that the hive benchmarks share (hive_bench.sh, hive_log_bench.sh): sourced by them, not run.
#
# best_of_three COMMAND...   prints "seconds peak-KiB" of the fastest of three runs, to the millisecond
# measure_runs               times each command of the array `commands` (under HIVEHOUND_REGISTRY from the
#                            array `registries`, where the caller has one) and fills the caller's associative
#                            arrays seconds, memory (peak MiB) and matches (the last count line's number).
#                            Each command runs three times, in rounds that take every command once in turn,
#                            so that a busy moment of a shared machine falls on all of them alike; each
#                            figure is the command's best.
# Needs GNU time at /usr/bin/time.
report=$(mktemp)
trap 'rm -f "$report"' EXIT

# "seconds peak-KiB" of one run.
time_once() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$report" -f "%M" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(awk -v n=$((end - start)) 'BEGIN { printf "%.3f", n / 1e9 }') $(tail -1 "$report")"
}

# The faster of two "seconds peak-KiB" lines (the first when either is empty).
faster() {
  if [ -z "$2" ] || awk -v a="${1% *}" -v b="${2% *}" 'BEGIN { exit !(a < b) }'; then echo "$1"; else echo "$2"; fi
}

best_of_three() {
  local best=""
  for _ in 1 2 3; do best=$(faster "$(time_once "$@")" "$best"); done
  echo "$best"
}

measure_runs() {
  local i s m round
  local -A best=()
  for round in 1 2 3; do
    for i in "${!commands[@]}"; do
      if [ -n "${registries+x}" ]; then export HIVEHOUND_REGISTRY="${registries[$i]}"; fi
      best[$i]=$(faster "$(time_once sh -c "${commands[$i]}")" "${best[$i]:-}")
    done
  done
  for i in "${!commands[@]}"; do
    if [ -n "${registries+x}" ]; then export HIVEHOUND_REGISTRY="${registries[$i]}"; fi
    read -r s m <<<"${best[$i]}"
    seconds[$i]=$s; memory[$i]=$((m / 1024))
    # (grep -c fails when it counts nothing, which is a count all the same)
    matches[$i]=$(sh -c "${commands[$i]}" 2>/dev/null | tail -1 | sed 's/.*: \([0-9]*\) matches/\1/') || true
  done
}
