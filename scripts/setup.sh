#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Runs apt-get only for packages that are missing, so a second call is quick.
# Usage: scripts/setup.sh [core|windows|fuzz|release|all]   (default: all)
set -euo pipefail

# ninja-build: every preset's generator; ccache: every preset's compiler cache
# (scripts/test.sh, the presets' CMAKE_CXX_COMPILER_LAUNCHER).
core=(cmake g++ make ninja-build ccache pkg-config nlohmann-json3-dev libdeflate-dev zlib1g-dev
      libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev)
windows=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 tmux)
fuzz=(clang libclang-rt-14-dev)
# scripts/release.sh and scripts/release-check.sh: the archives, and the look
# into the executables (readelf from binutils, objdump from the MinGW-w64
# binutils).
release=(zip unzip binutils binutils-mingw-w64-x86-64)

case "${1:-all}" in
  core) wanted=("${core[@]}") ;;
  windows) wanted=("${windows[@]}") ;;
  fuzz) wanted=("${fuzz[@]}") ;;
  release) wanted=("${release[@]}") ;;
  all) wanted=("${core[@]}" "${windows[@]}" "${fuzz[@]}" "${release[@]}") ;;
  *) echo "usage: $0 [core|windows|fuzz|release|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
