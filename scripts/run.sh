#!/usr/bin/env bash
# Installs dependencies, builds, and runs nolvo-ios on the emulated device host: two booted emulated simulators,
# the xcrun/xcodebuild stand-ins on PATH, an emulated WDA build as wda_xctestrun, and a local gateway that prints
# every device that joins and what it sends. Stop with Ctrl-C.
#   scripts/run.sh                 the demo above
#   scripts/run.sh ARGS...         extra arguments for nolvo-ios (e.g. -v, a UDID)
# State lives under .demo/ (NOLVO_DEMO_DIR overrides): remove it to start from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -G Ninja -DNOLVO_BENCH=OFF >&2
cmake --build build -j "$(nproc)" --target nolvo-ios nolvo-emulator nolvo-wda-emulator nolvo_emu_xcrun \
  nolvo_emu_xcodebuild nolvo_emu_launchctl nolvo-local-gateway >&2

demo="${NOLVO_DEMO_DIR:-$PWD/.demo}"
mkdir -p "$demo"
demo="$(cd "$demo" && pwd)"
export NOLVO_EMULATOR_HOME="$demo/emulator"
export NOLVO_IOS_HOME="$demo/home"
export PATH="$PWD/build/emulator-bin:$PATH"
export NOLVO_ORG_KEY="${NOLVO_ORG_KEY:-demo-org-key}"
emu="$PWD/build/bin/nolvo-emulator"

# Two emulated simulators, booted (created once, booted again on every start).
if ! "$emu" list | grep -q "Demo iPhone 15"; then
  "$emu" create "Demo iPhone 15" --size 1179x2556 --tz Europe/Berlin >/dev/null
  "$emu" create "Demo iPhone SE" --size 750x1334 --tz America/New_York >/dev/null
fi
for udid in $("$emu" list | awk '/Demo iPhone/ {print $1}'); do
  "$emu" boot "$udid" >/dev/null 2>&1 || true
done
echo "emulated simulators:" >&2
xcrun simctl list devices | grep Demo >&2 || true

# The emulated WDA build.
xcodebuild build-for-testing -project WebDriverAgent.xcodeproj -scheme WebDriverAgentRunner \
  -destination "generic/platform=iOS Simulator" -derivedDataPath "$demo/wda" >/dev/null
xctestrun="$(ls "$demo"/wda/Build/Products/*.xctestrun | head -n1)"

# The local gateway; its join URL is its first line.
gwlog="$demo/gateway.log"
build/bin/nolvo-local-gateway >"$gwlog" 2>&1 &
gwpid=$!
trap 'kill $gwpid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do grep -q "listening on" "$gwlog" 2>/dev/null && break; sleep 0.1; done
gateway="$(sed -n 's/^gateway: listening on //p' "$gwlog" | head -n1)"
echo "local gateway: $gateway (what devices send is in $gwlog)" >&2
tail -n +1 -f "$gwlog" >&2 &
tailpid=$!
trap 'kill $gwpid $tailpid 2>/dev/null || true' EXIT

build/bin/nolvo-ios --foreground --gateway "$gateway" --wda-xctestrun "$xctestrun" "$@"
