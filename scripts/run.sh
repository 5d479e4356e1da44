#!/usr/bin/env bash
# Installs dependencies, builds, and runs nolvo-ios on the emulated device host: two booted emulated simulators,
# the xcrun/xcodebuild stand-ins on PATH, `nolvo-ios wda setup` for wda_xctestrun, and a local gateway that prints
# every device that joins and what it sends. Stop with Ctrl-C.
#   scripts/run.sh                 the demo above
#   scripts/run.sh ARGS...         extra arguments for nolvo-ios (e.g. a UDID, --video-bitrate N; -v is --version)
# State lives under .demo/ (NOLVO_DEMO_DIR overrides): remove it to start from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -G Ninja -DNOLVO_BENCH=OFF >&2
cmake --build build -j "$(nproc)" --target nolvo-ios nolvo-emulator nolvo-wda-emulator nolvo_emu_xcrun \
  nolvo_emu_xcodebuild nolvo_emu_launchctl nolvo-local-gateway nolvo-sim-video nolvo-usbmuxd nolvo-tunneld >&2

BUILD=build
. scripts/emulated-host.sh
trap "kill $hostpids 2>/dev/null || true" EXIT
echo "local gateway: $gateway (what devices send is in $gwlog)" >&2
tail -n +1 -f "$gwlog" >&2 &
tailpid=$!
trap "kill $hostpids $tailpid 2>/dev/null || true" EXIT

build/bin/nolvo-ios --foreground --gateway "$gateway" --wda-xctestrun "$xctestrun" "$@"
