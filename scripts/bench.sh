#!/usr/bin/env bash
# Builds the benchmark programs of bench/ optimised and runs each of them.
# Arguments are passed to every program (for example --benchmark_filter=...).
# The figures are measurements only: nothing here passes or fails on speed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DROQ_TESTS=OFF -DROQ_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target roq_benchmarks
export ROQ_BENCH_BINARY_DIR="$build"
shopt -s nullglob
ran=0
for prog in "$build"/bench/*_bench; do
    [ -x "$prog" ] || continue
    echo "== $(basename "$prog")"
    "$prog" "$@"
    ran=$((ran + 1))
done
echo "bench: $ran program(s) run"
