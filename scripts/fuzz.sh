#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) in build/fuzz and runs every one of them:
# first over its whole corpus (fuzz/corpus/<target>/, where every past
# finding stays), then for the given time.
#   bash scripts/fuzz.sh [seconds]        default 60 s each; new corpus
#                                         entries are kept in fuzz/corpus/
#   bash scripts/fuzz.sh --ci [seconds]   default 15 s each; new entries go
#                                         to a scratch directory (CI)
# Targets run ROQ_FUZZ_JOBS (default 2) at a time.  An input that crashes,
# leaks, takes more than 5 s or more than 2 GB is a finding: it is written to
# build/fuzz/findings/ and the script fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ci=0
if [ "${1:-}" = "--ci" ]; then
    ci=1
    shift
fi
seconds=${1:-$([ $ci = 1 ] && echo 15 || echo 60)}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz: seconds must be a whole number" >&2; exit 2; }
jobs=${ROQ_FUZZ_JOBS:-2}

bash "$top/scripts/setup.sh"
build="$top/build/fuzz"
export CC=clang CXX=clang++
# Line tables are all a finding's stack needs, at a fraction of full debug
# information's cost to build.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
      -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DROQ_FUZZ=ON -DROQ_TESTS=OFF >/dev/null
mapfile -t targets < <(cd "$top/fuzz" && ls ./*_fuzz.cc | sed 's|^\./||; s|_fuzz\.cc$||')
# The fuzz targets and what they link, not the daemon.
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

findings="$build/findings"
scratch="$build/scratch"
rm -rf "$findings" "$scratch"
mkdir -p "$findings" "$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
    local t=$1 top=$2 build=$3 seconds=$4 ci=$5
    local corpus="$top/fuzz/corpus/$t" log="$build/findings/$t.log"
    local limits=(-rss_limit_mb=2048 -timeout=5 -print_final_stats=1
                  -artifact_prefix="$build/findings/$t-")
    mkdir -p "$corpus"
    # The corpus alone, every input once.
    if ! "$build/fuzz/fuzz_$t" "${limits[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
        echo "fuzz: FAIL $t (corpus; $log)"
        return 1
    fi
    # New inputs: kept in the tree by hand runs, thrown away by CI.
    local into="$corpus"
    if [ "$ci" = 1 ]; then
        into="$build/scratch/$t"
        mkdir -p "$into"
    fi
    if [ "$seconds" -gt 0 ] &&
        ! "$build/fuzz/fuzz_$t" "${limits[@]}" -max_total_time="$seconds" "$into" "$corpus" \
            >>"$log" 2>&1; then
        echo "fuzz: FAIL $t (finding; $log)"
        return 1
    fi
    echo "fuzz: ok   $t ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 |
                               awk '{print $2}') inputs run)"
}
export -f run_one

if ! printf '%s\n' "${targets[@]}" |
    xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3" "$4" "$5"' _ {} "$top" "$build" \
        "$seconds" "$ci"; then
    for f in "$findings"/*.log; do
        if grep -qE "ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehavior)|runtime error" "$f"; then
            echo "===== $(basename "$f" .log)"
            grep -E -A30 "ERROR: |runtime error" "$f" | head -60
        fi
    done
    exit 1
fi
echo "fuzz: every target ran clean over its corpus and for ${seconds} s"
