#!/usr/bin/env bash
# Search of HKEY_LOCAL_MACHINE in a Wine prefix filled with a generated registry of about 200,000 values:
# the 32-bit and the 64-bit hivehound.exe against `wine reg query HKLM /s | grep`, in one run.
#
# Usage: bench/wine_bench.sh [EXE32] [EXE64]   (defaults: build/win32 and build/win64; build them first)
# Environment: VALUES (default 200000), RUNS (default 3; the median is reported). The builds also run with
# HIVEHOUND_THREADS=1, the walk on one thread, for the gain of the walk in threads, in a search and in
# replace mode (-q).
#
# The generated keys lie under HKLM\SYSTEM\HivehoundBench, which both registry views share, so both builds
# and reg walk the same tree: the 32-bit view redirects only HKLM\SOFTWARE. Names and data look like an
# installed-software registry (display names, versions, install paths, GUIDs, command lines); one value in a
# thousand carries the token that the pattern looks for. Every tool must report the same number of hits.
# Each timed command is a whole Wine process, so a run of `hivehound.exe -?` is timed too: the start-up cost
# that every figure includes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe32=$(realpath "${1:-$top/build/win32/bin/hivehound.exe}")
exe64=$(realpath "${2:-$top/build/win64/bin/hivehound.exe}")
values=${VALUES:-200000}
runs=${RUNS:-3}
pattern='hhqneedle-[0-9]+\.dll'
grep_pattern='hhqneedle-[0-9]\+\.dll'

