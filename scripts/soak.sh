#!/usr/bin/env bash
# Concurrency soak of the installed service: clients mixing create, delete, edit and list calls
# for a bounded time, then the model, the configuration file and the drive copies compared, and
# the service stopped and started again. Needs root (a network namespace of its own for
# 127.0.0.1:50056); as another user it runs under `unshare -rn` when that is allowed.
# Usage: scripts/soak.sh [seconds] [clients] [program]   short form (CI): 2 s; long form: 600 s
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-2}"
clients="${2:-16}"
program="${3:-$top/build/tests/reliability/service_soak}"
controllers="${TARVO_SOAK_DRIVES:-12}"
if [[ "$(id -u)" != 0 ]] && command -v unshare >/dev/null; then
  exec unshare -rn "$program" "$seconds" "$clients" "$controllers"
fi
exec "$program" "$seconds" "$clients" "$controllers"
