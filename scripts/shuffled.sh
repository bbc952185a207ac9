#!/usr/bin/env bash
# Runs every test program of a build once whole, its tests in a shuffled
# order, as CTest's one-test-per-process runs never do: a test that leaves
# module state behind, or needs state an earlier test happened to set up,
# fails here.  Each program's line names the seed of its order; repeat one
# with
#   ./prog --gtest_shuffle --gtest_random_seed=SEED
# Usage: bash scripts/shuffled.sh [build dir] (default build/test), after
# the build; programs run ROQ_SHUFFLE_JOBS (default nproc) at a time, and
# beside them the programs that start daemons ROQ_SHUFFLE_DAEMON_JOBS
# (default twice nproc, at least 6) at a time: those mostly wait on their
# daemons.  Each runs with the seed ROQ_SHUFFLE_SEED (1-99999) or else one
# drawn for it; those whose names match the extended regular expression
# ROQ_SHUFFLE_EXCLUDE are left out; each one's output stays in
# <build dir>/shuffled/<program>.log, and its line says how long it took.
# A program still running after ROQ_SHUFFLE_TIMEOUT seconds (default 1200),
# times the time factor, is ended; its line then names the test it was in.
# Each line says how many of the program's tests skipped.  A skip is no
# pass: a program fails when a test skipped that scripts/skips.allowed does
# not name for it (with the reason, a fact of the machine that root cannot
# change), and when every one of its tests skipped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "shuffled: the tests need root (they make network namespaces and bind reserved ports)" >&2
    exit 1
fi
build=$(cd "${1:-$top/build/test}" && pwd)
# Every test's deadlines scale with the machine's load (ROQ_TEST_TIME_FACTOR).
. "$top/scripts/timefactor.sh"
echo "shuffled: time factor $ROQ_TEST_TIME_FACTOR"
export ROQ_TEST_BINARY_DIR="$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
out="$build/shuffled"
rm -rf "$out"
mkdir -p "$out"

mapfile -t programs < <(find "$build" -path "$build/bench" -prune -o -type f -name '*_test' \
                            -perm -u+x -print | sort)
if [ -n "${ROQ_SHUFFLE_EXCLUDE:-}" ]; then
    kept=()
    for prog in "${programs[@]}"; do
        [[ "$(basename "$prog")" =~ $ROQ_SHUFFLE_EXCLUDE ]] || kept+=("$prog")
    done
    programs=("${kept[@]}")
