#!/usr/bin/env bash
# Times the search of a dirty hive, one whose newest changes are only in its transaction logs, with and
# without the replay of its logs, against reglookup piped to grep -c, in one run on the same files.
# Usage: bench/hive_log_bench.sh [VALUES [ENTRIES]]   (default: 200000 20; a hive of about 21 MiB, the size
# of a Windows 10 SYSTEM hive, and 20 log entries, where real dirty hives have 14 to 24)
# Needs reglookup, libwin-hivex-perl (hivexregedit) and GNU time.
#
# OLD is the hive of hive_bench.sh for VALUES (bench/registry_gen.py, fixed seed, HKEY_CURRENT_USER's keys
# moved under HKLM\USER, built by reg_to_hive). NEW is a copy of OLD changed in place by `hivexregedit
# --merge` with a generated .reg: 2,000 values changed in 16 existing keys and 1,000 values in 10 new keys,
# half of each holding "Contoso" (libhivex stores each changed key's values anew, so NEW is a few changed
# pages of OLD plus growth at its end, as a hive that Windows has written to). DIRTY is made by `hive_dirty
# --entries ENTRIES --split OLD NEW DIRTY`: OLD's bytes marked as a write begun and not ended, and
# DIRTY.LOG1/DIRTY.LOG2 holding the pages that turn it into NEW. All of it stays in build/hive-bench/data.
#
# Rows: the full search of DIRTY with its logs replayed, of DIRTY under --no-logs (the primary file as it
# is), of NEW (the same content as the replay's, clean); then a search of one small key of DIRTY with and
# without the replay: the whole hive is still read and opened, the search is next to nothing, so the
# difference of the two is the replay's cost; and `reglookup DIRTY | grep -c -i contoso`, which reads the
# primary file alone (reglookup ignores logs). Each figure is the best of three runs, timed to the
# millisecond since the replay's cost is the difference of two short runs; peak memory is the
# largest resident size of the run (for a pipeline, of its largest process). The last column is the time
# divided by that of the first row. With HIVE_BENCH_BASELINE=BINARY, the first and the fourth rows are
# also timed with another build of hivehound (the build before a change).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/hive-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHIVEHOUND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hivehound reg_to_hive hive_dirty >/dev/null
mkdir -p "$build/data"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"

values=${1:-200000}
entries=${2:-20}
data="$build/data"
old="$data/values-$values.hive"
if [ ! -f "$old" ]; then
  python3 "$top/bench/registry_gen.py" "$values" "$data/values-$values.reg"
  sed -i 's/^\[HKEY_CURRENT_USER/[HKEY_LOCAL_MACHINE\\USER/' "$data/values-$values.reg"
  "$build/bin/reg_to_hive" --root HKLM --name SOFTWARE "$old" "$data/values-$values.reg"
fi
[ -f "$data/values-$values.reg" ] || { echo "$data/values-$values.reg is missing: remove $old" >&2; exit 1; }

# The changes (fixed seed) and a small key with no subkeys for the runs whose search is next to nothing.
changes="$data/values-$values-changes.reg"
new="$data/values-$values-new.hive"
small="$data/values-$values-small-key.txt"
if [ ! -f "$new" ] || [ ! -f "$small" ]; then
  python3 - "$data/values-$values.reg" "$changes" "$small" <<'EOF'
import random, sys
keys, order = {}, []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("["):
        current = line.strip()[1:-1]
        keys[current] = []
        order.append(current)
    elif line.startswith('"'):
        keys[current].append(line[1:line.index('"=')])
rng = random.Random(7)
out = ["Windows Registry Editor Version 5.00", ""]
def text(n):
    if n % 2 == 0:
        return "C:\\\\Program Files\\\\Contoso\\\\Agent\\\\update-%d.dll" % n
    return "updated setting %d" % n
n = 0
large = [k for k in order if len(keys[k]) >= 125]
for key in rng.sample(large, min(16, len(large))):                      # 2,000 values changed
    out.append("[%s]" % key)
    for name in rng.sample(keys[key], 125):
        out.append('"%s"="%s"' % (name, text(n)))
        n += 1
    out.append("")
