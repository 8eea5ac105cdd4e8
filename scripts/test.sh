#!/usr/bin/env bash
# Builds everything and runs every test suite.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
"$top/scripts/build.sh" "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
