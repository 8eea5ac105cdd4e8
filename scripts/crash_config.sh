#!/usr/bin/env bash
# Crash consistency of configuration saves: a helper saves the configuration (file and drive
# copies) over and over and is killed with SIGKILL at a random moment; after each kill the file,
# the drive copies and the next load are checked.
# Usage: scripts/crash_config.sh [helper] [rounds]   short form (CI): 25 rounds; long form: 500
#
# With the real service: tarvo_server itself is killed with SIGKILL at random moments while a
# client keeps changing the configuration (virtual drives, a spare, drives created, deleted and
# replaced, a second group created and deleted), and now and then part-way through an ordered stop
# or during the next start-up; after each kill the file, the drive copies, the next start and that
# no drive is offline but one taken offline on purpose are checked (tests/reliability/crash_main.cc).
# Needs root (a network namespace of its own for 127.0.0.1:50056); as another user it runs under
# `unshare -rn` when that is allowed.
# Usage: scripts/crash_config.sh service [program] [rounds]   short form (CI): 2; long form: 300
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == service ]]; then
  program="${2:-$top/build/tests/reliability/service_crash}"
  rounds="${3:-2}"
  if [[ "$(id -u)" != 0 ]] && command -v unshare >/dev/null; then
    exec unshare -rn "$program" "$rounds" "${TARVO_CRASH_WAIT_MS:-400}"
  fi
  exec "$program" "$rounds" "${TARVO_CRASH_WAIT_MS:-400}"
fi
helper="${1:-$top/build/tests/crash/config_crash_helper}"
rounds="${2:-25}"
drives="${TARVO_CRASH_DRIVES:-4}"
dir="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-crash.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
export TARVO_SIM_DIR="$dir/sim" TARVO_PROGRAM_FILES="$dir/programfiles"
for ((r = 1; r <= rounds; r++)); do
  "$helper" save "$dir" "$drives" >/dev/null 2>&1 &
  pid=$!
  # Between 1 and 300 ms: a few saves, then a kill somewhere inside one.
  sleep "0.$(printf '%03d' $((RANDOM % 300 + 1)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! "$helper" check "$dir" "$drives" >/dev/null; then
    echo "round $r: inconsistent after a kill; state kept in $dir" >&2
    trap - EXIT
    exit 1
  fi
done
echo "crash_config: $rounds kills, every state sound"
