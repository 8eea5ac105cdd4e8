#!/usr/bin/env bash
# Builds everything and starts the storage service in console mode on the simulated machine.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build"
"$top/scripts/build.sh" "$build"
if [ ! -x "$build/server/host/tarvo_server" ]; then
  echo "tarvo_server is not built yet: the service host does not exist in this tree."
  echo "Built so far: the schema library, the platform layer and the simulated machine's tool."
  exit 0
fi
export TARVO_SIM_DIR="${TARVO_SIM_DIR:-$top/.run/sim}"
export TARVO_PROGRAM_FILES="${TARVO_PROGRAM_FILES:-$top/.run/programfiles}"
mkdir -p "$TARVO_SIM_DIR" "$TARVO_PROGRAM_FILES"
exec "$build/server/host/tarvo_server" debug
