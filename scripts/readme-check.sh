#!/usr/bin/env bash
# Runs the README's examples as a reader would, against the build in
# build/default (scripts/demo.sh or the default preset builds what they use):
#   - every transcript (a block of "$ command" lines and their output) is run
#     in order, from a folder that stands for the repository's, and its output
#     must be exactly what the README shows;
#   - the library is installed with `cmake --install build/default --prefix`,
#     and the mod makers' program and CMakeLists.txt, as the README writes
#     them, are built against it through CMAKE_PREFIX_PATH (warnings as
#     errors) and run.
# Leaves nothing behind. Usage: scripts/readme-check.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
for target in examples/zorva_sample zorva_mod/zorva_mod zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb; do
  [ -x "build/default/$target" ] || { echo "$0: build/default/$target is missing: run scripts/demo.sh first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zorva-readme-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The README's fenced blocks: transcript.txt (every line of the transcripts)
# and commands.txt (their commands), my_tool/my_tool.cpp and
# my_tool/CMakeLists.txt (the one C++ and the one CMake block).
mkdir "$work/my_tool"
awk -v work="$work" '
  function flush(   i) {
    if (language == "" && count > 0 && lines[1] ~ /^\$ /) {
      ++transcripts
      for (i = 1; i <= count; ++i) {
        print lines[i] >(work "/transcript.txt")
        if (lines[i] ~ /^\$ /) print substr(lines[i], 3) >(work "/commands.txt")
      }
    } else if (language == "cpp" || language == "cmake") {
      ++blocks[language]
      for (i = 1; i <= count; ++i)
        print lines[i] >(work "/my_tool/" (language == "cpp" ? "my_tool.cpp" : "CMakeLists.txt"))
    }
  }
  /^```/ {
    if (open) { flush(); open = 0 } else { open = 1; language = substr($0, 4); count = 0 }
    next
  }
  open { lines[++count] = $0 }
  END {
    if (transcripts == 0 || blocks["cpp"] != 1 || blocks["cmake"] != 1) {
      printf "README.md: %d transcripts, %d C++ blocks, %d CMake blocks\n", transcripts, blocks["cpp"], blocks["cmake"] >"/dev/stderr"
      exit 1
    }
  }' README.md

# The transcripts, from a folder whose build/ is the repository's.
mkdir "$work/repository"
ln -s "$root/build" "$work/repository/build"
run_transcripts() {
  local command
  while IFS= read -r command; do
    printf '$ %s\n' "$command"
    eval "$command" </dev/null || return 1
  done <"$work/commands.txt"
}
(cd "$work/repository" && run_transcripts) >"$work/transcript.out" 2>&1 || {
  cat "$work/transcript.out" >&2
  echo "FAILED: a README example failed (its output above)" >&2
  exit 1
}
diff "$work/transcript.txt" "$work/transcript.out" >&2 || { echo "FAILED: the README's examples print otherwise (diff above: README, then run)" >&2; exit 1; }
echo "ok: README transcripts ($(wc -l <"$work/commands.txt") commands) print what the README shows"

# The mod makers' program, against the installed library.
cmake --install build/default --prefix "$work/prefix" >/dev/null
if ! { cmake -S "$work/my_tool" -B "$work/my_tool/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
          -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" &&
        cmake --build "$work/my_tool/build"; } >"$work/my_tool.log" 2>&1; then
  cat "$work/my_tool.log" >&2
  echo "FAILED: the README's mod maker program does not build against the installed library" >&2
  exit 1
fi
mkdir "$work/run"
out=$(cd "$work/run" && "$work/my_tool/build/my_tool")
[ "$out" = "0x1234abcd.g1t: 19 bytes" ] || { echo "FAILED: the mod maker program printed: $out" >&2; exit 1; }
[ -f "$work/prefix/share/doc/zorva_mod_lib/LICENSE" ] || { echo "FAILED: the install has no LICENSE" >&2; exit 1; }
echo "ok: README mod maker program builds against the installed library and prints: $out"
