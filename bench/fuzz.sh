#!/usr/bin/env bash
# Fuzz campaign (not a CI test): builds the libFuzzer targets of fuzz/ into build-fuzz with clang 19 and runs each
# for a while into a scratch corpus seeded from fuzz/corpus/<target>, then prints per target the runs, execs/s,
# coverage (cov and ft of libFuzzer's last status line), the size of the corpus and the crashes found. A target
# that crashes (or times out, runs out of memory or leaks) is restarted for the rest of its time, up to 8 times;
# every failing input is kept in <out>/<target>/artifacts/ and belongs in fuzz/corpus/<target>/ once looked at
# (slow-unit-* there are inputs that took over 10 s, listed but not counted as crashes).
#   bench/fuzz.sh [-t SECONDS (600)] [-j PARALLEL (1)] [-o OUT (build-fuzz/campaign)] [--no-build] [TARGET...]
# Targets are the names of fuzz/corpus/ (scrcpy, gateway, ...); none named: all of them. Runs at nice 19 with
# -rss_limit_mb=2048 and -timeout=10.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=600 parallel=1 out=build-fuzz/campaign build=1 targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) secs="$2"; shift 2 ;;
    -j) parallel="$2"; shift 2 ;;
    -o) out="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^nolvo_fuzz(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz: no target $t (no fuzz/corpus/$t)" >&2; exit 2; }
done

dir=build-fuzz
if [ "$build" = 1 ]; then
  command -v clang++-19 >/dev/null 2>&1 || bash scripts/deps.sh --fuzz
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  else
    launcher=()
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DNOLVO_FUZZ=ON -DNOLVO_TESTS=OFF -DNOLVO_EMULATOR=OFF \
      -DNOLVO_BENCH=OFF -DNOLVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" "${launcher[@]}"
  fi
  nice -n 19 cmake --build "$dir" -j 2 --target "${targets[@]/%/_fuzz}"
fi

# GLib keeps some allocations for the life of the process (UBSan's options are built into the targets).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
# Stacks with function names and lines: the sanitizers here find no symbolizer unless it is named.
for s in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$s" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"
    break
  fi
done
# The zip target writes each input to a file and extracts it: memory is quicker than the disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

# run TARGET: fuzzes until its time is used, restarting after each failure; writes OUT/TARGET/summary.
run() {
  local t="$1" d="$out/$1" bin="$PWD/$dir/bin/$1_fuzz"
  rm -rf "$d"
  mkdir -p "$d/corpus" "$d/artifacts"
  local start=$SECONDS session=0 runs=0 n
  while :; do
    local left=$((start + secs - SECONDS))
    [ "$left" -gt 0 ] && [ "$session" -lt 9 ] || break
    session=$((session + 1))
    nice -n 19 "$bin" -max_total_time="$left" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$d/artifacts/" "$d/corpus" "fuzz/corpus/$t" >"$d/log.$session" 2>&1 || true
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/log.$session" | tail -1)
    [ -n "$n" ] || n=$(grep -ao '^#[0-9]*' "$d/log.$session" | tail -1 | tr -d '#')
    runs=$((runs + ${n:-0}))
    grep -q '^Done [0-9]* runs' "$d/log.$session" && break
  done
  local elapsed=$((SECONDS - start))
  [ "$elapsed" -gt 0 ] || elapsed=1
  # The last status line ("#N  DONE  cov: C ft: F corp: U/S ...") of the last session.
  local last cov ft corp crashes
  last=$(grep -a '^#[0-9].*cov: ' "$d/log.$session" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")
  # Slow units are only noted: on a loaded machine at nice 19 a quick input can wait seconds for the CPU.
  crashes=$(find "$d/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  printf '%s %s %s %s %s %s %s %s\n' "$t" "$elapsed" "$runs" "$((runs / elapsed))" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$crashes" >"$d/summary"
  echo "fuzz: $t done: $runs runs in ${elapsed}s, cov ${cov:--}, ft ${ft:--}, $crashes failing inputs"
}

mkdir -p "$out"
echo "fuzz: ${#targets[@]} targets, ${secs}s each, $parallel at a time, into $out"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
wait

echo
printf '| %-15s | %7s | %11s | %8s | %6s | %7s | %-12s | %7s |\n' target seconds runs execs/s cov ft corpus crashes
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' -----------------  --------- ------------- ---------- -------- --------- -------------- ---------
for t in "${targets[@]}"; do
  read -r name elapsed runs rate cov ft corp crashes <"$out/$t/summary"
  printf '| %-15s | %7s | %11s | %8s | %6s | %7s | %-12s | %7s |\n' "$name" "$elapsed" "$runs" "$rate" "$cov" "$ft" "$corp" "$crashes"
done
for t in "${targets[@]}"; do
  for a in "$out/$t"/artifacts/*; do
    [ -e "$a" ] && echo "fuzz: $t: $a"
  done
done
exit 0
