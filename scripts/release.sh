#!/usr/bin/env bash
# What a player downloads: Release builds of the installer and of zorva_mod for
# Linux x86-64 and for Windows x86-64, each packed with the player guide, the
# licence and the version into one archive, and SHA256SUMS over the archives.
#
# Usage: scripts/release.sh [OUTDIR]     (default: dist)
#        scripts/release.sh --check      builds the release twice and compares
#
# OUTDIR receives
#   zorva_mod-VERSION-linux-x86_64.tar.gz   zorva_mod_insert_into_rdb, zorva_mod,
#                                           player-guide.txt, LICENSE, VERSION
#   zorva_mod-VERSION-windows-x86_64.zip    the same as .exe and .txt files
#                                           (text with Windows line ends)
#   SHA256SUMS                              for `sha256sum -c SHA256SUMS`
# Other files in OUTDIR are left alone.
#
# The Linux executables need nothing but the C library (libdeflate and the C++
# runtime are linked in); the Windows ones import only Windows' own DLLs. Both
# are stripped. The version is the one in the top CMakeLists.txt's project().
#
# The archives are reproducible: the same sources give the same bytes in any
# folder. File times in the archives are SOURCE_DATE_EPOCH (default: the time
# of the last commit), members are sorted, owner and modes fixed, and the
# builds (presets release-linux and release-windows: build/release-linux,
# build/release-windows) map their folders out of the binaries
# (ZORVA_REPRODUCIBLE). Uncommitted changes are built too, with a warning.
#
# --check makes the release once here (into a temporary folder) and once more
# from a copy of the sources in another temporary folder, with fresh build
# folders there, and compares every byte; it exits 1, naming what differs,
# when they are not the same. It takes about twice as long as a release.
#
# ZORVA_JOBS sets the build's parallel jobs (default 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${ZORVA_JOBS:-2}

usage() {
  echo "usage: $0 [OUTDIR] | --check" >&2
  exit 2
}

# The epoch of every time stamp in the archives: the caller's, or the commit's.
source_date_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
  elif git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$root" log -1 --format=%ct
  else
    echo "$0: not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
}

check() {
  [ $# -eq 0 ] || usage
  git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "$0 --check: needs a git checkout" >&2; exit 1; }
  SOURCE_DATE_EPOCH=$(source_date_epoch)
  export SOURCE_DATE_EPOCH
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/zorva-release-check.XXXXXX")
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$work'" EXIT

  echo "== release, first build: here ($root/build/release-*)"
  "$root/scripts/release.sh" "$work/first"

  # The second build: the files git tracks or would track (uncommitted ones
  # too), copied to another folder, built in fresh build folders there.
  echo "== release, second build: from a copy in $work/sources"
  mkdir "$work/sources"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar -C "$root" --null -T - -cf - | tar -C "$work/sources" -xf -
  "$work/sources/scripts/release.sh" "$work/second"

  echo "== comparing"
  local differ=0 name
  if ! diff <(cd "$work/first" && ls -A) <(cd "$work/second" && ls -A); then
    echo "the two releases hold different files" >&2
    differ=1
  fi
  for name in $(cd "$work/first" && ls -A); do
    [ -f "$work/second/$name" ] || continue
    if cmp -s "$work/first/$name" "$work/second/$name"; then
      echo "same bytes: $name ($(stat -c %s "$work/first/$name") bytes)"
    else
      echo "DIFFERENT: $name" >&2
      differ=1
    fi
  done
  if [ $differ -ne 0 ]; then
    # Name the members that differ, to start the search.
    mkdir -p "$work/a" "$work/b"
    for name in $(cd "$work/first" && ls -A); do
      case "$name" in
        *.tar.gz) tar -C "$work/a" -xzf "$work/first/$name"; tar -C "$work/b" -xzf "$work/second/$name" ;;
        *.zip) unzip -q -o "$work/first/$name" -d "$work/a"; unzip -q -o "$work/second/$name" -d "$work/b" ;;
      esac
    done
    diff -r "$work/a" "$work/b" >&2 || true
    echo "$0 --check: the two builds are NOT the same bytes" >&2
    exit 1
  fi
  echo "reproducible: both builds gave the same bytes"
}

