#!/usr/bin/env bash
# Builds the three programs (tarvo_server, tarvoctl, tarvo-sim) and their libraries, not the tests
# or benchmarks; lays the product tree out as the installer would (under
# $TARVO_PROGRAM_FILES/Corvalspire, default .run/programfiles) and starts the storage service in
# console mode on the simulated machine ($TARVO_SIM_DIR, default .run/sim). The service listens on
# 127.0.0.1:50056; Ctrl+C stops it in order.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build"
TARVO_TARGETS="tarvo_server tarvoctl tarvo-sim" "$top/scripts/build.sh" "$build"
export TARVO_SIM_DIR="${TARVO_SIM_DIR:-$top/.run/sim}"
export TARVO_PROGRAM_FILES="${TARVO_PROGRAM_FILES:-$top/.run/programfiles}"
product="$TARVO_PROGRAM_FILES/Corvalspire"
mkdir -p "$TARVO_SIM_DIR" "$product"
cmake --install "$build" --prefix "$product" >/dev/null

log="$product/logs/tarvo_server.log"
touch "$log"
# The service's console lines go into its stdout log; show the service log here instead.
tail -n 0 -F "$log" 2>/dev/null &
tail_pid=$!
trap 'kill "$tail_pid" 2>/dev/null || true' EXIT
echo "tarvo_server debug: 127.0.0.1:50056, log $log (Ctrl+C stops)"
status=0
"$product/bin/tarvo_server" debug || status=$?
sleep 0.3  # the last lines reach the terminal
exit "$status"
