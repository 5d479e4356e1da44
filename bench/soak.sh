#!/usr/bin/env bash
# Reliability soak (not a CI test): nolvo-ios serving two emulated simulators for a while, with browser viewers
# (headless Chromium on the local gateway's viewer page) joining and leaving every few seconds and a WDA runner
# killed every few minutes. Prints the agent's threads, open file descriptors and RSS at the start and at the
# end, and a sample every minute; growth beyond noise is a leak.
#   bench/soak.sh [DURATION_S (1800)] [VIEWER_EVERY_S (6)] [KILL_EVERY_S (300)]
# Needs a built tree in build/ (bash scripts/run.sh once, or cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-1800}" every="${2:-6}" kill_every="${3:-300}"
BUILD="${BUILD:-build}"
export NOLVO_DEMO_DIR="${NOLVO_DEMO_DIR:-$PWD/.demo-soak}"
. scripts/emulated-host.sh
port="${gateway#ws://127.0.0.1:}"
port="${port%%/*}"
export NOLVO_WDA_PORT_BASE="${NOLVO_WDA_PORT_BASE:-8100}"

"$BUILD/bin/nolvo-ios" --foreground --gateway "$gateway" --wda-xctestrun "$xctestrun" >"$demo/agent.log" 2>&1 &
agent=$!
cleanup() { kill -TERM "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; kill $hostpids 2>/dev/null || true; }
trap cleanup EXIT

figures() {
  local threads fds rss
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
  fds=$(ls "/proc/$agent/fd" | wc -l)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
  printf '%s t=%5ss threads=%-4s fds=%-4s rss=%s kB\n' "$1" "$SECONDS" "$threads" "$fds" "$rss"
}

# Wait for both devices, then let the first viewers warm everything up before the first figures.
for _ in $(seq 1 120); do
  [ "$(curl -s "http://127.0.0.1:$port/devices" | tr ',' '\n' | grep -c '"')" -ge 2 ] && break
  sleep 0.5
done
mapfile -t devices < <(curl -s "http://127.0.0.1:$port/devices" | tr -d '[]"' | tr ',' '\n')
echo "devices: ${devices[*]}"
viewer() {
  local dev="$1" n="$2"
  timeout "$((every + 2))" chromium --headless=new --no-sandbox --disable-gpu --mute-audio \
    --autoplay-policy=no-user-gesture-required --user-data-dir="$demo/chrome-$n" \
    "http://127.0.0.1:$port/view?device=$dev&width=390&height=844" >/dev/null 2>&1 || true
  rm -rf "$demo/chrome-$n"
}
pids=()
for i in 0 1; do viewer "${devices[$((i % ${#devices[@]}))]}" "warm$i" & pids+=($!); done
wait "${pids[@]}"
pids=()
sleep 70  # past the capture linger: the same idle state as at the end
figures start

SECONDS=0
n=0 kills=0 last_kill=0 last_fig=0
while [ "$SECONDS" -lt "$duration" ]; do
  viewer "${devices[$((n % ${#devices[@]}))]}" "$n" &
  pids+=($!)
  n=$((n + 1))
  if [ $((SECONDS - last_kill)) -ge "$kill_every" ]; then
    target=$((NOLVO_WDA_PORT_BASE + (kills % 2)))
    kills=$((kills + 1))
    curl -s -X POST -d '{"kind":"exit"}' "http://127.0.0.1:$target/emulator/fault" >/dev/null || true
    echo "killed the runner on port $target"
    last_kill=$SECONDS
  fi
  if [ $((SECONDS - last_fig)) -ge 60 ]; then figures sample; last_fig=$SECONDS; fi
  sleep "$every"
done
wait "${pids[@]}"
sleep 70  # past the capture linger, so idle streams have stopped as they did at the start
figures end
echo "open descriptors by kind at the end:"
ls -l "/proc/$agent/fd" | awk 'NR > 1 {print $NF}' | sed -E 's/[0-9]+/N/g' | sort | uniq -c | sort -rn | head
echo "sockets by protocol and state at the end:"
for f in /proc/$agent/fd/*; do readlink "$f"; done | sed -nE 's/^socket:\[([0-9]+)\]$/\1/p' >"$demo/inodes"
for proto in tcp tcp6 udp udp6 unix; do
  awk -v proto="$proto" 'NR == FNR {want[$1] = 1; next}
    proto == "unix" && ($7 in want) {n["unix"]++}
    proto != "unix" && FNR > 1 && ($10 in want) {n[proto " st=" $4]++}
    END {for (k in n) printf "%7d %s\n", n[k], k}' "$demo/inodes" "/proc/net/$proto"
done
echo "threads by name at the end:"
for t in /proc/$agent/task/*/comm; do cat "$t"; done | sed -E 's/[0-9]+/N/g' | sort | uniq -c | sort -rn | head
echo "viewers opened: $n"
grep -c "samples written: 1$" "$demo/agent.log" | sed 's/^/viewers that received video: /'
