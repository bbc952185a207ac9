# Sourced by the scripts that run tests: exports ROQ_TEST_TIME_FACTOR,
# by which every deadline of the tests and their support is multiplied
# (tests/support/testutil.h, timeFactor), unless it is set already.  A
# deadline is a budget for an event, so the factor only lengthens the wait
# of a test whose event never comes: it follows the load per processor
# this shell may use (one plus that, at most 10), and extra, a count of
# busy processes the caller is about to start, counts as load already.
roq_time_factor() {
    local extra=${1:-0} load cpus
    read -r load _ </proc/loadavg || load=0
    cpus=$(nproc)
    awk -v l="$load" -v e="$extra" -v c="$cpus" \
        'BEGIN { f = 1 + (l + e) / (c > 0 ? c : 1); if (f > 10) f = 10; printf "%.1f\n", f }'
}
if [ -z "${ROQ_TEST_TIME_FACTOR:-}" ]; then
    ROQ_TEST_TIME_FACTOR=$(roq_time_factor "${roq_busy_extra:-0}")
    export ROQ_TEST_TIME_FACTOR
fi
# Seconds scaled by the factor, rounded up: the limit of a whole program
# is a budget as well, which a busy machine must not turn into a failure.
roq_scaled_seconds() {
    awk -v s="$1" -v f="$ROQ_TEST_TIME_FACTOR" 'BEGIN { t = s * f; printf "%d\n", (t == int(t)) ? t : int(t) + 1 }'
}