for i, parent in enumerate(rng.sample(order, 10)):                      # 1,000 values in new keys
    out.append("[%s\\Update %d]" % (parent, i))
    for j in range(100):
        out.append('"Setting%d"="%s"' % (j, text(n)))
        n += 1
    out.append("")
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(out) + "\n")
leaves = [k for k in order if not any(o.startswith(k + "\\") for o in order)]
leaf = min(leaves, key=lambda k: len(keys[k]))
open(sys.argv[3], "w").write(leaf.replace("HKEY_LOCAL_MACHINE", "HKLM", 1) + "\n")
EOF
  cp "$old" "$new.tmp"
  hivexregedit --merge "$new.tmp" --prefix 'HKEY_LOCAL_MACHINE' "$changes"
  mv "$new.tmp" "$new"
fi
dirty="$data/values-$values-dirty-$entries.hive"
"$build/bin/hive_dirty" --entries "$entries" --split "$old" "$new" "$dirty"
key=$(cat "$small")

source "$top/bench/hive_runs.sh"

mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "OLD $(mib "$old"), NEW $(mib "$new"); DIRTY $(mib "$dirty"), DIRTY.LOG1 $(mib "$dirty.LOG1"), DIRTY.LOG2 $(mib "$dirty.LOG2")"
hh="$build/bin/hivehound"
echo "the replay: $(HIVEHOUND_REGISTRY="HKLM=$dirty" "$hh" "--key=$key" zzqnomatch 2>&1 >/dev/null | sed -n 's/^.*: dirty hive: //p')"
if command -v strace >/dev/null; then
  opens=$(HIVEHOUND_REGISTRY="HKLM=$dirty" strace -f -e trace=open,openat "$hh" "--key=$key" zzqnomatch 2>&1 >/dev/null)
  echo "opens of DIRTY.LOG1: $(grep -c 'LOG1", O_' <<<"$opens"), of DIRTY.LOG2: $(grep -c 'LOG2", O_' <<<"$opens")"
fi
echo "small key: $key"
echo

printf '| run | hive | time | peak memory | matches | vs hivehound |\n|---|---|---:|---:|---:|---:|\n'
runs=("hivehound -lm -i contoso" "hivehound -lm -i contoso --no-logs" "hivehound -lm -i contoso"
      "hivehound -i contoso --key=SMALL" "hivehound -i contoso --key=SMALL --no-logs"
      "reglookup \\| grep -c -i contoso")
hives=("DIRTY, logs replayed" "DIRTY as it is" "NEW" "DIRTY, logs replayed" "DIRTY as it is" "DIRTY as it is")
registries=("HKLM=$dirty" "HKLM=$dirty" "HKLM=$new" "HKLM=$dirty" "HKLM=$dirty" "")
commands=("$hh -lm -i contoso" "$hh -lm -i --no-logs contoso" "$hh -lm -i contoso"
          "$hh -i '--key=$key' contoso" "$hh -i --no-logs '--key=$key' contoso"
          "reglookup $dirty | grep -c -i contoso")
if [ -n "${HIVE_BENCH_BASELINE:-}" ]; then
  runs+=("build before: hivehound -lm -i contoso" "build before: hivehound -i contoso --key=SMALL")
  hives+=("DIRTY, logs replayed" "DIRTY, logs replayed")
  registries+=("HKLM=$dirty" "HKLM=$dirty")
  commands+=("$HIVE_BENCH_BASELINE -lm -i contoso" "$HIVE_BENCH_BASELINE -i '--key=$key' contoso")
fi
declare -A seconds=() memory=() matches=()
measure_runs
for i in "${!runs[@]}"; do
  ratio=$(awk -v a="${seconds[$i]}" -v b="${seconds[0]}" 'BEGIN { printf "%.2f×", a / b }')
  printf '| %s | %s | %s s | %s MiB | %s | %s |\n' "${runs[$i]}" "${hives[$i]}" "${seconds[$i]}" "${memory[$i]}" \
    "${matches[$i]}" "$ratio"
done
awk -v r="${seconds[3]}" -v n="${seconds[4]}" -v s="${seconds[1]}" 'BEGIN {
  printf "\nthe replay (the small key with logs less without): %.3f s; the search of DIRTY as it is less the small key'"'"'s run: %.3f s\n", r - n, s - n }'
