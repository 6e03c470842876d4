#!/usr/bin/env bash
# Checks a release made by scripts/release.sh, as a player would get it:
#   - `sha256sum -c SHA256SUMS` passes, and the archives hold what they should;
#   - the version file and `--version` say the version of CMakeLists.txt;
#   - the Linux executables need no shared library beyond the C library's own
#     parts (readelf -d: no libdeflate, no libstdc++, no libgcc_s), and carry
#     no debug information and no symbol table;
#   - the Windows executables import only Windows' own DLLs (objdump -p);
#   - no executable holds the path of the source folder;
#   - the release's installer, copied alone into a sample data set, installs
#     it exactly as the installer of the normal build (build/default) does:
#     every file the same bytes (the install record's time of writing aside),
#     on Linux and, for the .exe, under Wine; the release's zorva_mod then
#     finds the install up to date.
# Prints what it checked, and exits 1 at the first failure.
#
# Usage: scripts/release-check.sh DIR     (DIR: the OUTDIR of release.sh)
#
# Builds zorva_sample and the installer in build/default when they are not
# built yet. Wine runs in the Windows tests' prefix build/windows/wine-prefix
# when there is one, else in build/release-check-wine (made on first use);
# ZORVA_WINEPREFIX chooses another.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIR   (the folder scripts/release.sh wrote)" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# A Wine prefix takes about 700 MB: the Windows tests' one serves when it is
# there (scripts/test.sh has made it by then).
prefix=${ZORVA_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  prefix=$root/build/release-check-wine
  [ -f "$root/build/windows/wine-prefix/system.reg" ] && prefix=$root/build/windows/wine-prefix
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zorva-release-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

version=$(sed -n 's/^project(zorva_mod_lib VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(... VERSION ...) in CMakeLists.txt"
linux=zorva_mod-$version-linux-x86_64
windows=zorva_mod-$version-windows-x86_64

# --- the archives
(cd "$dir" && sha256sum -c --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS in $dir"
for archive in "$linux.tar.gz" "$windows.zip"; do
  grep -q " $archive\$" "$dir/SHA256SUMS" || fail "SHA256SUMS does not list $archive"
done
ok "SHA256SUMS"

mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$dir/$linux.tar.gz"
unzip -q "$dir/$windows.zip" -d "$work/unpacked"
expected="$linux/
$linux/LICENSE
$linux/VERSION
$linux/player-guide.txt
$linux/zorva_mod
$linux/zorva_mod_insert_into_rdb
$windows/
$windows/LICENSE.txt
$windows/VERSION.txt
$windows/player-guide.txt
$windows/zorva_mod.exe
$windows/zorva_mod_insert_into_rdb.exe"
found=$( (tar -tzf "$dir/$linux.tar.gz"; unzip -Z1 "$dir/$windows.zip" | sed "1i $windows/") | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the archives hold other files than expected:
$(diff <(echo "$expected") <(echo "$found"))"
[ "$(cat "$work/unpacked/$linux/VERSION")" = "$version" ] || fail "$linux/VERSION is not $version"
[ "$(tr -d '\r' <"$work/unpacked/$windows/VERSION.txt")" = "$version" ] || fail "$windows/VERSION.txt is not $version"
cmp -s LICENSE "$work/unpacked/$linux/LICENSE" || fail "$linux/LICENSE is not LICENSE"
cmp -s LICENSE <(tr -d '\r' <"$work/unpacked/$windows/LICENSE.txt") || fail "$windows/LICENSE.txt is not LICENSE"
cmp -s docs/player-guide.txt "$work/unpacked/$linux/player-guide.txt" || fail "$linux/player-guide.txt is not docs/player-guide.txt"
ok "archive members, version $version, licence, player guide"

lin=$work/unpacked/$linux
win=$work/unpacked/$windows
for exe in "$lin/zorva_mod_insert_into_rdb" "$lin/zorva_mod" "$win/zorva_mod_insert_into_rdb.exe" "$win/zorva_mod.exe"; do
  [ -x "$exe" ] || fail "$exe is not executable"
  if grep -qaF "$root" "$exe"; then fail "$(basename "$exe") holds the source folder's path $root"; fi
done
ok "no executable holds $root"

# --- Linux: what the dynamic loader must find, and nothing to debug with
for exe in "$lin/zorva_mod_insert_into_rdb" "$lin/zorva_mod"; do
  name=$(basename "$exe")
  needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "$name: readelf -d lists no NEEDED entry (not a dynamic executable?)"
  for library in $needed; do
    case "$library" in
      libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux-x86-64.so.*) ;;
      *) fail "$name needs $library, which is not part of the C library" ;;
    esac
  done
  sections=$(readelf -S -W "$exe")
  if grep -qE '\.debug_|\.symtab' <<<"$sections"; then fail "$name is not stripped"; fi
  ok "$name needs only: $(echo "$needed" | tr '\n' ' ')($(stat -c %s "$exe") bytes, stripped)"
done
out=$("$lin/zorva_mod_insert_into_rdb" --version)
[ "$out" = "zorva_mod_insert_into_rdb $version" ] || fail "--version printed: $out"
ok "zorva_mod_insert_into_rdb --version: $out"

# --- Windows: the DLLs the executables import
for exe in "$win/zorva_mod_insert_into_rdb.exe" "$win/zorva_mod.exe"; do
  name=$(basename "$exe")
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || fail "$name: objdump -p lists no DLL (not a PE executable?)"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | bcrypt.dll | \
        ntdll.dll | shell32.dll | ws2_32.dll | ole32.dll) ;;
      *) fail "$name imports $dll, which is not part of Windows" ;;
    esac
  done
  if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then fail "$name carries debug information"; fi
  ok "$name imports only: $(echo "$dlls" | tr '\n' ' ')($(stat -c %s "$exe") bytes)"
