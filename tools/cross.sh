#!/usr/bin/env bash
# Cross-builds static pcord and nullmodem for a board with Debian's cross
# compilers (tools/setup.sh boards installs them):
#
#   bash tools/cross.sh arm64            build-arm64/pcord, build-arm64/nullmodem
#   bash tools/cross.sh armhf [DIR]      the same for 32-bit ARM, into DIR
#   bash tools/cross.sh arm64 DIR -DPCORD_STATIC=OFF
#                                        further CMake options (here: linked
#                                        against the board's shared glibc)
#
# The tests are not built (they need GoogleTest for the target); the native
# build is untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case "$arch" in
arm64 | armhf) ;;
*) echo "usage: tools/cross.sh arm64|armhf [BUILD_DIR] [CMAKE OPTIONS...]" >&2; exit 2 ;;
esac
dir=${2:-$root/build-$arch}
shift $(($# < 2 ? $# : 2))
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPCORD_STATIC=ON "$@" >/dev/null
cmake --build "$dir" --target pcord nullmodem
