#!/usr/bin/env bash
# cmake --install into a fresh prefix: the executables stripped and
# running, the manual page where man finds it, both completions.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
status=0
for file in bin/pcord share/man/man1/pcord.1 share/bash-completion/completions/pcord share/zsh/site-functions/_pcord; do
    [ -f "$prefix/$file" ] || { echo "missing: $file"; status=1; }
done
[ -x "$prefix/bin/pcord" ] && "$prefix/bin/pcord" --version | grep -q '^pcord ' || { echo "bin/pcord does not run"; status=1; }
for program in "$prefix"/bin/*; do
    if readelf -S "$program" | grep -qE '\.symtab|\.debug_info'; then
        echo "not stripped: $program"
        status=1
    fi
done
if command -v man >/dev/null && command -v groff >/dev/null; then
    MANPATH="$prefix/share/man" man -w pcord >/dev/null 2>&1 || { echo "man does not find pcord under the prefix"; status=1; }
fi
exit $status
