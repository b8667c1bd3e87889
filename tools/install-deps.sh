#!/usr/bin/env bash
# Installs, on a fresh Debian machine, everything that the build and the test suite need; with --build, only
# what building the Linux tool itself needs. Run as root (or with sudo available). Safe to run again:
# apt-get skips what is already there.
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config
  libhivex-dev          # offline hive files on Linux (the Windows builds do not use it)
  libxxhash-dev         # the digest that tells a .reg file this run wrote from one changed since
  dpkg-dev              # dpkg-shlibdeps: the .deb that cpack makes takes its Depends from it
)
packages=(
  "${build_packages[@]}" pkg-config python3
  jq                    # reads the --json output in the end-to-end tests
  parallel              # GNU parallel: the README's sweep of many machines, run by a test
  googletest libgtest-dev libgmock-dev
  libpcre2-dev          # peer engine of the differential test
  clang libclang-rt-14-dev   # the fuzz harnesses (libFuzzer with the sanitizers)
  reglookup libregf-utils  # second readers of the hives the tests write
  acl                   # setfacl and getfacl: the tests check that a write keeps a file's ACLs
  man-db groff-base     # man -w and groff: the package test finds the installed man page, and renders it
  libwin-hivex-perl     # hivexregedit, a peer of the hive benchmark
  ripgrep               # rg, a peer of the registry benchmark
  # The Windows builds and their tests under Wine (32-bit Wine needs the i386 architecture, added below).
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine64 wine32:i386
)

case "${1:-}" in
  "") ;;
  --build) packages=("${build_packages[@]}") ;;
  *) echo "usage: tools/install-deps.sh [--build]" >&2; exit 2 ;;
esac

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [[ " ${packages[*]} " == *":i386 "* ]] && [ "$(dpkg --print-architecture)" = amd64 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
