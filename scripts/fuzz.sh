#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz"), writes their seed corpora with
# the library's own writers and fuzzes every target in turn.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default 60
#   TARGET              e.g. base64_fuzz; default every fuzz/*_fuzz.cpp
#
# Each target grows its corpus in build/fuzz/corpus/TARGET, which the next run
# starts from; an input that fails is saved as build/fuzz/artifacts/TARGET-*
# and its log is build/fuzz/logs/TARGET.log. Bounds: 512 MB of memory, 5 s per
# input. Exits 1 when any target failed (crash, property, leak, timeout or
# out-of-memory).
set -euo pipefail

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
[ $# -gt 0 ] && shift

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/fuzz

"$root/scripts/setup.sh" core
"$root/scripts/setup.sh" fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null)
fi
cmake --build "$build" -j2 >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("$name")
  done
fi

rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

failed=0
printf '%-20s %12s %10s %8s  %s\n' target executions exec/s corpus result
for target in "${targets[@]}"; do
  binary=$build/fuzz/$target
  [ -x "$binary" ] || { echo "no such target: $target" >&2; exit 2; }
  mkdir -p "$build/corpus/$target" "$build/seeds/$target"
  log=$build/logs/$target.log
  result=ok
  "$binary" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=5 -print_final_stats=1 \
    -dict="$root/fuzz/dictionary.txt" -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "$build/seeds/$target" >"$log" 2>&1 || result="FAILED (see $log)"
  [ "$result" = ok ] || failed=1
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  per_second=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  # The corpus at the end: seeds and the inputs found, as libFuzzer counts it.
  corpus=$(awk '/DONE/ { for (i = 1; i < NF; ++i) if ($i == "corp:") { split($(i + 1), c, "/"); print c[1] } }' "$log")
  printf '%-20s %12s %10s %8s  %s\n' "$target" "${executions:-?}" "${per_second:-?}" "${corpus:-?}" "$result"
done
exit $failed
