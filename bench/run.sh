#!/usr/bin/env bash
# Runs every benchmark of the project and prints one table of figures:
# figure, ours, baseline, ratio, target, result.
#
#   bench/run.sh [--runs N] [--only 1,2,3,4,5,6,7,8,9,micro] [--keep]
#   ZORVA_BENCH_DIR=/data bench/run.sh      (where the data sets go)
#
# Builds the benchmarks in build/bench when needed (Release), generates the
# data sets in a new folder under $ZORVA_BENCH_DIR (default /tmp) and removes
# it afterwards. The single runs and the data sets' sizes go to stderr; the
# table goes to stdout. Exit status: 0 when every figure meets its target, 1
# when one misses it, 2 when a run failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build/bench"

# A new build folder is configured for Release; an existing one keeps its
# settings and gets the benchmarks switched on. $ZORVA_BENCH_CMAKE_ARGS adds
# options to the configure step (word-split; for example compiler flags).
# shellcheck disable=SC2086
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_WERROR=ON -DZORVA_BUILD_BENCH=ON \
    ${ZORVA_BENCH_CMAKE_ARGS:-} >/dev/null
else
  cmake -S "$root" -B "$build" -DZORVA_BUILD_BENCH=ON ${ZORVA_BENCH_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j2 --target zorva_bench >/dev/null

base="${ZORVA_BENCH_DIR:-/tmp}"
mkdir -p "$base"
# The driver makes and removes its own folder inside this one; the trap
# covers a run that is interrupted. With --keep the data sets stay.
work="$(mktemp -d "$base/zorva-bench-run.XXXXXX")"
keep=0
for arg in "$@"; do [ "$arg" = "--keep" ] && keep=1; done
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi

{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
       "$(free -h | awk '/^Mem:/ {print $2 " memory, " $7 " available"}'), load $(cut -d' ' -f1-3 /proc/loadavg)"
} >&2

status=0
"$build/bench/zorva_bench" --dir "$work" "$@" || status=$?
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
