#!/usr/bin/env bash
# Runs test programs again and again while busy loops keep the machine's
# processors taken, and prints, for each test, how often it ran, passed and
# failed and the seeds of the runs it failed in: a test that passes once on
# a quiet machine may still fail CI on a busy one.  Run it before calling a
# test change done.
#
# Usage: bash scripts/stress.sh [-1] [-t TEST] [-n RUNS] [-b BUSY] [-j JOBS] [-d BUILD] [PROGRAM...]
#   -1        one core each: every program, with the daemons it starts, is
#             pinned to a core of its own and runs at nice 10 beside BUSY
#             busy loops (default 3) at nice 0 pinned to that core; JOBS
#             programs (at most one a core) run side by side
#   -t TEST   only the tests TEST names (a --gtest_filter, e.g. Suite.Name
#             or 'Suite.*'); without PROGRAMs, every program that has them
#   -n RUNS   runs of each program, one after the other (default 5; with
#             -1 or -t, 10 of a program that starts no daemons and 3 of
#             one that does)
#   -b BUSY   busy loops beside them for the whole time (default: nproc;
#             with -1, a core's)
#   -j JOBS   programs run side by side (default 1)
#   -d BUILD  the build directory (default build/test, scripts/test.sh's)
#   PROGRAM   test programs, by name or path (default: every program that
#             starts daemons, *daemon_test and roq_main_test)
# e.g. bash scripts/stress.sh -t 'Election.*' -n 30
#      bash scripts/stress.sh -1 -j 4 roq_util_test roq_core_cluster_daemon_test
# Each run is whole (or all of TEST) and shuffled with a seed of its own, as
# scripts/shuffled.sh runs it; repeat one with
#   ./prog --gtest_shuffle --gtest_random_seed=SEED [--gtest_filter=TEST]
# The logs stay in BUILD/stress/.  Exit status 1 when any test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs="" busy="" jobs=1 build="$top/build/test" oneCore=0 filter=""
while getopts 1t:n:b:j:d: opt; do
    case $opt in
    1) oneCore=1 ;;
    t) filter=$OPTARG ;;
    n) runs=$OPTARG ;;
    b) busy=$OPTARG ;;
    j) jobs=$OPTARG ;;
    d) build=$OPTARG ;;
    *) sed -n '8,28p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
for n in ${runs:+"$runs"} "$jobs"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "stress: -n and -j take a whole number from 1" >&2; exit 2; }
done
if [ -z "$busy" ]; then
    if ((oneCore)); then busy=3; else busy=$(nproc); fi
fi
[[ "$busy" =~ ^[0-9]+$ ]] || { echo "stress: -b takes a whole number" >&2; exit 2; }
[[ "${ROQ_SHUFFLE_TIMEOUT:-1200}" =~ ^[1-9][0-9]*$ ]] ||
    { echo "stress: ROQ_SHUFFLE_TIMEOUT must be a whole number of seconds" >&2; exit 2; }
if ((oneCore)) && ! command -v taskset >/dev/null; then
    echo "stress: -1 needs taskset" >&2
    exit 2
fi
build=$(cd "$build" && pwd)
export ROQ_TEST_BINARY_DIR="$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

allPrograms() {
    find "$build" -path "$build/bench" -prune -o -type f -name "$1" -perm -u+x -print | sort
}
# A program that starts daemons, named as scripts/shuffled.sh tells them.
startsDaemons() { [[ "$(basename "$1")" =~ (daemon|main)_test$ ]]; }