done

# --- what the installers do: the same as the normal build's installer
if [ ! -f build/default/CMakeCache.txt ]; then
  scripts/setup.sh core
  cmake --preset default >/dev/null
fi
cmake --build --preset default -j "${ZORVA_JOBS:-2}" --target zorva_sample zorva_mod_insert_into_rdb >/dev/null
sample=build/default/examples/zorva_sample
reference=build/default/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb

# Makes the sample data set in `folder` and puts `installer` alone beside it.
make_dataset() {
  local folder=$1 installer=$2
  mkdir "$folder"
  "$sample" make "$folder" >/dev/null
  cp "$installer" "$folder/"
}

# The files of the data set `folder` after the run, the installer aside, with
# the install record's time of writing taken out, one folder `into` each.
normalize() {
  local folder=$1 into=$2 file
  mkdir "$into"
  for file in "$folder"/*; do
    case "$(basename "$file")" in zorva_mod_insert_into_rdb*) continue ;; esac
    if [ "$(basename "$file")" = zorva_mod_install_record.json ]; then
      sed -E 's/"written_at": *"[^"]*"/"written_at": "-"/' "$file" >"$into/$(basename "$file")"
    else
      cp "$file" "$into/"
    fi
  done
}

# Compares the folder `got` with the reference, file by file (cmp).
same_as_reference() {
  local label=$1 got=$2 file
  diff <(cd "$work/reference.n" && ls -A) <(cd "$got" && ls -A) >&2 || fail "$label: other files than the reference's"
  for file in "$work/reference.n"/*; do
    cmp "$file" "$got/$(basename "$file")" >&2 || fail "$label: $(basename "$file") differs from the reference's"
  done
  ok "$label: $(find "$got" -type f | wc -l) files, each the same bytes as the normal build's installer wrote"
}

make_dataset "$work/reference" "$reference"
(cd / && "$work/reference/zorva_mod_insert_into_rdb") || fail "the normal build's installer failed on the sample"
grep -q '"written_at"' "$work/reference/zorva_mod_install_record.json" || fail "the reference run wrote no install record"
cmp -s "$work/reference/root.rdb" "$work/reference/root.rdb.original" && fail "the reference run changed nothing in root.rdb"
normalize "$work/reference" "$work/reference.n"

make_dataset "$work/linux" "$lin/zorva_mod_insert_into_rdb"
(cd / && "$work/linux/zorva_mod_insert_into_rdb") || fail "the release's Linux installer failed on the sample"
normalize "$work/linux" "$work/linux.n"
same_as_reference "Linux installer" "$work/linux.n"
state=$("$lin/zorva_mod" status "$work/linux" --json | sed -n 's/.*"install_state": *"\([a-z_]*\)".*/\1/p')
[ "$state" = up_to_date ] || fail "the release's zorva_mod status says install_state '$state', not up_to_date"
ok "Linux zorva_mod status: $state"

scripts/setup.sh windows
make_dataset "$work/windows" "$win/zorva_mod_insert_into_rdb.exe"
(cd / && "$root/scripts/wine-run.sh" --prefix "$prefix" "$work/windows/zorva_mod_insert_into_rdb.exe" </dev/null) ||
  fail "the release's Windows installer failed on the sample under Wine"
normalize "$work/windows" "$work/windows.n"
same_as_reference "Windows installer under Wine" "$work/windows.n"
state=$(cd "$work/windows" && "$root/scripts/wine-run.sh" --prefix "$prefix" "$win/zorva_mod.exe" status --json </dev/null |
  tr -d '\r' | sed -n 's/.*"install_state": *"\([a-z_]*\)".*/\1/p')
[ "$state" = up_to_date ] || fail "the release's zorva_mod.exe status says install_state '$state', not up_to_date"
ok "Windows zorva_mod.exe status under Wine: $state"

echo "release in $dir: every check passed"
