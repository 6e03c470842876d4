#!/usr/bin/env bash
# The Windows build: a MinGW-w64 cross build (preset "windows", folder
# build/windows) whose tests run under Wine. Needs no input; installs missing
# Debian packages through scripts/setup.sh.
#
#   scripts/windows.sh build   builds the tool and prints where the .exe is
#   scripts/windows.sh test    builds everything and runs the whole test suite under Wine
#
# ZORVA_JOBS sets the build's parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/windows
tool=$build_dir/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb.exe
jobs=${ZORVA_JOBS:-2}

usage() {
  echo "usage: $0 build|test" >&2
  exit 2
}

# Fails unless every DLL that `exe` imports is one of Windows' own: the
# executables are linked statically and must run with nothing beside them.
check_imports() {
  local exe=$1 dll bad=0
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | bcrypt.dll | ntdll.dll | shell32.dll) ;;
      *) echo "$exe imports $dll, which is not part of Windows" >&2; bad=1 ;;
    esac
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  return $bad
}

configure() {
  scripts/setup.sh core
  scripts/setup.sh windows
  cmake --preset windows >/dev/null
}

case "${1:-}" in
  build)
    configure
    cmake --build --preset windows -j "$jobs" --target zorva_mod_insert_into_rdb
    check_imports "$tool"
    echo "Windows executable: $tool"
    ;;
  test)
    configure
    # Wine's prefix is made once, before the build: the build lists each test
    # program's tests by running it under Wine.
    prefix=$PWD/$build_dir/wine-prefix
    scripts/wine-run.sh --prefix "$prefix" cmd /c exit
    # Then one Wine server for the whole build and test run, kept until the
    # run ends, so that no server starts or stops while tests run: a program
    # that meets a server going away fails at once, without output and
    # without having run. The server that made or opened the prefix is
    # stopped first (it saves the registry as it goes).
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
    WINEPREFIX=$prefix wineserver -p
    trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT
    cmake --build --preset windows -j "$jobs"
    for exe in "$tool" "$build_dir"/tests/*.exe; do check_imports "$exe"; done
    ctest --preset windows -j "$jobs"
    ;;
  *) usage ;;
esac
