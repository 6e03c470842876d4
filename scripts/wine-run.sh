#!/usr/bin/env bash
# Runs a Windows program under Wine without asking anything: the emulator that
# CTest and gtest_discover_tests put in front of every test of the Windows
# build (see cmake/mingw-w64-x86_64.cmake).
# Usage: scripts/wine-run.sh --prefix WINEPREFIX [--again-if-not-started] PROGRAM.exe [ARGUMENTS...]
#
# --again-if-not-started (the tests' emulator): a program that ends with a
# failure before it has written a byte is run once more, and that is said on
# stderr. Under Wine about one test program in a thousand ends so, in
# hundredths of a second (a test runs in four to eight), without output and
# without having run, whatever the test; no run of a program in the tests
# writes nothing when it runs (GoogleTest's main writes its first line at
# once), so a fault of the code is not hidden by it. Its output is then shown
# when it ends, not as it comes.
#
# The prefix is created on first use (wineboot), under a lock so that two
# programs started at once do not both create it. Mono and Gecko are switched
# off, so that creating it never offers to install them (nor are menu entries
# made), and Wine's debug output is off, so that a test's output is the
# program's alone.
# ZORVA_WINESERVER_LINGER: seconds the Wine server stays after the last
# program (default 20). ZORVA_WINEDEBUG: Wine's debug channels, for a look at
# what Wine did (default -all, none).
set -euo pipefail

if [ "${1:-}" != "--prefix" ] || [ $# -lt 3 ]; then
  echo "usage: $0 --prefix WINEPREFIX [--again-if-not-started] PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi
export WINEPREFIX
WINEPREFIX=$(realpath -m "$2")
shift 2
again_if_not_started=0
if [ "${1:-}" = "--again-if-not-started" ]; then
  again_if_not_started=1
  shift
fi

export WINEDEBUG=${ZORVA_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# No display: Wine must not try to open windows on one.
unset DISPLAY WAYLAND_DISPLAY

wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ]; then
  echo "$0: Wine is not installed (scripts/setup.sh windows installs it)" >&2
  exit 127
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      if ! "$wine" wineboot --init >"$WINEPREFIX.log" 2>&1 </dev/null; then
        echo "$0: cannot create the Wine prefix $WINEPREFIX:" >&2
        cat "$WINEPREFIX.log" >&2
        exit 1
      fi
      # wineboot returns before the prefix's registry is written out.
      WINEPREFIX="$WINEPREFIX" wineserver --wait 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# One Wine server (and one start of Wine's own services) for a whole test run:
# without it every test would start them afresh, which takes seconds. The
# server leaves by itself ZORVA_WINESERVER_LINGER seconds after the last
# program ends; it exits at once with status 2 when one runs already. A new
# server's services are started here with no output attached, so that they
# never hold the output pipe of the program run below, which the caller
# (CTest) reads to its end.
if wineserver -p"${ZORVA_WINESERVER_LINGER:-20}" </dev/null >/dev/null 2>&1; then
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi

[ $again_if_not_started -eq 1 ] || exec "$wine" "$@"

output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
for try in 1 2; do
  status=0
  "$wine" "$@" >"$output" 2>"$errors" </dev/null || status=$?
  if [ $status -eq 0 ] || [ -s "$output" ] || [ -s "$errors" ] || [ $try -eq 2 ]; then
    cat "$output"
    cat "$errors" >&2
    exit $status
  fi
  echo "wine-run.sh: $(basename "$1") ended with status $status under Wine before writing anything (not started): running it once more" >&2
done
