#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite: every test program once, whole, its tests in a
# shuffled order (scripts/shuffled.sh; each program's line names its seed).
# A test that leaves process-wide state behind, or needs state an earlier
# test happened to set up, fails there, and each program starts once rather
# than once per test.
# With arguments, they go to CTest instead, which runs each test case in a
# process of its own, e.g. `bash scripts/test.sh -R Election` or
# `bash scripts/test.sh -L multidaemon` (the tests that start daemons).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "test.sh: the tests need root (they make network namespaces and bind reserved ports); run it as root, e.g. sudo bash scripts/test.sh" >&2
    exit 1
fi
bash "$top/scripts/setup.sh"
build="$top/build/test"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DROQ_SANITIZE=ON -DROQ_WERROR=$werror >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
. "$top/scripts/timefactor.sh"
if (($#)); then
    cd "$build"
    exec ctest -j"$(nproc)" --timeout 300 --output-on-failure "$@"
fi
exec bash "$top/scripts/shuffled.sh" "$build"
