#!/usr/bin/env bash
# Installs what building and testing pcord needs, when it is missing.
# As root it runs apt-get; otherwise it prints the command to run.
# `setup.sh demo`: only what building pcord and the null-modem needs
# (tools/demo.sh).
# `setup.sh fuzz`: also clang and its fuzzer runtime (tools/fuzz.sh).
# `setup.sh uart`: also QEMU and a static busybox, for the guest of the
# kernel-driver test bed (tests/uart; tools/test.sh asks for them).
set -euo pipefail
# The hosts pcord runs under (picocom, minicom, GNU screen, tmux) are run by
# the tests; mandoc and groff lint the manual page; zsh checks its completion;
# clang-tidy and clang-format run the static checks; lrzsz is the ZMODEM
# the speed bench compares with; ser2net is the serial device server the
# telnet and raw TCP lines are tried against.
build_packages=(cmake ninja-build g++)
packages=("${build_packages[@]}" libgtest-dev libgmock-dev tmux python3
          picocom minicom screen mandoc groff-base zsh clang-tidy clang-format lrzsz ser2net)
if [ "${1:-}" = demo ]; then
    packages=("${build_packages[@]}")
fi
if [ "${1:-}" = fuzz ]; then
    packages+=(clang libclang-rt-14-dev)
fi
if [ "${1:-}" = uart ]; then
    packages+=(qemu-system-x86 busybox-static)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
else
    echo "pcord needs: ${missing[*]}" >&2
    echo "run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
