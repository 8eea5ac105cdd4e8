#!/usr/bin/env bash
# Installs what is missing from Debian's packages, configures and builds the whole project with
# Ninja, every target in one parallel step.
# Usage: scripts/build.sh [build-dir]   (default: build)
#   TARVO_JOBS=<n>          parallel build jobs (default: the number of processors)
#   TARVO_TARGETS="a b"     builds only these targets (and what they need)
#   TARVO_WARNINGS_AS_ERRORS=OFF  keeps warnings of the product's and the tests' own code warnings
#                           (default ON, but for the sanitizer builds, whose instrumentation adds
#                           diagnostics of its own); the programs are compiled alike whichever
#                           script builds them, so the test build after the run build adds only tests
#   TARVO_SANITIZE=address  builds under AddressSanitizer + UndefinedBehaviourSanitizer (default dir build-asan)
#   TARVO_SANITIZE=thread   builds under ThreadSanitizer (default dir build-tsan)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize="${TARVO_SANITIZE:-}"
case "$sanitize" in
  "") default_build="$top/build" ;;
  address) default_build="$top/build-asan" ;;
  thread) default_build="$top/build-tsan" ;;
  *) echo "TARVO_SANITIZE must be address or thread" >&2; exit 2 ;;
esac
build="${1:-$default_build}"

pkgs=(cmake g++ ninja-build make pkg-config ccache
      protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc
      libsqlite3-dev libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
      zlib1g-dev libssl-dev libcli11-dev libgtest-dev libgmock-dev
      clang)  # the lock annotations' check (tests/locks)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

case "$sanitize" in
  "") werror="${TARVO_WARNINGS_AS_ERRORS:-ON}" ;;
  *) werror="${TARVO_WARNINGS_AS_ERRORS:-}" ;;
esac
# A build dir that another generator made cannot be taken over by Ninja.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  echo "$build was configured for another generator than Ninja: remove it (rm -rf $build) and run again" >&2
  exit 2
fi
echo "configuring $build (CMake, Ninja)"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TARVO_BUILD_TYPE:-RelWithDebInfo}" \
  -DTARVO_SANITIZE="$sanitize" ${werror:+-DTARVO_WARNINGS_AS_ERRORS="$werror"} >/dev/null
# TARVO_TARGETS names the targets to build (default: all of them).
targets=()
for t in ${TARVO_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"${TARVO_JOBS:-$(nproc)}" "${targets[@]}"
