#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format makes of it
# (clang-format -i fixes it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>&1 | grep -m 20 'error:'; then
    exit 1
fi
echo "format: clean"
