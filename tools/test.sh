#!/usr/bin/env bash
# Builds pcord and runs every test: the normal build (warnings as errors,
# with the UART bed's cases in a QEMU guest), clang-tidy, a release build
# (warnings as errors), then the same tests under the address and
# undefined-behaviour sanitizers.
#
#   bash tools/test.sh        a line per test binary, failures in full
#   bash tools/test.sh -v     every build line and every test's output
#   JOBS=4 bash tools/test.sh at most 4 compilers and tests at once
#                             (default: the core count)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
verbose=0
case "${1:-}" in
-v | --verbose) verbose=1 ;;
"") ;;
*) echo "usage: tools/test.sh [-v]   (JOBS=n sets the parallelism)" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# build NAME DIR [CMAKE ARGS...]: quiet unless it fails or -v.
build() {
    local name=$1 dir=$2
    shift 2
    local started=$SECONDS
    if [ "$verbose" -eq 1 ]; then
        bash "$root/tools/build.sh" "$dir" "$@"
    elif ! { mkdir -p "$dir" && bash "$root/tools/build.sh" "$dir" "$@" >"$dir/build.log" 2>&1; }; then
        cat "$dir/build.log"
        echo "$name build: FAILED (log above, also in $dir/build.log)"
        return 1
    fi
    echo "$name build: done in $((SECONDS - started)) s"
}

# run_tests NAME DIR [ENV...]
run_tests() {
    local name=$1 dir=$2
    shift 2
    echo "$name tests (JOBS=$jobs):"
    if [ "$verbose" -eq 1 ]; then
        env "$@" ctest --test-dir "$dir" --output-on-failure -V -j "$jobs"
    else
        env "$@" python3 "$root/tools/test_summary.py" "$dir" "$jobs"
    fi
}

status=0
# The UART and boards beds' guests need QEMU, busybox and the cross
# compilers, the package's test dpkg-dev and lintian; without them those
# tests are skipped with the reason.
for profile in uart boards package; do
    bash "$root/tools/setup.sh" "$profile" || echo "the $profile tests may be skipped"
done
# Warnings are errors in the tests' builds; the static checks run once.
build normal "$root/build" -DPCORD_WERROR=ON
run_tests normal "$root/build" || status=1
echo "static checks:"
bash "$root/tools/tidy.sh" "$root/build" || status=1
bash "$root/tools/check_format.sh" || status=1
# -O3 inlines deeper and warns about other things (GCC's -Wrestrict on
# string joins): the release build is held to no warnings as well.
build release "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPCORD_WERROR=ON || status=1
build sanitizer "$root/build-asan" -DPCORD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPCORD_WERROR=ON
run_tests sanitizer "$root/build-asan" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 || status=1
[ "$status" -eq 0 ] && echo "all tests passed" || echo "some tests FAILED"
exit $status
