#!/usr/bin/env bash
# Installs what building and testing pcord needs, when it is missing.
# As root it runs apt-get; otherwise it prints the command to run.
# `setup.sh demo`: only what building pcord and the null-modem needs
# (tools/demo.sh).
# `setup.sh fuzz`: also clang and its fuzzer runtime (tools/fuzz.sh).
# `setup.sh uart`: also QEMU and a static busybox, for the guest of the
# kernel-driver test bed (tests/uart; tools/test.sh asks for them).
# `setup.sh boards`: QEMU's ARM machines, the cross compilers, kmod (depmod
# for the guest kernel's modules) and fdtput (the Pi's device tree), for
# tools/cross.sh and tests/boards; and the arm64 and armhf architectures in
# dpkg, so that apt-get download fetches their kernels and busybox.
# `setup.sh package`: what tools/package.sh and its test need (dpkg-dev, help2man,
# lintian, man-db, bash-completion, qemu-user-static, the cross compilers,
# and libc6 of arm64 and armhf, whose shlibs dpkg-shlibdeps reads).
# Several profiles may be named at once.
set -euo pipefail
# The hosts pcord runs under (picocom, minicom, GNU screen, tmux) are run by
# the tests; mandoc and groff lint the manual page; zsh checks its completion;
# clang-tidy and clang-format run the static checks; lrzsz is the ZMODEM
# the speed bench compares with; ser2net is the serial device server the
# telnet and raw TCP lines are tried against.
build_packages=(cmake ninja-build g++)
packages=("${build_packages[@]}" libgtest-dev libgmock-dev tmux python3
          picocom minicom screen mandoc groff-base zsh clang-tidy clang-format lrzsz ser2net)
foreign=()
for profile in "$@"; do
    case "$profile" in
    demo) packages=("${build_packages[@]}") ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    uart) packages+=(qemu-system-x86 busybox-static) ;;
    boards)
        packages+=(qemu-system-arm g++-aarch64-linux-gnu g++-arm-linux-gnueabihf kmod device-tree-compiler)
        foreign+=(arm64 armhf)
        ;;
    package)
        packages+=(dpkg-dev lintian help2man man-db bash-completion qemu-user-static g++-aarch64-linux-gnu
                   g++-arm-linux-gnueabihf libc6:arm64 libc6:armhf)
        foreign+=(arm64 armhf)
        ;;
    *) echo "setup.sh: unknown profile $profile (demo, fuzz, uart, boards, package)" >&2; exit 2 ;;
    esac
done
added=0
for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    if [ "$(id -u)" -ne 0 ]; then
        echo "run: sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
        exit 1
    fi
    dpkg --add-architecture "$arch"
    added=1
done
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$added" -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    [ ${#missing[@]} -eq 0 ] && exit 0
    apt-get install -y -q "${missing[@]}"
else
    echo "pcord needs: ${missing[*]}" >&2
    echo "run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
