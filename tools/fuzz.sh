#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build-fuzz/) and runs each one.
#
#   bash tools/fuzz.sh [--time S | --runs N] [--jobs J] [--max-len B] [--seeds] [--coverage] [TARGET...]
#
# TARGET: receiver, sender_replies, telnet_decoder, telnet_line (default all). Each runs for S seconds
# (default 30) or N executions in all, in J processes at once (default 1),
# on inputs of at most B bytes (default 20000: a 16 KB frame and more).
# The seeds in fuzz/corpus/<target> are only read; what the fuzzer finds
# goes to build-fuzz/corpus/<target>, a crash, leak or hang to
# build-fuzz/crashes/<target>/ (minimise one with -minimize_crash=1 and keep
# it under fuzz/crashes/). --seeds first writes afresh the seeds that
# fuzz_make_seeds makes, keeping the hand-written ones and those kept from
# earlier runs.
# Prints the executions of each target; exits 1 on any finding. --coverage
# runs nothing new: it lists, for every function of src/protocol, the edges
# that the seeds and the corpus found so far reach.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=30
runs=
jobs=1
max_len=20000
seeds=0
coverage_only=0
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --time) seconds=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --max-len) max_len=$2; shift 2 ;;
        --seeds) seeds=1; shift ;;
        --coverage) coverage_only=1; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        receiver|sender_replies|telnet_decoder|telnet_line) targets+=("$1"); shift ;;
        *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(receiver sender_replies telnet_decoder telnet_line)

bash "$root/tools/setup.sh" fuzz
cmake -S "$root" -B "$build" -G Ninja -DPCORD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target fuzz_receiver fuzz_sender_replies fuzz_telnet_decoder fuzz_telnet_line fuzz_make_seeds
if [ "$seeds" -eq 1 ]; then
    # Each seed fuzz_make_seeds makes is written over its namesake; the
    # hand-written seeds and the inputs kept from earlier runs stay.
    made=$(mktemp -d)
    "$build/fuzz/fuzz_make_seeds" "$made"
    cp -r "$made"/. "$root/fuzz/corpus/"
    rm -rf "$made"
fi

if [ "$coverage_only" -eq 1 ]; then
    for target in "${targets[@]}"; do
        mkdir -p "$build/corpus/$target"
        echo "$target: edges reached in src/protocol"
        (cd "$build" && "$build/fuzz/fuzz_$target" -runs=0 -print_coverage=1 \
            "$build/corpus/$target" "$root/fuzz/corpus/$target" 2>&1) |
            sed -n 's|^\(UN\)\{0,1\}COVERED_FUNC: hits: [0-9]* edges: \([0-9/]*\) \(.*\) '"$root"'/src/protocol/\(.*\)$|  \2  \3  \4|p'
    done
    exit 0
fi

status=0
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    crashes=$build/crashes/$target
    logs=$build/logs/$target
    mkdir -p "$corpus" "$crashes" "$root/fuzz/corpus/$target"
    rm -rf "$logs"
    mkdir -p "$logs"
    options=(-max_len="$max_len" -timeout=10 -print_final_stats=1 -artifact_prefix="$crashes/")
    if [ -n "$runs" ]; then
        options+=(-runs=$(( (runs + jobs - 1) / jobs )))
    else
        options+=(-max_total_time="$seconds")
    fi
    echo "fuzzing $target: ${runs:-${seconds} s} in $jobs process(es)"
    start=$(date +%s)
    set +e
    if [ "$jobs" -gt 1 ]; then
        # Each job writes fuzz-<n>.log into the current directory.
        (cd "$logs" && "$build/fuzz/fuzz_$target" "${options[@]}" -jobs="$jobs" -workers="$jobs" \
            "$corpus" "$root/fuzz/corpus/$target" >"$logs/main.log" 2>&1)
    else
        (cd "$logs" && "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "$root/fuzz/corpus/$target" \
            >"$logs/fuzz-0.log" 2>&1)
    fi
    code=$?
    set -e
    executed=$(cat "$logs"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
    coverage=$(cat "$logs"/fuzz-*.log | grep -o 'cov: [0-9]*' | awk '{if ($2 > m) m = $2} END {print m + 0}')
    found=$(find "$crashes" -type f | wc -l)
    echo "  $executed executions in $(( $(date +%s) - start )) s, coverage $coverage edges, $found finding(s); logs in $logs"
    if [ "$code" -ne 0 ] || [ "$found" -ne 0 ]; then
        status=1
        grep -h -A3 -E 'ERROR|invariant violated' "$logs"/*.log | head -40 >&2 || true
        find "$crashes" -type f >&2
    fi
done
exit $status
