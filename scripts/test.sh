#!/usr/bin/env bash
# The whole test suite, in stages:
#   default   the normal build (optimized, with debug line tables) and its tests
#   asan      the build with the address and undefined-behaviour sanitizers, and its tests
#   tsan      the build with the thread sanitizer, and its tests
#   readme    the README's examples, run against build/default (scripts/readme-check.sh)
#   windows   the Windows build, its tests under Wine (scripts/windows.sh test)
#   fuzz      a short run of every fuzz target (scripts/fuzz.sh)
#   release   a release made into a temporary folder and checked
#             (scripts/release.sh, then scripts/release-check.sh)
# Warnings are errors in every build. Needs no input; installs missing Debian
# packages.
#
# Usage: scripts/test.sh [STAGE...]     (default: every stage, in this order)
#
# Every stage runs, even when an earlier one failed; a stage builds what it
# needs. The run ends with one line per stage (passed, FAILED, and the tests
# that hit their time limit by name) and exits 1 when any stage failed. Each
# stage's output is shown as it runs and kept in build/test-logs/STAGE.log.
#
# Times, measured on 2 cores (the README has them by stage): from a fresh
# clone with an empty compiler cache, 45 minutes. Every compile goes through
# ccache (~/.cache/ccache), which the next run, other clones and other build
# folders reuse. After the suite, build/ holds about 4.6 GB (default, asan,
# tsan, windows, fuzz, release-linux, release-windows) and the cache 311 MB.
#
# ZORVA_FUZZ_SECONDS: seconds per fuzz target (default 20).
set -uo pipefail
cd "$(dirname "$0")/.."

all_stages=(default asan tsan readme windows fuzz release)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if [[ " ${all_stages[*]} " != *" $stage "* ]]; then
    echo "usage: $0 [STAGE...]   stages: ${all_stages[*]}" >&2
    exit 2
  fi
done

scripts/setup.sh all || { echo "$0: installing the Debian packages failed" >&2; exit 1; }
jobs=$(nproc)
# Build folders of the presets made before they used Ninja cannot be
# configured again with it: they are made anew.
for preset in default asan tsan windows fuzz release-linux release-windows; do
  cache=build/$preset/CMakeCache.txt
  [ -f "$cache" ] || continue
  if ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
    echo "$(dirname "$cache") was made with another CMake generator than Ninja: removing it to build it anew"
    rm -rf "$(dirname "$cache")"
  fi
done
logs=build/test-logs
mkdir -p "$logs"

# One stage's commands; its output goes to the terminal and the stage's log.
run_stage() {
  case "$1" in
    default | asan | tsan)
      cmake --preset "$1" >/dev/null &&
        cmake --build --preset "$1" -j"$jobs" &&
        ctest --preset "$1" -j"$jobs"
      ;;
    readme)
      cmake --preset default >/dev/null &&
        cmake --build --preset default -j"$jobs" --target zorva_sample zorva_mod zorva_mod_insert_into_rdb &&
        scripts/readme-check.sh
      ;;
    windows) ZORVA_JOBS=$jobs scripts/windows.sh test ;;
    fuzz) scripts/fuzz.sh "${ZORVA_FUZZ_SECONDS:-20}" ;;
    release)
      local release status
      release=$(mktemp -d "${TMPDIR:-/tmp}/zorva-release.XXXXXX") || return 1
      ZORVA_JOBS=$jobs scripts/release.sh "$release" && ZORVA_JOBS=$jobs scripts/release-check.sh "$release"
      status=$?
      rm -rf "$release"
      return $status
      ;;
  esac
}

summary=()
failed=0
suite_start=$SECONDS
for stage in "${stages[@]}"; do
  echo "== $stage"
  log=$logs/$stage.log
  start=$SECONDS
  run_stage "$stage" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  took=$((SECONDS - start))
  line=$(printf '%-8s %-7s %3dm%02ds' "$stage" "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" \
    $((took / 60)) $((took % 60)))
  # Windows programs that Wine ended before they wrote anything, run again
  # (scripts/wine-run.sh --again-if-not-started): counted, so that they are seen.
  again=$(grep -c 'under Wine before writing anything (not started)' "$log")
  [ "$again" -gt 0 ] && line+="  ($again not started by Wine, run again)"
  if [ "$status" -ne 0 ]; then
    failed=1
    # CTest names the tests it stopped at their time limit "(Timeout)".
    timeouts=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Timeout)$/\1/p' "$log" | sed 's/  *#.*//' | paste -sd, -)
    [ -n "$timeouts" ] && line+="  timed out: $timeouts"
    line+="  (log: $log)"
  fi
  summary+=("$line")
done

total=$((SECONDS - suite_start))
echo
echo "== summary"
printf '%s\n' "${summary[@]}"
printf 'all      %-7s %3dm%02ds\n' "$([ $failed -eq 0 ] && echo passed || echo FAILED)" $((total / 60)) $((total % 60))
if [ $failed -ne 0 ]; then
  echo "A stage alone runs again with: $0 STAGE" >&2
  exit 1
fi
