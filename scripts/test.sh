#!/usr/bin/env bash
# Installs dependencies, builds into a fresh directory and runs the test suite.
#   scripts/test.sh            normal build, every test
#   scripts/test.sh --asan     AddressSanitizer + UBSan build of the product, every test but the emulated host's
#   scripts/test.sh --tsan     ThreadSanitizer build, the concurrent modules' tests
#   scripts/test.sh --clang    the programs alone, built with clang and -Werror (what a Mac's compiler rejects and
#                              g++ accepts); no tests
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-plain}"
targets=()
if [ "$mode" = "--clang" ]; then bash scripts/deps.sh --clang; else bash scripts/deps.sh; fi

jobs="$(nproc)"
case "$mode" in
  plain|"") dir=build-test; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"); labels=() ;;
  # The AddressSanitizer tree instruments the product alone and compiles everything else with the plain tree's
  # flags, so that after a plain build ccache has it; it runs every test but the emulated host's own.
  --asan) dir=build-asan; flags=(-DNOLVO_ASAN=ON -DNOLVO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"); labels=(-LE emulator) ;;
  --clang) dir=build-clang; flags=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DNOLVO_TESTS=OFF
                                 -DNOLVO_EMULATOR=OFF -DNOLVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0"); labels=() ;;
  # The ThreadSanitizer job builds and runs the concurrent modules' tests only, at -O1 with line tables: about as
  # fast to compile as -O0, and quick enough to run.
  --tsan) dir=build-tsan; flags=(-DNOLVO_TSAN=ON -DNOLVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); labels=(-L 'tsan')
          targets=(--target nolvo_tsan_tests) ;;
  *) echo "usage: scripts/test.sh [--asan|--tsan|--clang]" >&2; exit 2 ;;
esac

# ccache makes repeated builds of the same sources cheap, also from another checkout of them.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DNOLVO_WERROR=ON "${flags[@]}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
[ "$mode" = "--clang" ] && exit 0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# ignore_noninstrumented_modules: what an uninstrumented library (cpp-httplib, GLib) reads or writes through an
# intercepted call (memcmp, memcpy) is not checked, since TSan cannot see that library's own synchronisation; its
# locks still count, and every access of our own code is checked.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/scripts/tsan.supp}"
# Under ThreadSanitizer the timing-sensitive connection tests run one at a time.
[ "$mode" = "--tsan" ] && jobs=1
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${labels[@]}"
