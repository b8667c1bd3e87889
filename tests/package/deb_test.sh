#!/usr/bin/env bash
# The .deb as a user gets it: cpack builds it from this build folder, `dpkg -i` installs it, and the
# installed programs, man page, completion and examples are used from where they went; then `dpkg -r`
# removes it again, also when a check fails, and nothing of it may be left.
#
# Installing needs root: run by anyone else the test is skipped (status 77) and says so. A hivehound
# package that is already installed is never replaced: the test fails and says so.
#
# Usage: deb_test.sh CPACK BUILD_FOLDER VERSION
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: deb_test.sh CPACK BUILD_FOLDER VERSION" >&2
  exit 2
fi
cpack=$1 build=$2 version=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "deb_test: skipped: dpkg -i needs root; run the tests as root (as CI does) to install the package"
  exit 77
fi
if dpkg-query -W -f='${Status}' hivehound 2>/dev/null | grep -qv "not-installed"; then
  echo "deb_test: a hivehound package is on this machine already ($(dpkg-query -W -f='${Version} ${Status}' hivehound));" \
       "this test would replace it and then remove it: remove it first (dpkg -r hivehound)" >&2
  exit 1
fi

work=$(mktemp -d)
installed=0
failures=0
cleanup() {
  if [ "$installed" = 1 ] && ! dpkg -r hivehound >"$work/remove.log" 2>&1; then
    echo "deb_test: FAIL dpkg -r hivehound:" >&2
    cat "$work/remove.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "deb_test: FAIL $*" >&2
  failures=$((failures + 1))
}
expect() {  # what, wanted, got
  [ "$2" = "$3" ] || fail "$1: wanted \"$2\", got \"$3\""
}
# The environment of a user who has only the package: no PATH or MANPATH of a build.
as_user() { env -u MANPATH PATH=/usr/bin:/bin "$@"; }

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not make the package"
  exit 1
fi
debs=("$work"/out/*.deb)
expect "packages made" 1 "${#debs[@]}"
deb=${debs[0]}
expect "its file name" "hivehound_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"
expect "Package" hivehound "$(dpkg-deb -f "$deb" Package)"
expect "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libhivex0 libxxhash0 libstdc++6 libc6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done

installed=1
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "dpkg -i could not install the package"
  exit 1
fi

expect "the hivehound on the PATH" /usr/bin/hivehound "$(as_user sh -c 'command -v hivehound')"
expect "hivehound --version" "hivehound $version" "$(as_user hivehound --version)"
# An empty page would show an empty man page, a page from elsewhere another NAME line.
expect "man -w hivehound" /usr/share/man/man1/hivehound.1.gz "$(as_user man -w hivehound)"
as_user env MANWIDTH=100 man -P cat hivehound 2>&1 | grep -q "hivehound - search the Windows registry" ||
  fail "man hivehound does not show the page's NAME line"

# The installed programs together, on the installed examples: reg_to_hive builds a hive through libhivex,
# and hivehound finds in it what the README's quick start shows.
examples=/usr/share/doc/hivehound/examples
as_user reg_to_hive --root 'HKLM\SOFTWARE' --name SOFTWARE "$work/SOFTWARE" "$examples/workstation.reg" ||
  fail "reg_to_hive could not build a hive of $examples/workstation.reg"
expect "the quick start's search on that hive" "HKEY_LOCAL_MACHINE: 7 matches" \
  "$(HIVEHOUND_REGISTRY="$work/SOFTWARE" as_user hivehound -lm -i 'notepad\+\+' | tail -n 1)"

completion=/usr/share/bash-completion/completions/hivehound
expect "the completion that bash-completion loads for hivehound" "complete -F _hivehound hivehound" \
  "$(bash --norc --noprofile -c "source $completion && complete -p hivehound" 2>&1)"

installed=0
if ! dpkg -r hivehound >"$work/remove.log" 2>&1; then
  cat "$work/remove.log" >&2
  fail "dpkg -r could not remove the package"
fi
for path in /usr/bin/hivehound /usr/bin/reg_to_hive /usr/share/man/man1/hivehound.1.gz "$completion" \
            /usr/share/doc/hivehound; do
  [ ! -e "$path" ] || fail "$path is still there after dpkg -r"
done

echo "deb: $failures failed"
[ "$failures" -eq 0 ]
