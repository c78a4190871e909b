#!/usr/bin/env bash
# The manual page: lint-clean under mandoc and groff (whichever are
# installed), and naming every option and port form that --help names.
# Usage: manual_test.sh MANUAL PCORD. Exit 77 (skipped) without a linter.
set -uo pipefail
manual=$1
pcord=$2
linted=0 status=0
if command -v mandoc >/dev/null; then
    linted=1
    out=$(mandoc -T lint -W style "$manual" 2>&1) || true
    [ -z "$out" ] || { echo "mandoc -T lint:"; echo "$out"; status=1; }
fi
if command -v groff >/dev/null; then
    linted=1
    out=$(groff -ww -man -Tutf8 -z "$manual" 2>&1) || true
    [ -z "$out" ] || { echo "groff -ww:"; echo "$out"; status=1; }
fi
# What --help names, against the page as it reads (wide, unhyphenated).
if command -v groff >/dev/null; then
    plain=$(groff -man -Tascii -P-cbou -rLL=300n -rHY=0 "$manual" 2>/dev/null)
elif command -v mandoc >/dev/null; then
    plain=$(mandoc -T ascii -O width=300 "$manual" | sed 's/.\x08//g')
else
    plain=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$manual")
fi
help=$("$pcord" --help) || { echo "pcord --help failed"; exit 1; }
for word in $(grep -oE -- '--[a-z][a-z-]*|-P[^ ,]+|-L[a-z0-9]+|-B[a-z0-9]+' <<<"$help" | sort -u); do
    grep -qiF -- "$word" <<<"$plain" || { echo "--help names $word, the manual does not"; status=1; }
done
# And the other way: every option the manual lists is one pcord takes.
options=$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$plain")
[ -n "$options" ] || { echo "the manual has no OPTIONS section"; status=1; }
for option in $(grep -oE '^ +--[a-z][a-z-]*' <<<"$options" | tr -d ' '); do
    grep -qF -- "$option" <<<"$help" || { echo "the manual lists $option, --help does not"; status=1; }
done
for speed in 300 1200 2400 4800 9600 19200; do
    grep -qF "$speed" <<<"$plain" || { echo "the manual misses the speed $speed"; status=1; }
done
if [ "$linted" -eq 0 ]; then
    echo "neither mandoc nor groff is installed (tools/setup.sh installs groff): lint skipped"
    [ "$status" -eq 0 ] && exit 77
fi
exit $status
