#!/usr/bin/env bash
# Packs the 32-bit and the 64-bit Windows build into one zip for users, OUT/hivehound-VERSION-windows.zip:
#
#   hivehound-VERSION-windows/hivehound32.exe   the i686 build
#   hivehound-VERSION-windows/hivehound64.exe   the x86_64 build
#   hivehound-VERSION-windows/README.txt        README.md
#   hivehound-VERSION-windows/LICENSE.txt       LICENSE
#
# Each build is installed with `cmake --install --strip` first, so the zip holds what its install rule
# gives, stripped; VERSION is the builds' project version, which must be the same in both. Prints the zip's
# path. tools/test.sh makes the zip after the cross builds, checks it (tests/package/windows_zip_test.py)
# and runs the Wine tests with the executables unpacked from it.
#
# Usage: tools/windows-zip.sh [BUILD32 BUILD64 OUT]   (default build/win32 build/win64 build/package)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 0 ] && [ $# -ne 3 ]; then
  echo "usage: tools/windows-zip.sh [BUILD32 BUILD64 OUT]" >&2
  exit 2
fi
build32=${1:-$top/build/win32} build64=${2:-$top/build/win64} out=${3:-$top/build/package}

project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }
version=$(project_version "$build32")
if [ -z "$version" ] || [ "$version" != "$(project_version "$build64")" ]; then
  echo "windows-zip.sh: $build32 and $build64 must be configured builds of one version" \
       "(${version:-none} and $(project_version "$build64"))" >&2
  exit 1
fi

name=hivehound-$version-windows
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
for bits in 32 64; do
  build=build$bits
  cmake --install "${!build}" --prefix "$stage/$bits" --strip >/dev/null
  cp "$stage/$bits/bin/hivehound.exe" "$stage/$name/hivehound$bits.exe"
done
cp "$top/README.md" "$stage/$name/README.txt"
cp "$top/LICENSE" "$stage/$name/LICENSE.txt"

mkdir -p "$out"
zip=$(cd "$out" && pwd)/$name.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
echo "$zip"
