#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on the bundled one-host
# sample cluster (sample/conf).  Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROQ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target roq
exec "$build/base/roq/roq" -d "$top/sample/conf" "$@"
