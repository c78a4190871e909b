#!/usr/bin/env bash
# Configures and builds pcord in build/ (or the directory given), with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
bash "$root/tools/setup.sh"
# The tests on, also in a directory the demo configured without them.
cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
cmake --build "$dir"
