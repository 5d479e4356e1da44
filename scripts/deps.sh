#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quick when all is present.
#   scripts/deps.sh          what the build, the tests and the benchmarks need
#   scripts/deps.sh --clang  also clang 19 for the clang build of the programs
#   scripts/deps.sh --fuzz   also a clang recent enough for the libFuzzer targets (clang 14 lacks what <expected> needs)
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  libzip-dev zip libplist-dev libhowardhinnant-date-dev tzdata
  libimobiledevice-dev libusbmuxd-dev prometheus-cpp-dev
  libavcodec-dev libswscale-dev libavutil-dev libx264-dev libx265-dev libyuv-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev libsrtp2-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-nice gstreamer1.0-libav
  chromium
)

# libFuzzer and the sanitizer runtimes of clang 19, and its symbolizer for readable crash stacks.
if [ "${1:-}" = "--fuzz" ]; then
  PKGS+=(clang-19 libclang-rt-19-dev llvm-19)
fi
# The clang build of the programs (libstdc++ 12's <expected> needs a clang newer than 16).
if [ "${1:-}" = "--clang" ]; then
  PKGS+=(clang-19)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps: all present"
fi
