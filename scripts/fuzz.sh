#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each on its seed corpus.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
#   short form: scripts/fuzz.sh 10        long form: scripts/fuzz.sh 180 (or more)
# Each target starts from the seeds it writes and the committed corpus fuzz/corpus/<target>; the
# corpus grows in build-fuzz/corpus/<target>, findings are written to build-fuzz/findings. A finding
# worth keeping goes into fuzz/corpus/<target>, which the normal test run replays (<target>_replay).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
shift || true
build="${TARVO_FUZZ_BUILD:-$top/build-fuzz}"
# clang and its fuzzer and sanitizer run-time libraries come from Debian's packages.
if ! command -v clang++-14 >/dev/null 2>&1 || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  echo "installing: clang-14 libclang-rt-14-dev"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang-14 libclang-rt-14-dev
fi
cxx="$(command -v clang++-14 || true)"
cc="$(command -v clang-14 || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang-14 is not installed" >&2
  exit 2
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(fuzz_settings fuzz_config_load fuzz_event_catalogue fuzz_metadata_copy fuzz_world
           fuzz_opal_answer fuzz_led_definition fuzz_driver_answer fuzz_device_notification fuzz_restore_copy)
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${TARVO_JOBS:-$(nproc)}" --target "${targets[@]}"

mkdir -p "$build/findings"
export TARVO_SIM_DIR="$build/sim" TARVO_PROGRAM_FILES="$build/programfiles"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  # The shipped LED definition files join that target's corpus.
  [ "$t" = fuzz_led_definition ] && find "$top/led_conf" -name '*.yaml' -exec cp -t "$corpus" {} +
  if ! TARVO_FUZZ_SEEDS="$corpus" "$build/fuzz/$t" -runs=0 "$corpus" >"$build/findings/$t.seeds.log" 2>&1; then
    echo "!! $t failed while writing its seeds; see $build/findings/$t.seeds.log"
    failed=1
  fi
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" "$corpus" "$top/fuzz/corpus/$t" >"$build/findings/$t.log" 2>&1; then
    echo "!! $t found a fault; see $build/findings/$t.log"
    tail -40 "$build/findings/$t.log"
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$build/findings/$t.log" | tail -2
  fi
done
exit "$failed"
