#!/usr/bin/env bash
# Builds Hivehound twice, plainly and with AddressSanitizer and UndefinedBehaviorSanitizer, and runs the
# whole test suite in both builds; builds the program with ThreadSanitizer and runs the walk-in-threads test; runs each fuzz harness for a minute (tools/fuzz.sh, when clang is there);
# then cross-builds the 32-bit and 64-bit Windows executables, packs them into the Windows zip and runs the
# end-to-end cases under Wine with the executables of that zip. Every build treats warnings as errors
# (HIVEHOUND_WERROR). As root, the plain build's tests also install the .deb and remove it again
# (tests/package/deb_test.sh). Usage: tools/test.sh   (from anywhere; needs tools/install-deps.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

run_build() {  # name, extra cmake arguments...
  local dir="$top/build/$1"; shift
  cmake -S "$top" -B "$dir" -G Ninja -DHIVEHOUND_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_build plain -DHIVEHOUND_BUILD_TESTS=ON
run_build sanitize -DHIVEHOUND_SANITIZE=ON -DHIVEHOUND_BUILD_TESTS=ON

# ThreadSanitizer over the walk in threads: the program, the hive maker and the search tests, and the tests
# that compare the walk in threads with the serial walk, and the hive's load in threads; any report of a race
# fails them.
tsan="$top/build/tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DHIVEHOUND_WERROR=ON -DHIVEHOUND_TSAN=ON -DHIVEHOUND_BUILD_TESTS=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target hivehound reg_to_hive search_test platform_test
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --output-on-failure -R 'e2e_walk_in_threads|WalkInThreads|HiveBins')

# The fuzz harnesses of tests/fuzz, each for a short while (FUZZ_SECONDS, default 60), side by side.
if command -v clang++ >/dev/null; then
  HIVEHOUND_WERROR=ON "$top/tools/fuzz.sh" "${FUZZ_SECONDS:-60}"
else
  echo "test.sh: clang++ not found, the fuzz harnesses are not run (tools/install-deps.sh installs it)" >&2
fi

# Windows: the two cross builds, then their tests on a fresh Wine prefix (tests/wine/run_wine_tests.py).
for target in win32:i686 win64:x86_64; do
  dir="$top/build/${target%%:*}"
  cmake -S "$top" -B "$dir" -G Ninja -DHIVEHOUND_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-${target#*:}.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs"
done
# The zip for Windows users, of the version that the Linux build prints; the Wine tests run the executables
# unpacked from it, so what is tested is what is shipped.
version=$("$top/build/plain/bin/hivehound" --version | cut -d' ' -f2)
zip=$("$top/tools/windows-zip.sh" "$top/build/win32" "$top/build/win64" "$top/build/package")
python3 "$top/tests/package/windows_zip_test.py" "$zip" "$version" "$top"
unpacked=$top/build/package/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked" && (cd "$unpacked" && cmake -E tar xf "$zip")
python3 "$top/tests/wine/run_wine_tests.py" --exe32 "$unpacked/hivehound-$version-windows/hivehound32.exe" \
  --exe64 "$unpacked/hivehound-$version-windows/hivehound64.exe"
