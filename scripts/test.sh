#!/usr/bin/env bash
# The whole test suite: the normal build and the sanitizer builds (address
# and undefined behaviour, then threads; warnings as errors), the README's
# examples run against the normal build (scripts/readme-check.sh), the
# Windows build with its tests under Wine, a short run of every fuzz target,
# and a release made into a temporary folder and checked (scripts/release.sh,
# then scripts/release-check.sh). Needs no input; installs missing Debian
# packages.
#
# It takes 30 to 60 minutes on 2 cores, and 8 to 12 more when the release's
# two build folders are new, and leaves about 4 GB of build folders in build/
# (default, asan, tsan, windows, fuzz, release-linux, release-windows), which
# the next run reuses.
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
echo "== the README's examples, against build/default"
scripts/readme-check.sh
echo "== windows build, tests under Wine"
ZORVA_JOBS=$jobs scripts/windows.sh test
echo "== fuzz targets"
scripts/fuzz.sh "${ZORVA_FUZZ_SECONDS:-20}"
echo "== release, made into a temporary folder and checked"
release=$(mktemp -d "${TMPDIR:-/tmp}/zorva-release.XXXXXX")
trap 'rm -rf "$release"' EXIT
ZORVA_JOBS=$jobs scripts/release.sh "$release"
ZORVA_JOBS=$jobs scripts/release-check.sh "$release"
