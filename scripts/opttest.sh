#!/usr/bin/env bash
# Builds the optimised configuration that scripts/run.sh builds
# (scripts/optflags.sh, no sanitizers), with the tests, in build/opt, and runs in
# it every test that starts no daemon: the optimiser may turn undefined
# behaviour the sanitizer build does not show (a read through a pointer of
# an unrelated type, say) into a wrong result or a hang.  Only the test
# programs of those tests are built, and their own files unoptimised: the
# libraries under test are the optimised ones, and compiling the test
# drivers at -O3 -g cost four times as much.  The multi-daemon tests (CTest
# label "multidaemon") stay in the sanitizer run of scripts/test.sh; the
# checks and host facts of the optimised daemon itself (StartCheck: -C, -t,
# -T, a start that cannot go on) run here too.  Each program has
# ROQ_SHUFFLE_TIMEOUT seconds (default 300 here) times the time factor; one
# that hangs is named
# with the test it was in.
# With arguments, they go to CTest, which runs each chosen case in a process
# of its own (e.g. -R Lists).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/opt"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
. "$top/scripts/optflags.sh"
# The libraries without their debug information, which does not change the
# code the compiler makes (GCC's -fcompare-debug holds it to that) and was a
# fifth of their cost.
cmake -S "$top" -B "$build" "${roq_opt_cmake_args[@]}" -DROQ_TESTS=ON -DROQ_BENCH=ON -DROQ_WERROR=$werror \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${roq_opt_flags/ -g/}" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=${roq_opt_flags/ -g/}" \
      "-DROQ_TEST_COMPILE_OPTIONS=-O0 -g0" >/dev/null
mapfile -t targets < <(cmake --build "$build" --target help |
                           sed -n 's/^\.\.\. \(roq_[a-z_]*_test\)$/\1/p' |
                           grep -vE '_daemon_test$|^roq_main_test$' | sort)
((${#targets[@]})) || { echo "opttest: no test programs found" >&2; exit 1; }
# The benchmark programs are built too, though none runs here: scripts/bench.sh
# builds them from the same sources, and nothing else would notice when a
# change to the libraries or the test support breaks one.
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" roq_benchmarks roq \
      roq_core_startcheck_daemon_test
if (($#)); then
    cd "$build"
    # The programs not built (the daemon tests) leave placeholders behind.
    exec ctest -j"$(nproc)" --timeout 300 --output-on-failure -LE multidaemon -E '_NOT_BUILT$' "$@"
fi
# Run beside the sanitizer stage (.ci/run), the build fills that stage's
# waits at a low priority, but the tests wait for it to end: at that
# priority on a busy machine they would get almost no processor, and the
# time-outs of the code under test (a call's 3 s, a relay's) would expire
# in the tests' own in-process peers.  ROQ_OPT_TESTS_AFTER names the file
# that stage leaves when it has ended and this one has its priority back.
if [ -n "${ROQ_OPT_TESTS_AFTER:-}" ]; then
    while [ ! -e "$ROQ_OPT_TESTS_AFTER" ]; do
        sleep 1
    done
fi
# Every program built, once whole and shuffled, as scripts/test.sh runs them.
export ROQ_SHUFFLE_TIMEOUT=${ROQ_SHUFFLE_TIMEOUT:-300}
. "$top/scripts/timefactor.sh"
rc=0
ROQ_SHUFFLE_EXCLUDE='(_daemon_test|^roq_main_test)$' bash "$top/scripts/shuffled.sh" "$build" || rc=$?
# The optimised daemon's own checks: the binary users run, each test a run
# of it that ends by itself.
prog="$build/base/roq/core/roq_core_startcheck_daemon_test"
log="$build/shuffled/startcheck.log"
if (cd "$(dirname "$prog")" && export ROQ_TEST_BINARY_DIR="$build" &&
    timeout -k 10 "$(roq_scaled_seconds "$ROQ_SHUFFLE_TIMEOUT")" "$prog" --gtest_filter='StartCheck.*' --gtest_shuffle) \
    >"$log" 2>&1; then
    echo "opttest: ok   StartCheck against the optimised daemon"
else
    echo "opttest: FAIL StartCheck against the optimised daemon (log $log)"
    { grep -E "RUN|FAILED|Failure" "$log" || true; } | tail -30
    rc=1
fi
exit $rc
