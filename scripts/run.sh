#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on the bundled one-host
# sample cluster (sample/conf), as the host "roqhost1" of the cluster's
# hosts file.  Stop it with Ctrl-C (or SIGTERM); it exits with 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/release"
. "$top/scripts/optflags.sh"
cmake -S "$top" -B "$build" "${roq_opt_cmake_args[@]}" -DROQ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target roq
export VIRTUAL_HOSTNAME=roqhost1
export NQX_CONFDIR="$top/sample/conf" NQX_SERVERDIR="$top/sample/conf"
export NQB_SHAREDIR="$top/sample/share"
exec "$build/base/roq/roq" -d "$top/sample/conf" "$@"
