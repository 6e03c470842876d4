#!/usr/bin/env bash
# The whole test suite: the normal build and the sanitizer builds (address
# and undefined behaviour, then threads; warnings as errors), the Windows
# build with its tests under Wine, and a short run of every fuzz target.
# Needs no input; installs missing Debian packages.
#
# ZORVA_FUZZ_SECONDS: seconds per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
jobs=$(nproc)
for preset in default asan tsan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
echo "== windows build, tests under Wine"
ZORVA_JOBS=$jobs scripts/windows.sh test
echo "== fuzz targets"
scripts/fuzz.sh "${ZORVA_FUZZ_SECONDS:-20}"
