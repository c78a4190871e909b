#!/usr/bin/env bash
# The Debian packages of tools/package.sh, as a user gets them:
#   - all three built; lintian on each without an error or a warning
#   - the amd64 one unpacked into a throwaway root with dpkg --root:
#     pcord --version prints the package's version, man finds and formats
#     both pages, bash and zsh load the completions; dpkg --purge leaves
#     nothing behind
#   - under CI as root (or PCORD_PACKAGE_SYSTEM=1), also a real
#     apt-get install ./pcord_*.deb and apt-get purge on this machine, where
#     no pcord package is installed already
#   - the arm64 one's programs under qemu-aarch64 (user mode): --version,
#     and a file through its own nullmodem from one pcord to the other
# Usage: package_test.sh SOURCE_DIR; exit 77 (skipped) without dpkg-deb.
set -uo pipefail
root=$1
for tool in dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || { echo "no $tool (bash tools/setup.sh package)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

# The ARM packages where their cross compiler and C library are there.
arches=(amd64)
for pair in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
    if command -v "${pair#*:}-g++" >/dev/null && dpkg -s "libc6:${pair%%:*}" >/dev/null 2>&1; then
        arches+=("${pair%%:*}")
    else
        echo "no ${pair#*:}-g++ or libc6:${pair%%:*} (bash tools/setup.sh package): no ${pair%%:*} package"
    fi
done
debs=$(bash "$root/tools/package.sh" "${arches[@]}" 2>"$work/package.log") || { cat "$work/package.log"; exit 1; }
version=$(sed -n 's/^project(pcord VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
for deb in $debs; do
    tags=$(lintian --info "$deb" 2>/dev/null | grep -E '^[EW]: ')
    [ -z "$tags" ] || fail "lintian on $(basename "$deb"): $tags"
done
amd64=$root/dist/pcord_${version}_amd64.deb
arm64=$root/dist/pcord_${version}_arm64.deb

# A throwaway root with a dpkg database of its own; its libc6 is the
# machine's, so the dependency is not looked for there.
top=$work/root
mkdir -p "$top/var/lib/dpkg/updates" "$top/var/lib/dpkg/info"
touch "$top/var/lib/dpkg/status"
dpkg --root="$top" --force-depends --force-not-root -i "$amd64" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$("$top/usr/bin/pcord" --version)" = "pcord $version" ] || fail "pcord --version: $("$top/usr/bin/pcord" --version)"
[ "$(dpkg-deb -f "$amd64" Version)" = "$version" ] || fail "the package's version is not $version"
"$top/usr/bin/nullmodem" --help >/dev/null || fail "nullmodem does not run"
export MANPATH=$top/usr/share/man
for page in pcord nullmodem; do
    man -w "$page" | grep -q "^$top/" || fail "man does not find $page in the package"
    MANWIDTH=80 man "$page" 2>/dev/null | grep -q "$version" || fail "man $page does not show the version"
done
unset MANPATH
bash -c "source '$top/usr/share/bash-completion/completions/pcord' && complete -p pcord" | grep -q . ||
    fail "bash completion does not load"
if command -v zsh >/dev/null; then
    got=$(zsh -fc "fpath=('$top/usr/share/zsh/vendor-completions' \$fpath); autoload -Uz compinit; compinit -u -d '$work/zcomp'; print -r -- \$_comps[pcord]")
    [ "$got" = _pcord ] || fail "zsh completion: '$got'"
fi
dpkg --root="$top" --force-not-root --purge pcord >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
left=$(cd "$top" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
[ -z "$left" ] || fail "left after purge: $left"
left=$(cd "$top" && find usr -depth -type d 2>/dev/null)
[ -z "$left" ] || fail "directories left after purge: $left"

# The real thing, where it harms nothing: as root, with no pcord installed.
if [ "$(id -u)" -eq 0 ] && { [ "${CI:-}" = true ] || [ "${PCORD_PACKAGE_SYSTEM:-0}" = 1 ]; } &&
    ! dpkg -s pcord >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    if apt-get -o DPkg::Lock::Timeout=300 install -y -q "$amd64" >"$work/apt.log" 2>&1; then
        [ "$(pcord --version)" = "pcord $version" ] || fail "installed pcord --version: $(pcord --version)"
        man -w pcord >/dev/null 2>&1 || fail "man does not find the installed pcord"
        files=$(dpkg -L pcord | while read -r f; do [ -f "$f" ] && echo "$f"; done)
        apt-get -o DPkg::Lock::Timeout=300 purge -y -q pcord >>"$work/apt.log" 2>&1 || fail "apt-get purge"
        for f in $files; do [ ! -e "$f" ] || fail "left after apt-get purge: $f"; done
        ! dpkg -s pcord >/dev/null 2>&1 || fail "dpkg still knows pcord"
    else
        cat "$work/apt.log"
        fail "apt-get install ./$(basename "$amd64")"
    fi
fi

# The arm64 package's programs in QEMU's user mode, with the C library of
# the cross compiler. At a rate termios names (QEMU does not pass on the
# termios2 call a rate between those takes), which pcord keeps to on a pty:
# 30 KB in some 3 s.
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
if [ -n "$qemu" ] && [ -d /usr/aarch64-linux-gnu ] && [ -f "$arm64" ]; then
    dpkg-deb -x "$arm64" "$work/arm64"
    run() { "$qemu" -L /usr/aarch64-linux-gnu "$@"; }
    [ "$(run "$work/arm64/usr/bin/pcord" --version)" = "pcord $version" ] || fail "arm64 pcord --version"
    mkdir -p "$work/send" "$work/got"
    head -c 30000 /dev/urandom >"$work/send/data.bin"
    run "$work/arm64/usr/bin/nullmodem" --rate 0 --link-a "$work/lineA" --link-b "$work/lineB" --max-seconds 60 \
        >/dev/null 2>"$work/nullmodem.err" &
    relay=$!
    for _ in $(seq 100); do [ -e "$work/lineB" ] && break; sleep 0.05; done
    (cd "$work/got" && exec "$qemu" -L /usr/aarch64-linux-gnu "$work/arm64/usr/bin/pcord" --quiet -L115200 -B19200 \
        -P"$work/lineB" R </dev/null >"$work/recv.out" 2>&1) &
    receiver=$!
    (cd "$work/send" && run "$work/arm64/usr/bin/pcord" --quiet -L115200 -B19200 -P"$work/lineA" S data.bin \
        </dev/null >"$work/send.out" 2>&1)
    sender_code=$?
    wait "$receiver"
    receiver_code=$?
    kill "$relay" 2>/dev/null
    wait "$relay" 2>/dev/null
    [ "$sender_code" -eq 0 ] && [ "$receiver_code" -eq 0 ] ||
        { cat "$work/send.out" "$work/recv.out"; fail "arm64 transfer: exit codes $sender_code and $receiver_code"; }
    cmp -s "$work/send/data.bin" "$work/got/data.bin" || fail "arm64 transfer: the copy differs"
else
    echo "no qemu-aarch64, /usr/aarch64-linux-gnu or arm64 package: the arm64 programs were not run"
fi
[ "$status" -eq 0 ] && echo "packages: $debs"
exit $status
