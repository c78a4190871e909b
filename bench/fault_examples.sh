#!/usr/bin/env bash
# Which faults pcord gets a file through: one 30000-byte random file over
# the virtual null-modem at 19200 bit/s, for every fault profile and mode
# below, at seeds 1, 2 and 3 (the three seeds run at once). Prints one line
# a run: exit codes, whether the file arrived byte-identical, and the time
# from the start of both ends to the sender's exit (the 2 s pause before the
# batch end included). The file's bytes are the same every run.
#
#   bash bench/fault_examples.sh            # every row (about 8 minutes)
#   bash bench/fault_examples.sh crc        # the CRC-mode rows only
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
if [ ! -x "$build/pcord" ] || [ ! -x "$build/nullmodem" ]; then
    echo "build first: bash tools/build.sh" >&2
    exit 2
fi
work=$(mktemp -d /tmp/pcord-noisy-XXXXXX)
trap 'rm -rf "$work"' EXIT

# run NAME SEED "FAULTS" "PCORD ARGS"
run() {
    local name=$1 seed=$2 faults=$3 args=$4 d=$work/$1-$2
    mkdir -p "$d/s" "$d/r"
    # The same random-looking bytes every time, so that a seed replays its run.
    python3 -c 'import random, sys; random.seed(30000); sys.stdout.buffer.write(random.randbytes(30000))' \
        >"$d/s/data.bin"
    # shellcheck disable=SC2086
    "$build/nullmodem" --rate 19200 --seed "$seed" $faults --link-a "$d/A" --link-b "$d/B" --max-seconds 300 \
        >/dev/null 2>&1 &
    local cable=$!
    for _ in $(seq 100); do [ -e "$d/A" ] && [ -e "$d/B" ] && break; sleep 0.05; done
    local start
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    (
        cd "$d/r" || exit
        "$build/pcord" --quiet $args -P"$d/B" R >/dev/null 2>&1
        echo $? >"$d/r.rc"
    ) &
    local receiver=$!
    # shellcheck disable=SC2086
    (
        cd "$d/s" || exit
        "$build/pcord" --quiet $args -P"$d/A" S data.bin >/dev/null 2>&1
        echo $? >"$d/s.rc"
    ) || true
    local end
    end=$(date +%s.%N)
    wait "$receiver" || true
    kill "$cable" 2>/dev/null || true
    wait "$cable" 2>/dev/null || true
    local same=no
    if cmp -s "$d/s/data.bin" "$d/r/data.bin"; then same=yes; fi
    printf '%-38s %-16s seed %s  exit %s/%s  identical %-3s  %5.1f s\n' "${faults:-(none)}" "$args" "$seed" \
        "$(cat "$d/s.rc" 2>/dev/null || echo '?')" "$(cat "$d/r.rc" 2>/dev/null || echo '?')" "$same" \
        "$(echo "$end - $start" | bc)"
}

rows=(
    "crc|none||-L19200 -B2400"
    "crc|ber5|--ber 0.00001|-L19200 -B2400"
    "crc|ber4|--ber 0.0001|-L19200 -B2400"
    "crc|ber4ab|--ber ab:0.0001|-L19200 -B2400"
    "crc|drop4|--drop 0.0001|-L19200 -B2400"
    "crc|noise|--noise-interval 5 --noise-length 8|-L19200 -B2400"
    "crc|drop3|--drop 0.001|-L19200 -B2400"
    "arq|ber4|--ber 0.0001|-X -B19200"
    "arq|drop3|--drop 0.001|-X -B19200"
)
for row in "${rows[@]}"; do
    IFS='|' read -r mode name faults args <<<"$row"
    [ -n "${1:-}" ] && [ "$1" != "$mode" ] && continue
    for seed in 1 2 3; do run "$mode-$name" "$seed" "$faults" "$args" >"$work/$mode-$name-$seed.out" & done
    wait
    cat "$work/$mode-$name"-[123].out
done
