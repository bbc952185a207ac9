#!/usr/bin/env bash
# Measures each piece of the request path's optional tuning (README, "Build
# options") against a build without any: builds the daemon once per piece,
# runs bench/tuning_bench.cc over all the builds side by side, ROUNDS times
# (default 5), and prints each build's CPU per ping as a ratio to the
# first build's (by default the one without any): median, lowest and
# highest of every repetition of every round.  Below 0.95 is a gain of 5%
# or more.
# COPIES=3 runs three daemons of each build, so that each request finds
# less of its daemon in the caches, as on a processor shared with other
# work.  CPUS=6,7 runs the bench on those two processors (the builds are not
# pinned): pick two that nothing else keeps busy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-5}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
root="$top/build/tuning"
declare -A flags=(
    [order]="-DROQ_HOTPATH_ORDER=ON"
)
# The builds: "none", or pieces joined by "+"; the first is the reference.
read -r -a names <<<"${VARIANTS:-none order}"
list=""
for v in "${names[@]}"; do
    # Every option named, so that a reused build directory forgets none.
    args=(-DROQ_HOTPATH_ORDER=OFF)
    IFS=+ read -r -a pieces <<<"$v"
    for p in "${pieces[@]}"; do
        [ "$p" = none ] && continue
        [ -n "${flags[$p]:-}" ] || { echo "tuningbench: no piece named $p" >&2; exit 2; }
        args+=("${flags[$p]}")
    done
    cmake -S "$top" -B "$root/$v" -DCMAKE_BUILD_TYPE=Release -DROQ_TESTS=OFF -DROQ_BENCH=ON \
        -DROQ_WERROR=ON "${args[@]}" >/dev/null
    cmake --build "$root/$v" -j"$(nproc)" --target roq tuning_bench >/dev/null
    list+="${list:+:}$v=$root/$v/base/roq/roq"
done
export ROQ_TUNING_VARIANTS="$list"
export ROQ_TUNING_COPIES="${COPIES:-1}"
out="$root/results"
rm -rf "$out" && mkdir -p "$out"
for r in $(seq 1 "$rounds"); do
    echo "== round $r of $rounds"
    "${pin[@]}" "$root/${names[0]}/bench/tuning_bench" --benchmark_format=json --benchmark_out="$out/round$r.json" \
        --benchmark_out_format=json "$@" >/dev/null
done
python3 - "$out" "${names[@]}" <<'EOF'
import glob, json, statistics, sys
out, names = sys.argv[1], sys.argv[2:]
rows = {}
for f in sorted(glob.glob(out + "/round*.json")):
    for b in json.load(open(f))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        placement = b["name"].split("/")[1]
        for v in names:
            if v + "_ratio" in b:
                rows.setdefault((placement, v), []).append(b[v + "_ratio"])
for placement, label in (("0", "client and daemons on one processor"),
                         ("1", "client on a second processor")):
    print(f"-- {label}: CPU per ping, ratio to the {names[0]} build")
    print(f"{'build':30} {'median':>7} {'lowest':>7} {'highest':>7} {'runs':>5}  gain")
    for v in names:
        r = rows.get((placement, v))
        if not r:
            continue
        m = statistics.median(r)
        print(f"{v:30} {m:7.3f} {min(r):7.3f} {max(r):7.3f} {len(r):5}  {(1 - m) * 100:+.1f}%")
EOF
