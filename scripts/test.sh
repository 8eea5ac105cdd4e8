#!/usr/bin/env bash
# Builds everything and runs every test suite.
# TARVO_SANITIZE=address|thread runs them under a sanitizer, in build-asan / build-tsan (see build.sh).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${TARVO_SANITIZE:-}" in
  address)
    default_build="$top/build-asan"
    # Every report halts the run, but for the suppressed ones (the file says why).
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$top/tests/sanitizers/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ;;
  thread)
    default_build="$top/build-tsan"
    # Reports made inside the uninstrumented Debian gRPC, protobuf and Abseil are dropped (the file says why).
    export TSAN_OPTIONS="suppressions=$top/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    ;;
  *) default_build="$top/build" ;;
esac
build="${1:-$default_build}"
# A warning in the product's or the tests' own code fails the build (build.sh; the sanitizer builds
# add diagnostics of their instrumentation, which stay warnings there).
"$top/scripts/build.sh" "$build"
cd "$build"
jobs="${TARVO_JOBS:-$(nproc)}"
plain=0
ctest --output-on-failure -j"$jobs" || plain=$?
# The suite passes alike with a terminal and without one: a run whose standard input is no terminal
# (CI) runs it once more from a pseudo-terminal, whatever the first run gave, and both are reported.
if [ ! -t 0 ]; then
  echo "the suite again, from a pseudo-terminal"
  on_terminal=0
  script -qec "ctest --output-on-failure -j$jobs" /dev/null </dev/null || on_terminal=$?
  result() { [ "$1" = 0 ] && echo "passed" || echo "FAILED (status $1)"; }
  echo "without a terminal: $(result "$plain"); from a pseudo-terminal: $(result "$on_terminal")"
  [ "$plain" = 0 ] && [ "$on_terminal" = 0 ] || exit 1
fi
exit "$plain"