fi
((${#programs[@]})) || { echo "shuffled: no test programs under $build" >&2; exit 1; }
# The programs that start daemons take longest, mostly waiting: they run in
# a pool of their own beside the others.
mapfile -t daemonPrograms < <(printf '%s\n' "${programs[@]}" | grep -E '(daemon|main)_test$' || true)
mapfile -t otherPrograms < <(printf '%s\n' "${programs[@]}" | grep -vE '(daemon|main)_test$' || true)

seed=${ROQ_SHUFFLE_SEED:-}
if [ -n "$seed" ] && ! [[ "$seed" =~ ^[1-9][0-9]{0,4}$ ]]; then
    echo "shuffled: ROQ_SHUFFLE_SEED must be a number from 1 to 99999" >&2
    exit 2
fi
jobs=${ROQ_SHUFFLE_JOBS:-$(nproc)}
daemonJobs=${ROQ_SHUFFLE_DAEMON_JOBS:-$(($(nproc) * 2 > 6 ? $(nproc) * 2 : 6))}
for n in "$jobs" "$daemonJobs"; do
    if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
        echo "shuffled: ROQ_SHUFFLE_JOBS and ROQ_SHUFFLE_DAEMON_JOBS must be whole numbers" >&2
        exit 2
    fi
done
limit=${ROQ_SHUFFLE_TIMEOUT:-1200}
if ! [[ "$limit" =~ ^[1-9][0-9]*$ ]]; then
    echo "shuffled: ROQ_SHUFFLE_TIMEOUT must be a whole number of seconds" >&2
    exit 2
fi
ROQ_SHUFFLE_LIMIT=$(roq_scaled_seconds "$limit")
export ROQ_SHUFFLE_LIMIT
export ROQ_SKIPS_ALLOWED="$top/scripts/skips.allowed"
[ -r "$ROQ_SKIPS_ALLOWED" ] || { echo "shuffled: no $ROQ_SKIPS_ALLOWED" >&2; exit 2; }

# From a program's log: the number of its tests that skipped, then
# "(all N)" when every test that ran skipped, then one a line the tests
# that skipped and that scripts/skips.allowed does not name for it.
skips_not_allowed() {
    local name=$1 log=$2 t pat ok
    local -a skipped patterns
    mapfile -t skipped < <(awk '/^\[  SKIPPED \] [^ ]+ \(/ {print $4}' "$log")
    mapfile -t patterns < <(awk -v p="$name" '!/^[[:space:]]*#/ && NF >= 2 && $1 == p {print $2}' \
                                "$ROQ_SKIPS_ALLOWED")
    local ran started
    # The last such line is the program's own (a test may run a child of it).
    ran=$(awk '/^\[==========\] [0-9]+ tests? from .* ran\./ {n = $2} END {print n}' "$log")
    started=$(grep -c '^\[ RUN      \]' "$log" || true)
    if ((${ran:-0} > 0 && started == 0)); then
        # Skipped as a whole, before any test began (a global environment's
        # skip): gtest counts every test as passed and names none.
        echo "$ran"
        echo "(all $ran)"
        return
    fi
    echo "${#skipped[@]}"
    if ((${#skipped[@]})) && [ "${ran:-0}" = "${#skipped[@]}" ]; then
        echo "(all ${#skipped[@]})"
    fi
    for t in "${skipped[@]}"; do
        ok=0
        for pat in "${patterns[@]}"; do
            # shellcheck disable=SC2053
            [[ "$t" == $pat ]] && { ok=1; break; }
        done
        ((ok)) || echo "$t"
    done
}
export -f skips_not_allowed

run_one() {
    local prog=$1 out=$2 seed=$3
    local log
    log="$out/$(basename "$prog").log"
    [ -n "$seed" ] || seed=$((RANDOM % 99999 + 1))
    local rc=0 start=$SECONDS
    # Not brief: the "[ RUN ]" lines tell which test a program that hangs
    # was in.
    (cd "$(dirname "$prog")" &&
        timeout -k 10 "$ROQ_SHUFFLE_LIMIT" "$prog" --gtest_shuffle --gtest_random_seed="$seed") \
        >"$log" 2>&1 || rc=$?
    local took=$((SECONDS - start))
    local -a skipInfo
    mapfile -t skipInfo < <(skips_not_allowed "$(basename "$prog")" "$log")
    local skips="${skipInfo[0]} skipped"
    if ((rc == 0 && ${#skipInfo[@]} > 1)); then
        local bad
        if [[ "${skipInfo[1]}" == "(all "* ]]; then
            bad="every test skipped"
        else
            bad="not in scripts/skips.allowed: $(printf '%s, ' "${skipInfo[@]:1}")"
            bad=${bad%, }
        fi
        echo "shuffled: FAIL $(basename "$prog") (seed $seed, $took s, $skips; $bad)" | tee -a "$log"
        touch "$out/failed"
    elif ((rc == 0)); then
        echo "shuffled: ok   $(basename "$prog") (seed $seed, $took s, $skips)"
    elif ((rc == 124 || rc == 137)); then
        local running
        running=$(awk '/^\[ RUN      \]/ {t = $4} /^\[       OK \]|^\[  FAILED  \]|^\[  SKIPPED \]/ {if ($4 == t) t = ""} END {print t}' "$log")
        echo "shuffled: TIMEOUT $(basename "$prog") (seed $seed): ended after ${ROQ_SHUFFLE_LIMIT} s in ${running:-(no test running)}" |
            tee -a "$log"
        touch "$out/failed"
    else
        echo "shuffled: FAIL $(basename "$prog") (seed $seed, $took s, $skips)"
        touch "$out/failed"
    fi
}
export -f run_one

pool() {
    local n=$1
    shift
    (($#)) || return 0
    printf '%s\n' "$@" | xargs -P "$n" -I{} bash -c 'run_one "$1" "$2" "$3"' _ {} "$out" "$seed"
}
pool "$daemonJobs" "${daemonPrograms[@]}" &
daemonPool=$!
pool "$jobs" "${otherPrograms[@]}" || true
wait "$daemonPool" || true

if [ -e "$out/failed" ]; then
    for log in "$out"/*.log; do
        if ! grep -q "^\[  PASSED  \]" "$log" || grep -q "^\[  FAILED  \]" "$log" ||
            grep -q "^shuffled: FAIL" "$log"; then
            echo "===== $(basename "$log" .log)"
            { grep -E "Randomizing|FAILED|SKIPPED|Failure|ERROR|runtime error|Sanitizer|TIMEOUT" "$log" || true; } |
                head -60
            tail -20 "$log"
        fi
    done
    exit 1
fi
echo "shuffled: every test program passed whole and shuffled"
