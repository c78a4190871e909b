#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over src/ with the compile
# commands of a build directory (default build/); fails on any warning.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=${JOBS:-$(nproc)}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (build first)" >&2; exit 2; }
out=$(cd "$root" && git ls-files 'src/*.cpp' | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null | grep -E 'warning:|error:' || true)
if [ -n "$out" ]; then
    printf '%s\n' "$out" | sort -u
    exit 1
fi
echo "tidy: clean"
