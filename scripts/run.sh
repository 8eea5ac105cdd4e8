#!/usr/bin/env bash
# Builds the three programs (tarvo_server, tarvoctl, tarvo-sim) and their libraries, not the tests
# or benchmarks; lays the product tree out as the installer would (under
# $TARVO_PROGRAM_FILES/Corvalspire, default .run/programfiles) and starts the storage service in
# console mode on the simulated machine ($TARVO_SIM_DIR, default .run/sim). The service listens on
# 127.0.0.1:50056; Ctrl+C, SIGTERM or SIGHUP (the terminal closing) stops it in order.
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
# The service runs as a child that the script waits for, so that SIGTERM and SIGHUP sent to the
# script are passed on to it (a script waiting for a command in the foreground would die of them and
# leave the service running). Ctrl+C reaches the service from the terminal itself: the script waits on.
"$product/bin/tarvo_server" debug <&0 &  # the terminal stays its input
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true' TERM
trap 'kill -HUP "$server_pid" 2>/dev/null || true' HUP
trap ':' INT
status=0
while :; do
  wait "$server_pid" && status=0 || status=$?
  # A signal to the script ends the wait early (status 128 + the signal); the service is still
  # stopping, or has just ended: a wait for an ended child answers its own status.
  kill -0 "$server_pid" 2>/dev/null || break
done
wait "$server_pid" 2>/dev/null && status=0 || { s=$?; [ "$s" -eq 127 ] || status=$s; }
sleep 0.3  # the last lines reach the terminal
exit "$status"
