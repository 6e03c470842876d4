#!/usr/bin/env bash
# Runs the Windows tool as a double click does, in a console that belongs to
# it alone (a terminal in tmux; Wine gives the program a console of its own
# there), and checks what a player sees:
#   - a failing run shows its message, non-ASCII names intact, then
#     "Press Enter to close this window." and stays open until Enter;
#   - a successful run shows nothing and ends at once.
# A test of the Windows build (CTest runs it); prints "ok" or what went wrong.
# Usage: scripts/windows-console-check.sh TOOL.exe WINEPREFIX
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 TOOL.exe WINEPREFIX" >&2
  exit 2
fi
tool=$(realpath "$1")
prefix=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
command -v tmux >/dev/null || { echo "tmux is missing (scripts/setup.sh windows installs it)" >&2; exit 1; }

work=$(mktemp -d)
socket="zorva-console-check-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder="$work/Spiele Ü/データ"
mkdir -p "$folder"
cp "$tool" "$folder/zorva_mod_insert_into_rdb.exe"
head -c 32 /dev/zero >"$folder/root.rdb"
printf '\x00\x00\xff\xff\x11\x11\x00\x00' >"$folder/root.rdx"
description="$folder/Möd データ.ZorvaMod.JSON"
printf '{"files": [' >"$description"

# The session runs this script, so that no path needs quoting in tmux.
cat >"$work/run.sh" <<EOF
#!/usr/bin/env bash
cd "$work"
export LC_ALL=C.UTF-8
"$here/wine-run.sh" --prefix "$prefix" "$folder/zorva_mod_insert_into_rdb.exe"
echo "exit status \$?"
sleep 600
EOF
chmod +x "$work/run.sh"

screen() { tmux -L "$socket" capture-pane -p -t check; }

# Waits up to 90 seconds for `text` on the screen.
wait_for() {
  local text=$1
  for _ in $(seq 1 180); do
    if screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.5
  done
  echo "timed out waiting for: $text" >&2
  echo "--- screen ---" >&2
  screen >&2
  return 1
}

fail() {
  echo "$1" >&2
  echo "--- screen ---" >&2
  screen >&2
  exit 1
}

# Waits up to 90 seconds for the failing run to show its prompt, and fails
# at once when the run ends first: with the tool's message on the screen, the
# tool skipped its pause; without it, the program never had a working console
# (seen once under Wine in CI; scripts/windows.sh runs a failed test again).
wait_for_prompt() {
  for _ in $(seq 1 180); do
    if screen | grep -qF -- "Press Enter to close this window."; then return 0; fi
    if screen | grep -qF -- "exit status"; then
      screen | grep -qF -- "zorva_mod_insert_into_rdb:" && fail "the failing run ended without waiting for Enter"
      fail "the failing run ended without showing the tool's message: no working console"
    fi
    sleep 0.5
  done
  fail "timed out waiting for: Press Enter to close this window."
}

# A failing run waits for Enter.
tmux -L "$socket" new-session -d -s check -x 220 -y 30 "$work/run.sh"
wait_for_prompt
screen | grep -qF "zorva_mod_insert_into_rdb: Möd データ.ZorvaMod.JSON: not valid JSON" ||
  fail "the message with its non-ASCII file name is not on the screen"
sleep 2
if screen | grep -qF "exit status"; then fail "the tool ended without waiting for Enter"; fi
tmux -L "$socket" send-keys -t check Enter
wait_for "exit status 1"
tmux -L "$socket" kill-session -t check

# A successful run shows nothing and does not wait.
rm "$description"
tmux -L "$socket" new-session -d -s check -x 220 -y 30 "$work/run.sh"
wait_for "exit status 0"
if [ "$(screen | grep -cv '^[[:space:]]*$')" -ne 1 ]; then fail "the successful run printed something"; fi
[ -f "$folder/root.rdb.original" ] || fail "the successful run made no backup"

echo ok