# Packs `folder` (a folder of `stage`) into a .tar.gz: members sorted by name,
# owned by root, times SOURCE_DATE_EPOCH, no gzip name or time.
pack_tar() {
  local stage=$1 folder=$2 out=$3
  tar -C "$stage" --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner -cf - "$folder" | gzip -9 -n >"$out"
}

# Packs `folder` into a .zip: members sorted, times SOURCE_DATE_EPOCH (zip
# keeps local time: UTC here), no extra fields (-X: no owner, no extra times).
pack_zip() {
  local stage=$1 folder=$2 out=$3
  (cd "$stage" && find "$folder" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -9 -q "$out" -@)
}

# Sets the modes and times of a staged folder: 0755 for folders and
# executables, 0644 for the rest, every time SOURCE_DATE_EPOCH.
fix_stage() {
  local folder=$1
  find "$folder" -type d -exec chmod 0755 {} +
  find "$folder" -type f -exec chmod 0644 {} +
  find "$folder" -type f \( -name 'zorva_mod*' ! -name '*.txt' \) -exec chmod 0755 {} +
  find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

release() {
  [ $# -le 1 ] || usage
  local outdir=${1:-dist}
  case "$outdir" in -*) usage ;; esac
  mkdir -p "$outdir"
  outdir=$(cd "$outdir" && pwd)

  SOURCE_DATE_EPOCH=$(source_date_epoch)
  export SOURCE_DATE_EPOCH
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1 && [ -n "$(git -C "$root" status --porcelain)" ]; then
    echo "warning: uncommitted changes are part of this release; it matches no commit" >&2
  fi

  local version
  version=$(sed -n 's/^project(zorva_mod_lib VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$version" ] || { echo "$0: no project(... VERSION ...) in CMakeLists.txt" >&2; exit 1; }

  "$root/scripts/setup.sh" core
  "$root/scripts/setup.sh" windows
  "$root/scripts/setup.sh" release

  local preset
  for preset in release-linux release-windows; do
    echo "== build: $preset (build/$preset)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
  done

  local stage linux windows
  stage=$(mktemp -d "${TMPDIR:-/tmp}/zorva-release-stage.XXXXXX")
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$stage'" EXIT
  linux=zorva_mod-$version-linux-x86_64
  windows=zorva_mod-$version-windows-x86_64

  mkdir "$stage/$linux" "$stage/$windows"
  cp build/release-linux/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb \
     build/release-linux/zorva_mod/zorva_mod "$stage/$linux/"
  cp docs/player-guide.txt LICENSE "$stage/$linux/"
  echo "$version" >"$stage/$linux/VERSION"

  cp build/release-windows/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb.exe \
     build/release-windows/zorva_mod/zorva_mod.exe "$stage/$windows/"
  # Text for Notepad: Windows line ends.
  sed 's/$/\r/' docs/player-guide.txt >"$stage/$windows/player-guide.txt"
  sed 's/$/\r/' LICENSE >"$stage/$windows/LICENSE.txt"
  printf '%s\r\n' "$version" >"$stage/$windows/VERSION.txt"

  fix_stage "$stage/$linux"
  fix_stage "$stage/$windows"
  pack_tar "$stage" "$linux" "$stage/$linux.tar.gz"
  pack_zip "$stage" "$windows" "$stage/$windows.zip"
  (cd "$stage" && sha256sum "$linux.tar.gz" "$windows.zip" >SHA256SUMS)

  mv -f "$stage/$linux.tar.gz" "$stage/$windows.zip" "$stage/SHA256SUMS" "$outdir/"
  echo "== release $version in $outdir (made in $SECONDS s)"
  (cd "$outdir" && ls -l "$linux.tar.gz" "$windows.zip" SHA256SUMS)
  (cd "$outdir" && cat SHA256SUMS)
}

case "${1:-}" in
  --check) shift; check "$@" ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' ;;
  *) release "$@" ;;
esac
