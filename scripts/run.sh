#!/usr/bin/env bash
# Installs dependencies, builds, and runs nolvo-ios.
# The agent run and the emulated device host are not built yet: for now this builds the program and shows its
# command tree (`nolvo-ios --help`). Extra arguments are passed to nolvo-ios instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -G Ninja -DNOLVO_BENCH=OFF >&2
cmake --build build -j "$(nproc)" --target nolvo-ios >&2
if [ "$#" -eq 0 ]; then set -- --help; fi
exec build/bin/nolvo-ios "$@"