programs=()
if (($#)); then
    for p in "$@"; do
        if [ -x "$p" ]; then
            programs+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")")
        else
            found=$(allPrograms "$p" | head -1)
            [ -n "$found" ] || { echo "stress: no test program $p under $build" >&2; exit 2; }
            programs+=("$found")
        fi
    done
elif [ -n "$filter" ]; then
    # Every program that has a test the filter names.
    while read -r p; do
        if (cd "$(dirname "$p")" && "$p" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null) |
            grep -q '^  '; then
            programs+=("$p")
        fi
    done < <(allPrograms '*_test')
    ((${#programs[@]})) || { echo "stress: no test program under $build has $filter" >&2; exit 2; }
else
    mapfile -t programs < <(find "$build" -path "$build/bench" -prune -o -type f \
                                \( -name '*daemon_test' -o -name 'roq_main_test' \) -perm -u+x -print | sort)
fi
((${#programs[@]})) || { echo "stress: no test programs under $build" >&2; exit 2; }

# Runs of a program: -n, or else the default of the mode.
runsOf() {
    if [ -n "$runs" ]; then
        echo "$runs"
    elif ((oneCore)) || [ -n "$filter" ]; then
        if startsDaemons "$1"; then echo 3; else echo 10; fi
    else
        echo 5
    fi
}

# The processors this shell may use, one a line.
allowedCpus() {
    local list part
    list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
    for part in ${list//,/ }; do
        if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
cores=()
if ((oneCore)); then
    mapfile -t cores < <(allowedCpus)
    ((jobs <= ${#cores[@]})) || jobs=${#cores[@]}
    ((jobs <= ${#programs[@]})) || jobs=${#programs[@]}
    cores=("${cores[@]:0:jobs}")
fi

out="$build/stress"
rm -rf "$out"
mkdir -p "$out"
# The busy loops count as load from the start, before the load average
# has seen them; with -1 each program's core has all of its core's.
if ((oneCore)); then
    roq_busy_extra=$((busy * $(nproc)))
    # The scheduler gives a task at nice 10 a weight of 110 against 1024
    # for each loop at nice 0: the program has that share of its core, and
    # its budgets grow by as much (at most the 50 a test takes).
    if [ -z "${ROQ_TEST_TIME_FACTOR:-}" ]; then
        ROQ_TEST_TIME_FACTOR=$(awk -v b="$busy" 'BEGIN { f = (b * 1024 + 110) / 110; if (f > 50) f = 50; printf "%.1f\n", f }')
        export ROQ_TEST_TIME_FACTOR
    fi
else
    roq_busy_extra=$busy
fi
. "$top/scripts/timefactor.sh"
ROQ_SHUFFLE_LIMIT=$(roq_scaled_seconds "${ROQ_SHUFFLE_TIMEOUT:-1200}")
export ROQ_SHUFFLE_LIMIT

busyPids=() workerPids=()
# On the way out, interrupted too: the workers of -1 first, so that none
# starts another run, then the runs they were in, then the busy loops.
stopBusy() {
    local w kids=()
    for w in "${workerPids[@]}"; do
        mapfile -t -O "${#kids[@]}" kids < <(pgrep -P "$w" || true)
        kill -KILL "$w" 2>/dev/null
    done
    ((${#kids[@]})) && kill "${kids[@]}" 2>/dev/null
    ((${#busyPids[@]})) && kill "${busyPids[@]}" 2>/dev/null
    wait 2>/dev/null || true
}
trap stopBusy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
startBusy() {  # [core]
    (exec -a roq-stress-busy bash -c 'while :; do :; done') &
    busyPids+=($!)
    [ -z "${1:-}" ] || taskset -pc "$1" "$!" >/dev/null
}
if ((oneCore)); then
    for core in "${cores[@]}"; do
        for ((i = 0; i < busy; i++)); do
            startBusy "$core"
        done
    done
    echo "stress: ${#programs[@]} program(s), each alone on a core at nice 10 beside $busy busy" \
         "loop(s) at nice 0, cores ${cores[*]}, time factor $ROQ_TEST_TIME_FACTOR," \
         "$ROQ_SHUFFLE_LIMIT s a run${filter:+, tests $filter}; logs in $out"
else
    for ((i = 0; i < busy; i++)); do
        startBusy
    done
    echo "stress: ${#programs[@]} program(s), $busy busy loop(s), $jobs at a time," \
         "time factor $ROQ_TEST_TIME_FACTOR, $ROQ_SHUFFLE_LIMIT s a run${filter:+, tests $filter};" \
         "logs in $out"
fi

# One program's runs in a row; each run's log is <program>.<run>.log.  With
# a core, the program runs pinned to it at nice 10.
runProgram() {
    local prog=$1 out=$2 runs=$3 core=$4 filter=$5 name r seed rc
    local -a pin=() only=()
    [ -z "$core" ] || pin=(taskset -c "$core" nice -n 10)
    [ -z "$filter" ] || only=(--gtest_filter="$filter")
    name=$(basename "$prog")
    for ((r = 1; r <= runs; r++)); do
        seed=$((RANDOM % 99999 + 1))
        rc=0
        (cd "$(dirname "$prog")" &&
            "${pin[@]}" timeout -k 10 "$ROQ_SHUFFLE_LIMIT" "$prog" --gtest_shuffle \
                --gtest_random_seed="$seed" "${only[@]}") >"$out/$name.$r.log" 2>&1 || rc=$?
        echo "$seed $rc" >"$out/$name.$r.rc"
    done
}
if ((oneCore)); then
    # A worker for each core takes the next program nobody has taken yet,
    # until none is left: never two programs on one core, and no core idle
    # while another still has a queue (a program's runs differ tenfold).
    echo 0 >"$out/.next"
    for ((k = 0; k < jobs; k++)); do
        (
            while :; do
                i=$(flock "$out/.next" bash -c 'read -r n <"$1"; echo $((n + 1)) >"$1"; echo "$n"' _ "$out/.next")
                ((i < ${#programs[@]})) || break
                runProgram "${programs[i]}" "$out" "$(runsOf "${programs[i]}")" "${cores[k]}" "$filter"
            done
        ) &
        workerPids+=($!)
    done
    # Polled, not waited for: a signal's trap runs within a second.
    for w in "${workerPids[@]}"; do
        while kill -0 "$w" 2>/dev/null; do sleep 1; done
    done
    wait "${workerPids[@]}" 2>/dev/null || true
    workerPids=()
else
    export -f runProgram
    for prog in "${programs[@]}"; do
        printf '%s\0%s\0' "$prog" "$(runsOf "$prog")"
    done | xargs -0 -n 2 -P "$jobs" bash -c 'runProgram "$3" "$1" "$4" "" "$2"' _ "$out" "$filter"
fi
stopBusy
trap - EXIT

# The table: a row for each test of each program, from the runs' logs: how
# often it ran, passed and failed, and the seeds of the runs it failed in.
status=0
printf '%-44s %-64s %5s %6s %6s  %s\n' program test runs passed failed "failed with seeds"
for prog in "${programs[@]}"; do
    name=$(basename "$prog")
    n=$(runsOf "$prog")
    for ((r = 1; r <= n; r++)); do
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
                else if (!ran) print "(program)", "none", seed
            }
            /^\[ RUN      \]/ { ran = 1 }
            /^\[  PASSED  \]/ || /^\[  FAILED  \] [0-9]+ test/ { seen = 1 }' "$log"
    done | awk -v prog="$name" '
        $2 == "none" { none++; next }
        { key = $1; if (!(key in order)) { order[key] = ++n; names[n] = key }
          ran[key]++
          if ($2 == "ok") ok[key]++
          else if ($2 == "skip") skip[key]++
          else { bad[key]++; $1 = ""; $2 = ""; sub(/^  /, ""); seeds[key] = seeds[key] (seeds[key] == "" ? "" : ", ") $0 } }
        END { for (i = 1; i <= n; i++) { k = names[i]
                printf "%-44s %-64s %5d %6d %6d  %s%s\n", prog, k, ran[k], ok[k], bad[k], seeds[k],
                       skip[k] ? " (skipped " skip[k] ")" : "" }
              if (none) printf "%-44s %-64s %5d %6d %6d  %s\n", prog, "(none)", none, 0, 0, "" }'
done | tee "$out/table.txt"
fails=$(awk 'NR > 0 && $5 > 0' "$out/table.txt" | wc -l)
runsFailed=$(cat "$out"/*.rc | awk '$2 != 0' | wc -l)
echo "stress: $fails test(s) failed at least once; $runsFailed of $(ls "$out"/*.rc | wc -l) run(s) failed"
((fails == 0)) || status=1
exit $status
