#!/usr/bin/env bash
# The main job on a sample: builds the installer, zorva_mod and the sample
# maker (build/default), makes a small data set with three mods in a temporary
# folder, puts the installer there, runs it (from another folder, as a
# double-click would), and shows what changed. The sample folder is removed
# when the demo ends, whether it succeeds or not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core
cmake --preset default >/dev/null
echo "building the installer, zorva_mod and the sample maker in build/default"
echo "(the first build takes about 4 minutes on 2 cores; later ones take seconds)"
cmake --build --preset default -j"$(nproc)" --target zorva_mod_insert_into_rdb zorva_mod zorva_sample
echo

dir=$(mktemp -d "${TMPDIR:-/tmp}/zorva-sample.XXXXXX")
trap 'rm -rf "$dir"' EXIT
build/default/examples/zorva_sample make "$dir"
cp build/default/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb "$dir/"
echo "sample data set: $dir (removed when the demo ends)"
ls -l "$dir" | sed 1d
echo
echo "running $dir/zorva_mod_insert_into_rdb (it prints nothing when it succeeds)"
(cd / && "$dir/zorva_mod_insert_into_rdb")
echo "exit status $?"
echo
build/default/examples/zorva_sample diff "$dir"
echo
echo "Built: build/default/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb,"
echo "       build/default/zorva_mod/zorva_mod, build/default/examples/zorva_sample"
