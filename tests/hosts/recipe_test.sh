#!/usr/bin/env bash
# The README's one-terminal null-modem recipe, typed into an interactive
# bash with job control inside tmux: the quiet receiver in the background
# never touches the terminal (so it is not stopped for it), only the
# sender's window is drawn, both ends exit 0, the files arrive whole, and
# the terminal's settings are as before.
# Usage: recipe_test.sh BUILD_DIR. Exit 77 (skipped) without tmux.
set -uo pipefail
build=$1
if ! command -v tmux >/dev/null; then
    echo "tmux is not installed (tools/setup.sh installs it): skipped"
    exit 77
fi
work=$(mktemp -d /tmp/pcord-recipe-XXXXXX)
tmux_cmd=(tmux -S "$work/tmux.sock" -f /dev/null)
cleanup() {
    "${tmux_cmd[@]}" kill-server >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}
pane() { "${tmux_cmd[@]}" capture-pane -p -t recipe 2>/dev/null; }
pane_has() { pane | grep -qF -- "$1"; }
pane_matches() { pane | grep -qE -- "$1"; }
type_line() { "${tmux_cmd[@]}" send-keys -t recipe -l "$1" && "${tmux_cmd[@]}" send-keys -t recipe Enter; }

mkdir -p "$work/incoming"
head -c 9000 /dev/urandom >"$work/file1"
printf 'second file\n' >"$work/file2"

"${tmux_cmd[@]}" new-session -d -s recipe -x 80 -y 25 -c "$work" \
    "env -i HOME=$work PATH=$build:/usr/bin:/bin TERM=screen LC_ALL=C.UTF-8 PS1='$ ' bash --norc --noprofile -i" ||
    { echo "tmux did not start"; exit 1; }
wait_until 30 pane_has '$' || { pane; echo "bash did not start"; exit 1; }
type_line "stty -g >before; clear"
type_line "nullmodem --rate 19200 --link-a $work/lineA --link-b $work/lineB --max-seconds 120 2>/dev/null &"
type_line "(cd incoming && pcord --quiet -X -B19200 -P$work/lineB R) & receiver=\$!"
type_line "pcord -X -B19200 -P$work/lineA S file1 file2; echo \"sender=\$?\"; wait \$receiver; echo \"receiver=\$?\"; stty -g >after"
status=0
# The typed line holds "receiver=$?": wait for the figure.
wait_until 120 pane_matches "^receiver=[0-9]" || { echo "the recipe did not finish"; status=1; }
shown=$(pane)
grep -q "^sender=0" <<<"$shown" || { echo "the sender did not exit 0"; status=1; }
grep -q "^receiver=0" <<<"$shown" || { echo "the receiver did not exit 0 (Stopped by the terminal?)"; status=1; }
grep -q "Stopped" <<<"$shown" && { echo "a job was stopped"; status=1; }
[ "$(grep -c "Pellacord v2.00" <<<"$shown")" -eq 1 ] || { echo "not exactly one status window"; status=1; }
grep -q "File Size    : 12 " <<<"$shown" || { echo "the window does not show the last file's size"; status=1; }
for f in file1 file2; do cmp -s "$work/$f" "$work/incoming/$f" || { echo "$f did not arrive intact"; status=1; }; done
wait_until 10 test -s "$work/after"
cmp -s "$work/before" "$work/after" || { echo "the terminal's settings changed"; status=1; }
if [ "$status" -ne 0 ]; then
    echo "--- the terminal:"
    echo "$shown"
    exit 1
fi
echo "the one-terminal recipe: one window, both ends 0, files intact, terminal as before"
