# Sourced by scripts/run.sh and bench/soak.sh: sets up the emulated host from an already built tree.
# In: BUILD (build directory), NOLVO_DEMO_DIR (state, default .demo). Out: the exported environment,
# $demo, $xctestrun, $gateway (join URL), $gwlog, $gwpid (the local gateway, left running), $hostpids (every
# background program of the emulated host, the gateway included, for the caller to end).
demo="${NOLVO_DEMO_DIR:-$PWD/.demo}"
mkdir -p "$demo"
demo="$(cd "$demo" && pwd)"
export NOLVO_EMULATOR_HOME="$demo/emulator"
export NOLVO_IOS_HOME="$demo/home"
BUILD="$(cd "$BUILD" && pwd)"
export PATH="$BUILD/emulator-bin:$PATH"
# The emulated Xcode: the simulator frameworks nolvo-sim-video loads live here.
export DEVELOPER_DIR="$BUILD/emulator-devdir"
export NOLVO_ORG_KEY="${NOLVO_ORG_KEY:-demo-org-key}"
emu="$BUILD/bin/nolvo-emulator"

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

# One emulated iPhone on USB, served by the emulated usbmuxd, and a tunnel daemon for its iOS 17 tunnel.
export USBMUXD_SOCKET_ADDRESS="UNIX:$demo/usbmuxd.sock"
"$BUILD/bin/nolvo-usbmuxd" --socket "$demo/usbmuxd.sock" >"$demo/usbmuxd.log" 2>&1 &
hostpids="$!"
"$BUILD/bin/nolvo-tunneld" --port 0 >"$demo/tunneld.log" 2>&1 &
hostpids="$hostpids $!"
for _ in $(seq 1 50); do
  [ -S "$demo/usbmuxd.sock" ] && grep -q "listening on" "$demo/tunneld.log" 2>/dev/null && break
  sleep 0.1
done
export NOLVO_TUNNELD_PORT="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$demo/tunneld.log" | head -n1)"
phone="$("$emu" list | awk '/ phone .*Demo iPhone 14 Pro/ {print $1; exit}')"
if [ -z "$phone" ]; then
  # A new iPhone has no runner yet: `wda build` below signs and installs it, as on a real host.
  phone="$("$emu" create "Demo iPhone 14 Pro" --physical --os 17.4 --size 1179x2556)"
  "$emu" phone "$phone" runner off
fi
"$emu" phone "$phone" plug >/dev/null

# The runner, built the way a new host builds it: `nolvo-ios wda setup` extracts the carried project and builds it
# with the xcodebuild stand-in (once per snapshot; later runs reuse it) and records wda_xctestrun in the config.
"$BUILD/bin/nolvo-ios" wda setup >"$demo/wda-setup.out"
xctestrun="$(sed -n 's/^wda_xctestrun set: //p' "$demo/wda-setup.out")"
# And for the iPhone: `nolvo-ios wda build` signs the device build and installs it with devicectl (once).
if ! "$emu" list | grep "$phone" | grep -q "runner=on"; then
  "$BUILD/bin/nolvo-ios" wda build --team DEMOTEAM01 --udid "$phone" >"$demo/wda-build.out"
fi
echo "emulated iPhone:" >&2
"$BUILD/bin/nolvo-ios" list | grep -E "^UDID|$phone" >&2 || true

# The local gateway; its join URL is its first line.
gwlog="$demo/gateway.log"
"$BUILD/bin/nolvo-local-gateway" >"$gwlog" 2>&1 &
gwpid=$!
hostpids="$hostpids $gwpid"
for _ in $(seq 1 50); do grep -q "listening on" "$gwlog" 2>/dev/null && break; sleep 0.1; done
gateway="$(sed -n 's/^gateway: listening on //p' "$gwlog" | head -n1)"
