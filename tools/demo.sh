#!/usr/bin/env bash
# A real transfer on this machine: a virtual null-modem at 19200 bit/s, a
# receiver into a fresh directory, and a sender of a few sample files with
# its status window on this terminal. Then the files are compared and both
# transfer logs shown. It builds only pcord and the null-modem, and says how
# long each step took. It installs only the compiler, CMake and Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
timings=()
step_started=$EPOCHREALTIME
# step_done NAME: records how long the step since the last one took.
step_done() {
    local now=$EPOCHREALTIME
    timings+=("$(awk -v a="$step_started" -v b="$now" -v n="$1" 'BEGIN { printf "%-9s %5.1f s", n, b - a }')")
    step_started=$now
}

bash "$root/tools/setup.sh" demo
# Without the tests, which need GoogleTest; a build directory that
# tools/test.sh has configured keeps them.
configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DBUILD_TESTING=OFF)
cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" --target pcord nullmodem
step_done build
pcord=$build/pcord
nullmodem=$build/nullmodem

work=$(mktemp -d /tmp/pcord-demo-XXXXXX)
mkdir -p "$work/send" "$work/incoming"
cleanup() { kill "${relay:-}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT

# Sample files: text, binary, an empty file, one more than a block long.
# The text is made here, not taken from the tree, so that the sizes in the
# README's log sample stay true.
seq 1 6000 >"$work/send/numbers.txt"
head -c 30000 /dev/urandom >"$work/send/random.bin"
: >"$work/send/empty.dat"
head -c 2600 /dev/urandom >"$work/send/block-and-a-bit"
touch -d '2024-02-29 13:37:42' "$work/send/random.bin"

"$nullmodem" --rate 19200 --link-a "$work/lineA" --link-b "$work/lineB" --max-seconds 600 \
    >"$work/nullmodem.out" 2>"$work/nullmodem.err" &
relay=$!
for _ in $(seq 100); do [ -e "$work/lineB" ] && break; sleep 0.05; done

# The status window takes the terminal's top rows: start from a clean screen.
# The sender draws it; the receiver keeps off the terminal (no keyboard) and
# writes its plain progress lines to a file.
[ -t 1 ] && clear
(cd "$work/incoming" && exec "$pcord" -X -B19200 -P"$work/lineB" R </dev/null >"$work/receiver.out" 2>&1) &
receiver=$!
sleep 0.3

set +e
(cd "$work/send" && "$pcord" -X -B19200 -P"$work/lineA" S numbers.txt random.bin empty.dat 'block-*')
sender_code=$?
wait "$receiver"
receiver_code=$?
set -e
step_done transfer

echo
echo "pcord demo in $work: 19200 bit/s over a virtual null-modem"
echo "sender exit code $sender_code, receiver exit code $receiver_code"
status=0
for f in numbers.txt random.bin empty.dat block-and-a-bit; do
    if cmp -s "$work/send/$f" "$work/incoming/$f"; then
        echo "  identical: $f ($(stat -c %s "$work/incoming/$f") bytes, dated $(date -r "$work/incoming/$f" '+%F %T'))"
    else
        echo "  DIFFERS:   $f"
        status=1
    fi
done
echo
echo "sender's pcord.log:"
sed 's/^/  /' "$work/send/pcord.log" 2>/dev/null || echo "  (none)"
echo "receiver's pcord.log:"
sed 's/^/  /' "$work/incoming/pcord.log" 2>/dev/null || echo "  (none)"
echo "receiver's progress lines (its standard error):"
sed 's/^/  /' "$work/receiver.out"
echo
echo "time taken:"
printf '  %s\n' "${timings[@]}"
[ "$sender_code" -eq 0 ] && [ "$receiver_code" -eq 0 ] || status=1
exit $status
