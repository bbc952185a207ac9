#!/usr/bin/env bash
# Runs test programs again and again while busy loops keep the machine's
# processors taken, and prints, for each test, how often it passed and
# failed and the seeds of the runs it failed in: a test that passes once on
# a quiet machine may still fail CI on a busy one.  Run it before calling a
# test change done.
#
# Usage: bash scripts/stress.sh [-n RUNS] [-b BUSY] [-j JOBS] [-d BUILD] [PROGRAM...]
#   -n RUNS   runs of each program, one after the other (default 5)
#   -b BUSY   busy loops beside them for the whole time (default: nproc)
#   -j JOBS   programs run side by side (default 1)
#   -d BUILD  the build directory (default build/test, scripts/test.sh's)
#   PROGRAM   test programs, by name or path (default: every program that
#             starts daemons, *daemon_test and roq_main_test)
# Each run is whole and shuffled with a seed of its own, as scripts/shuffled.sh
# runs it; repeat one with ./prog --gtest_shuffle --gtest_random_seed=SEED.
# The logs stay in BUILD/stress/.  Exit status 1 when any test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5 busy=$(nproc) jobs=1 build="$top/build/test"
while getopts n:b:j:d: opt; do
    case $opt in
    n) runs=$OPTARG ;;
    b) busy=$OPTARG ;;
    j) jobs=$OPTARG ;;
    d) build=$OPTARG ;;
    *) sed -n '9,16p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
for n in "$runs" "$jobs"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "stress: -n and -j take a whole number from 1" >&2; exit 2; }
done
[[ "$busy" =~ ^[0-9]+$ ]] || { echo "stress: -b takes a whole number" >&2; exit 2; }
[[ "${ROQ_SHUFFLE_TIMEOUT:-1200}" =~ ^[1-9][0-9]*$ ]] ||
    { echo "stress: ROQ_SHUFFLE_TIMEOUT must be a whole number of seconds" >&2; exit 2; }
build=$(cd "$build" && pwd)

programs=()
if (($#)); then
    for p in "$@"; do
        if [ -x "$p" ]; then
            programs+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")")
        else
            found=$(find "$build" -path "$build/bench" -prune -o -type f -name "$p" -perm -u+x -print | head -1)
            [ -n "$found" ] || { echo "stress: no test program $p under $build" >&2; exit 2; }
            programs+=("$found")
        fi
    done
else
    mapfile -t programs < <(find "$build" -path "$build/bench" -prune -o -type f \
                                \( -name '*daemon_test' -o -name 'roq_main_test' \) -perm -u+x -print | sort)
fi
((${#programs[@]})) || { echo "stress: no test programs under $build" >&2; exit 2; }

out="$build/stress"
rm -rf "$out"
mkdir -p "$out"
export ROQ_TEST_BINARY_DIR="$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The busy loops count as load from the start, before the load average
# has seen them.
roq_busy_extra=$busy
. "$top/scripts/timefactor.sh"
ROQ_SHUFFLE_LIMIT=$(roq_scaled_seconds "${ROQ_SHUFFLE_TIMEOUT:-1200}")
export ROQ_SHUFFLE_LIMIT

busyPids=()
stopBusy() {
    ((${#busyPids[@]})) && kill "${busyPids[@]}" 2>/dev/null
    wait 2>/dev/null || true
}
trap stopBusy EXIT
for ((i = 0; i < busy; i++)); do
    (exec -a roq-stress-busy bash -c 'while :; do :; done') &
    busyPids+=($!)
done
echo "stress: ${#programs[@]} program(s), $runs run(s) each, $busy busy loop(s), $jobs at a time," \
     "time factor $ROQ_TEST_TIME_FACTOR, $ROQ_SHUFFLE_LIMIT s a run; logs in $out"

# One program's runs in a row; each run's log is <program>.<run>.log.
runProgram() {
    local prog=$1 out=$2 runs=$3 name r seed rc
    name=$(basename "$prog")
    for ((r = 1; r <= runs; r++)); do
        seed=$((RANDOM % 99999 + 1))
        rc=0
        (cd "$(dirname "$prog")" &&
            timeout -k 10 "$ROQ_SHUFFLE_LIMIT" "$prog" --gtest_shuffle --gtest_random_seed="$seed") \
            >"$out/$name.$r.log" 2>&1 || rc=$?
        echo "$seed $rc" >"$out/$name.$r.rc"
    done
}
export -f runProgram
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'runProgram "$1" "$2" "$3"' _ {} "$out" "$runs"
stopBusy
trap - EXIT

# The table: a row for each test of each program, from the runs' logs.
status=0
printf '%-44s %-64s %6s %6s  %s\n' program test passed failed "failed with seeds"
for prog in "${programs[@]}"; do
    name=$(basename "$prog")
    for ((r = 1; r <= runs; r++)); do
        read -r seed rc <"$out/$name.$r.rc"
        log="$out/$name.$r.log"
        awk -v seed="$seed" -v rc="$rc" '
            /^\[ RUN      \]/ { running = $4 }
            /^\[       OK \]/ { print $4, "ok", seed; running = "" }
            /^\[  FAILED  \] [^ ]+ \(/ { print $4, "fail", seed; running = "" }
            /^\[  SKIPPED \] [^ ]+ \(/ { print $4, "skip", seed; running = "" }
            END {
                if (running != "") print running, "fail", seed " (ended, status " rc ")"
                else if (rc != 0 && !seen) print "(program)", "fail", seed " (status " rc ")"
            }
            /^\[  PASSED  \]/ || /^\[  FAILED  \] [0-9]+ test/ { seen = 1 }' "$log"
    done | awk -v prog="$name" '
        { key = $1; if (!(key in order)) { order[key] = ++n; names[n] = key }
          if ($2 == "ok") ok[key]++
          else if ($2 == "skip") skip[key]++
          else { bad[key]++; $1 = ""; $2 = ""; sub(/^  /, ""); seeds[key] = seeds[key] (seeds[key] == "" ? "" : ", ") $0 } }
        END { for (i = 1; i <= n; i++) { k = names[i]
                printf "%-44s %-64s %6d %6d  %s%s\n", prog, k, ok[k], bad[k], seeds[k],
                       skip[k] ? " (skipped " skip[k] ")" : "" } }'
done | tee "$out/table.txt"
fails=$(awk '$4 > 0' "$out/table.txt" | wc -l)
echo "stress: $fails test(s) failed at least once"
((fails == 0)) || status=1
exit $status
