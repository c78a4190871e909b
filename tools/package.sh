#!/usr/bin/env bash
# Makes the Debian packages: dist/pcord_VERSION_ARCH.deb for amd64, arm64
# and armhf (or the architectures named), all from this tree.
#
#   bash tools/package.sh                 the three
#   bash tools/package.sh amd64           one
#   LINTIAN=1 bash tools/package.sh       and lintian on each
#
# Each architecture is built in build-pkg-ARCH (Release; the ARM ones with
# tools/cross.sh, linked against the board's shared glibc), installed with
# cmake --install into a staging root under /usr, and packed with dpkg-deb
# --root-owner-group. The version is the project's (CMakeLists.txt); the
# dependencies are dpkg-shlibdeps's reading of the binaries (the ARM ones
# need libc6:arm64 and libc6:armhf installed: tools/setup.sh package).
# doc/package.md says why dpkg-deb and not cpack, and the lintian notes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armhf)
native=$(dpkg --print-architecture)
version=$(sed -n 's/^project(pcord VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$root/dist"
# One date for everything packed: the last commit's, so that the same tree
# packs the same (SOURCE_DATE_EPOCH, as Debian's reproducible builds do).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

for arch in "${arches[@]}"; do
    build=$root/build-pkg-$arch
    # Debian's hardening flags (stack protector, fortified functions, full
    # RELRO with immediate binding), as a package build of Debian's own gets.
    flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -c dpkg-buildflags --get "$1" 2>/dev/null; }
    export CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS=$(flags LDFLAGS)
    options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr
             -DPCORD_ZSH_COMPLETIONS=share/zsh/vendor-completions)
    if [ "$arch" = "$native" ]; then
        cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
        cmake --build "$build" --target pcord nullmodem >/dev/null
    else
        bash "$root/tools/cross.sh" "$arch" "$build" "${options[@]}" -DPCORD_STATIC=OFF >/dev/null
    fi
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    chmod 755 "$stage"
    DESTDIR=$stage cmake --install "$build" >/dev/null
    # What Debian's packaging strips besides the symbols (dh_strip).
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$stage"/usr/bin/*
    doc=$stage/usr/share/doc/pcord
    mkdir -p "$doc" "$stage/DEBIAN"
    install -m 644 "$root/doc/copyright" "$doc/copyright"
    # nullmodem's manual page from its own --help (the text is the same on
    # every architecture, so the native build's is asked when it is there).
    help_from=$build/nullmodem
    [ "$arch" = "$native" ] || help_from=$root/build-pkg-$native/nullmodem
    if [ -x "$help_from" ] && command -v help2man >/dev/null; then
        help2man --no-info --no-discard-stderr --version-string="$version" \
            --name="virtual null-modem cable: two linked, paced pseudo-terminals" \
            "$help_from" >"$stage/usr/share/man/man1/nullmodem.1"
    fi
    date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
    printf 'pcord (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        "$version" "$version" "pcord developers <pcord@example.org>" "$date" >"$doc/changelog"
    gzip -9n "$doc/changelog" "$stage"/usr/share/man/man1/*.1
    find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    chmod -R u=rwX,go=rX "$stage/usr"

    # Depends from the binaries: dpkg-shlibdeps reads a debian/control.
    scratch=$(mktemp -d)
    mkdir "$scratch/debian"
    printf 'Source: pcord\n\nPackage: pcord\nArchitecture: any\n' >"$scratch/debian/control"
    shlibs=$(cd "$scratch" && dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O \
        -e"$stage/usr/bin/pcord" -e"$stage/usr/bin/nullmodem" 2>"$scratch/log") ||
        { cat "$scratch/log" >&2; echo "package.sh: dpkg-shlibdeps failed for $arch" >&2; exit 1; }
    depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
    rm -rf "$scratch"
    size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
    (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
    cat >"$stage/DEBIAN/control" <<CONTROL
Package: pcord
Version: $version
Architecture: $arch
Maintainer: pcord developers <pcord@example.org>
Installed-Size: $size
Depends: $depends
Section: comm
Priority: optional
Description: file transfer over a serial line, with its own streaming protocol
 pcord moves files between two machines over a serial line (an RS-232
 port, a USB adapter, a board's UART, or a TCP or telnet line) with a
 streaming block protocol: one program, in send or receive mode, with a
 status window, a transfer log and an exit code of 0 or 1.
 .
 The package also carries nullmodem, a virtual null-modem cable of two
 linked, paced pseudo-terminals with faults on demand, for trying pcord
 out on one machine.
CONTROL
    out=$root/dist/pcord_${version}_$arch.deb
    dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
    rm -rf "$stage"
    trap - EXIT
    echo "$out"
    if [ "${LINTIAN:-0}" = 1 ]; then
        lintian --profile debian --info "$out" || true
    fi
done
