#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each on its seed corpus.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
#   short form (CI): scripts/fuzz.sh 10        long form (by hand): scripts/fuzz.sh 300
# The corpus grows in build-fuzz/corpus/<target>; findings are written to build-fuzz/findings.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
shift || true
build="${TARVO_FUZZ_BUILD:-$top/build-fuzz}"
cxx="$(command -v clang++-14 || command -v clang++ || true)"
cc="$(command -v clang-14 || command -v clang || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang is not installed; nothing fuzzed" >&2
  exit 0
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(fuzz_settings fuzz_config_load fuzz_event_catalogue fuzz_metadata_copy fuzz_world
           fuzz_opal_answer fuzz_led_definition)
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${TARVO_JOBS:-$(nproc)}" --target "${targets[@]}"

mkdir -p "$build/findings"
export TARVO_SIM_DIR="$build/sim" TARVO_PROGRAM_FILES="$build/programfiles"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  # The shipped LED definition files join that target's corpus.
  [ "$t" = fuzz_led_definition ] && find "$top/led_conf" -name '*.yaml' -exec cp -t "$corpus" {} +
  TARVO_FUZZ_SEEDS="$corpus" "$build/fuzz/$t" -runs=0 "$corpus" >/dev/null 2>&1 || true
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" "$corpus" >"$build/findings/$t.log" 2>&1; then
    echo "!! $t found a fault; see $build/findings/$t.log"
    tail -40 "$build/findings/$t.log"
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$build/findings/$t.log" | tail -2
  fi
done
exit "$failed"