work=$(mktemp -d /tmp/hivehound-wine-bench.XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir "$WINEPREFIX"
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The standard handles of Wine's background processes must not be pipes of ours: they keep them open.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot --init </dev/null >/dev/null 2>&1

# Prints the median wall time of RUNS runs of the command; its output of the last run is in $work/out.
median_seconds() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >"$work/out" 2>/dev/null </dev/null || true
    t1=$(date +%s.%N)
    times+=("$(awk "BEGIN {print $t1 - $t0}")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
hits_of_hivehound() { tr -d '\r' <"$work/out" | sed -n 's/^HKEY_LOCAL_MACHINE: \([0-9]*\) matches$/\1/p'; }
reg_grep() { wine reg query HKLM /s | grep -c "$grep_pattern"; }
row() { printf '%-46s %10.2f %8s\n' "$@"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(wine --version)"
# Wine's own HKEY_LOCAL_MACHINE, before the import: how many string values each build sees there, and what
# walking it costs. The empty pattern matches every string value.
wine "$exe32" -lm '' </dev/null >"$work/out" 2>/dev/null; own32=$(hits_of_hivehound)
wine "$exe64" -lm '' </dev/null >"$work/out" 2>/dev/null; own64=$(hits_of_hivehound)
echo "Wine's own HKLM: $own32 string values in the 32-bit view, $own64 in the 64-bit one"
printf '%-46s %10s %8s\n' "command" "median s" "hits"
t=$(median_seconds wine "$exe32" -?);               row "start-up: hivehound.exe -? (32-bit)" "$t" "-"
t=$(median_seconds wine "$exe64" -?);               row "start-up: hivehound.exe -? (64-bit)" "$t" "-"
t=$(median_seconds wine "$exe32" -lm "$pattern");   row "before the import: hivehound.exe -lm (32-bit)" "$t" "$(hits_of_hivehound)"
t=$(median_seconds wine "$exe64" -lm "$pattern");   row "before the import: hivehound.exe -lm (64-bit)" "$t" "$(hits_of_hivehound)"
t=$(median_seconds reg_grep);                        row "before the import: reg query HKLM /s | grep -c" "$t" "$(cat "$work/out")"

python3 - "$values" "$work/bench.reg" <<'EOF'
import random, sys
values, path = int(sys.argv[1]), sys.argv[2]
random.seed(42)
vendors = ["Contoso", "Fabrikam", "Northwind", "Litware", "Tailspin", "Adventure Works", "Wide World", "Proseware"]
words = ["Studio", "Runtime", "Tools", "Agent", "Update", "Client", "Server", "Driver", "Viewer", "Suite"]
per_key = 50
lines = ["Windows Registry Editor Version 5.00", ""]
for k in range(values // per_key):
    vendor = random.choice(vendors)
    product = "%s %s %d" % (vendor, random.choice(words), k % 97)
    guid = "{%08X-%04X-%04X-%04X-%012X}" % tuple(random.getrandbits(b) for b in (32, 16, 16, 16, 48))
    lines.append("[HKEY_LOCAL_MACHINE\\SYSTEM\\HivehoundBench\\%s\\%s\\%s]" % (vendor, guid, "Components"))
    for v in range(per_key):
        n = k * per_key + v
        folder = "C:\\\\Program Files\\\\%s\\\\%s" % (vendor, product)
        kind = v % 5
        if n % 1000 == 500:
            name, data = "Module%d" % v, "%s\\\\bin\\\\hhqneedle-%d.dll" % (folder, n)
        elif kind == 0:
            name, data = "DisplayName%d" % v, "%s (build %d)" % (product, n)
        elif kind == 1:
            name, data = "DisplayVersion%d" % v, "%d.%d.%d.%d" % (n % 13, n % 7, n % 311, n)
        elif kind == 2:
            name, data = "InstallLocation%d" % v, folder + "\\\\"
        elif kind == 3:
            name, data = "UninstallString%d" % v, "MsiExec.exe /X%s /qn" % guid
        else:
            name, data = "Module%d" % v, "%s\\\\bin\\\\module%d.dll" % (folder, n)
        lines.append('"%s"="%s"' % (name, data))
    lines.append("")
with open(path, "wb") as out:
    out.write(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
EOF

start=$(date +%s.%N)
wine reg import "Z:${work//\//\\}\\bench.reg" </dev/null >/dev/null 2>&1
echo "imported $values values in $(awk "BEGIN {printf \"%.1f\", $(date +%s.%N) - $start}") s"
t32=$(median_seconds wine "$exe32" -lm "$pattern");     h32=$(hits_of_hivehound)
row "after: hivehound.exe -lm (32-bit)" "$t32" "$h32"
t64=$(median_seconds wine "$exe64" -lm "$pattern");     h64=$(hits_of_hivehound)
row "after: hivehound.exe -lm (64-bit)" "$t64" "$h64"
# The walk on one thread, against which the walk in threads above is measured.
t32s=$(median_seconds env HIVEHOUND_THREADS=1 wine "$exe32" -lm "$pattern"); h32s=$(hits_of_hivehound)
row "after: ... -lm (32-bit), HIVEHOUND_THREADS=1" "$t32s" "$h32s"
t64s=$(median_seconds env HIVEHOUND_THREADS=1 wine "$exe64" -lm "$pattern"); h64s=$(hits_of_hivehound)
row "after: ... -lm (64-bit), HIVEHOUND_THREADS=1" "$t64s" "$h64s"
awk -v a="$t32" -v b="$t64" -v c="$t32s" -v d="$t64s" \
  'BEGIN {printf "the walk in threads takes %.2fx the time of the walk on one thread (32-bit), %.2fx (64-bit)\n", a / c, b / d}'
ti=$(median_seconds wine "$exe32" -lm -i "HHQNEEDLE-[0-9]+\\.DLL"); hi=$(hits_of_hivehound)
row "after: hivehound.exe -lm -i (32-bit)" "$ti" "$hi"
tr=$(median_seconds reg_grep);                          hr=$(cat "$work/out")
row "after: wine reg query HKLM /s | grep -c" "$tr" "$hr"
awk -v r="$tr" -v a="$t32" -v b="$t64" \
  'BEGIN {printf "reg query | grep takes %.1fx the time of the 32-bit build, %.1fx that of the 64-bit build\n", r / a, r / b}'
# Replace mode, with -q: the same hits rewritten with the text they hold (so every run finds and writes the
# same values), in threads against the walk on one thread, the four commands taken in turn, RUNS rounds,
# the best time of each.
replace_args=(-lm -q -vr "$pattern" '&')
seconds_of() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$work/out" 2>/dev/null </dev/null || true
  t1=$(date +%s.%N)
  awk "BEGIN {print $t1 - $t0}"
}
declare -A best hits
for _ in $(seq "$runs"); do
  for kind in 32 32s 64 64s; do
    exe=$exe32; [ "${kind%s}" = 64 ] && exe=$exe64
    threads=(); [ "${kind: -1}" = s ] && threads=(HIVEHOUND_THREADS=1)
    t=$(seconds_of env "${threads[@]}" wine "$exe" "${replace_args[@]}")
    hits[$kind]=$(hits_of_hivehound)
    if [ -z "${best[$kind]:-}" ] || awk "BEGIN {exit !($t < ${best[$kind]})}"; then best[$kind]=$t; fi
  done
done
row "replace -q (32-bit), best" "${best[32]}" "${hits[32]}"
row "replace -q (32-bit), HIVEHOUND_THREADS=1, best" "${best[32s]}" "${hits[32s]}"
row "replace -q (64-bit), best" "${best[64]}" "${hits[64]}"
row "replace -q (64-bit), HIVEHOUND_THREADS=1, best" "${best[64s]}" "${hits[64s]}"
awk -v a="${best[32]}" -v b="${best[64]}" -v c="${best[32s]}" -v d="${best[64s]}" \
  'BEGIN {printf "replace mode in threads takes %.2fx the time of one thread (32-bit), %.2fx (64-bit)\n", a / c, b / d}'
for kind in 32 32s 64 64s; do
  if [ "${hits[$kind]}" != "$h32" ]; then
    echo "replace mode's hit counts differ from the search's: ${hits[*]} against $h32" >&2
    exit 1
  fi
done
if [ "$h32" != "$h64" ] || [ "$h32" != "$hr" ] || [ "$h32" != "$hi" ] || [ "$h32" != "$h32s" ] || [ "$h32" != "$h64s" ]; then
  echo "hit counts differ: $h32, $h64, $hi, $hr, $h32s, $h64s" >&2
  exit 1
fi
