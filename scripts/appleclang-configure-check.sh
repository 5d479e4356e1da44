#!/usr/bin/env bash
# Configures the project as a Mac would (CMake sees AppleClang on Darwin, the tests, emulated host and benchmarks
# off) and fails when a product C++ or Objective-C++ source would be compiled without a C++ standard flag: CMake's
# standard flags come from per-compiler, per-language tables, and a file compiled in the compiler's default dialect
# fails on a Mac only, far from the CMake line that caused it. Nothing is built; the compiler is Zig's clang (see
# scripts/macos-check.sh, which fetches it) presenting itself as AppleClang, and the dependencies are Debian's.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

cache="${NOLVO_CACHE:-$HOME/.cache/nolvo}"
zig="$cache/zig-0.11.0/zig"
if [ ! -x "$zig" ]; then
  # The macOS compile check fetches the toolchain; with one file it finishes quickly.
  bash scripts/macos-check.sh src/base/text.cpp >/dev/null
fi

work="$(mktemp -d)"
[ -n "${APPLECLANG_CHECK_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# CMake identifies AppleClang by this macro. Linking is refused at once: Zig would build libc++ for the target
# first, minutes a configure does not need; CMake then identifies the compiler from an object file, and its probes
# build static libraries (see the toolchain file).
for tool in cc c++; do
  cat >"$work/bin/$tool" <<WRAP
#!/bin/sh
# Found set but empty in CMake's Objective-C++ probes, where clang rejects it.
[ -n "\${SOURCE_DATE_EPOCH:-}" ] || unset SOURCE_DATE_EPOCH
for a in "\$@"; do
  case "\$a" in -c|-E|-S|-fsyntax-only) exec "$zig" $tool -target aarch64-macos -D__apple_build_version__=15000040 "\$@" ;; esac
done
echo "\$0: linking is not available in this check" >&2
exit 1
WRAP
  chmod +x "$work/bin/$tool"
done
cat >"$work/toolchain.cmake" <<TC
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_C_COMPILER "$work/bin/cc")
set(CMAKE_CXX_COMPILER "$work/bin/c++")
set(CMAKE_OBJCXX_COMPILER "$work/bin/c++")
# Xcode's tool, which CMake requires on Darwin; never run here.
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Debian's dependency packages stand in for Homebrew's: the check is about flags, not about linking.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(CMAKE_PREFIX_PATH /usr /usr/lib/x86_64-linux-gnu/cmake /usr/share/cmake)
TC

export ZIG_GLOBAL_CACHE_DIR="$cache/zig-global-cache" ZIG_LOCAL_CACHE_DIR="$work/zig-local-cache"
if ! cmake -S "$root" -B "$work/build" -G Ninja --toolchain "$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DNOLVO_TESTS=OFF -DNOLVO_EMULATOR=OFF -DNOLVO_BENCH=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "appleclang-configure-check: configure failed" >&2
  exit 1
fi
for lang in CXX OBJCXX; do
  grep -q "The $lang compiler identification is AppleClang" "$work/configure.log" ||
    { cat "$work/configure.log" >&2; echo "appleclang-configure-check: CMake did not see AppleClang ($lang)" >&2; exit 1; }
done

python3 - "$root" "$work/build/compile_commands.json" <<'PY'
import json, re, shlex, sys
root, path = sys.argv[1], sys.argv[2]
std = re.compile(r"^-std=(c|gnu)\+\+(23|2b|26|2c)$")
checked, bad = [], []
for e in json.load(open(path)):
    rel = e["file"].removeprefix(root + "/")
    if not rel.startswith(("src/", "sim-video/")) or not rel.endswith((".cpp", ".mm")):
        continue
    checked.append(rel)
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    flags = [a for a in args if a.startswith("-std=")]
    if not any(std.match(a) for a in flags):
        bad.append(f"{rel}: {' '.join(flags) or 'no -std= flag'}")
# Without the Objective-C++ file the check would pass for want of the case it exists for.
if not any(f.endswith(".mm") for f in checked):
    sys.exit("appleclang-configure-check: no Objective-C++ source configured (is APPLE set?)")
for b in bad:
    print("FAIL " + b)
print(f"{len(checked) - len(bad)} of {len(checked)} product sources get a C++23 flag")
sys.exit(1 if bad else 0)
PY
