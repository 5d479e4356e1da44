#!/usr/bin/env bash
# Installs dependencies, builds into a fresh directory and runs the test suite.
#   scripts/test.sh            normal build, every test
#   scripts/test.sh --asan     AddressSanitizer + UBSan build, every test
#   scripts/test.sh --tsan     ThreadSanitizer build, the concurrent modules' tests
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-plain}"
bash scripts/deps.sh

jobs="$(nproc)"
case "$mode" in
  plain|"") dir=build-test; flags=(); labels=() ;;
  --asan) dir=build-asan; flags=(-DNOLVO_ASAN=ON -DNOLVO_BENCH=OFF); labels=() ;;
  --tsan) dir=build-tsan; flags=(-DNOLVO_TSAN=ON -DNOLVO_BENCH=OFF); labels=(-L 'tsan') ;;
  *) echo "usage: scripts/test.sh [--asan|--tsan]" >&2; exit 2 ;;
esac

rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DNOLVO_WERROR=ON "${flags[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${labels[@]}"
