#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format makes of it
# (clang-format -i fixes it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The findings are collected first: under pipefail clang-format's own
# failure would make a grep in the same pipeline count as no finding.
findings=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>&1 | grep 'error:' || true)
if [ -n "$findings" ]; then
    printf '%s\n' "$findings" | head -20
    exit 1
fi
echo "format: clean"
