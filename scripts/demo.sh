#!/usr/bin/env bash
# Brings up a cluster of three master candidates, each in a network
# namespace of its own, and prints once a second each host's master and the
# master's load table, as the library's query calls give them.  Ctrl-C stops
# the daemons and removes the namespaces.  Needs root (network namespaces).
# With "-d conf_dir" (and "-m host", "-i seconds") it starts nothing and
# watches the running cluster that conf_dir/nqx.conf names: its master and
# the load of its hosts, refreshed (e.g. bash scripts/demo.sh -d /etc/roq).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/demo"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target roq roq_clusterdemo
export ROQ_TEST_BINARY_DIR="$build"
# The program cleans up on Ctrl-C, SIGTERM and SIGHUP itself; the script
# only waits for it.
trap '' INT
"$build/tests/roq_clusterdemo" "$@"
