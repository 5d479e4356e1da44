// Figures for the emulated display: render + encode one frame at phone sizes with H.264 and H.265 on one
// encoder thread, as each emulated simulator runs. Reports frames per second sustained and CPU ms per frame
// (process CPU time, so encoder helper threads count too).
#include <benchmark/benchmark.h>

// Builds to an empty benchmark when the emulator is left out of the tree (NOLVO_SKIP_MODULES=emulator).
#if __has_include("emulator/video/encoder.h")
#include <ctime>

#include "emulator/video/encoder.h"
#include "emulator/video/screen.h"

namespace {

using nolvo::emulator::EncoderConfig;
using nolvo::emulator::Frame;
using nolvo::emulator::RenderScreen;
using nolvo::emulator::ScreenState;
using nolvo::emulator::VideoEncoder;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_RenderEncode(benchmark::State& state) {
  EncoderConfig cfg;
  cfg.codec = state.range(0) == 0 ? nolvo::scrcpy::CodecH264 : nolvo::scrcpy::CodecH265;
  cfg.width = static_cast<int>(state.range(1));
  cfg.height = static_cast<int>(state.range(2));
  cfg.fps = 30;
  cfg.bitrate = cfg.width > 1000 ? 6'000'000 : 4'000'000;
  auto enc = VideoEncoder::Open(cfg);
  if (!enc) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  ScreenState screen;
  screen.typed_text = "benchmark";
  Frame frame(cfg.width, cfg.height);
  // The opening key frame and the encoder's lazy set-up are left out, so short runs show the steady state;
  // the periodic key frames (every 2 s) stay in.
  RenderScreen(screen, frame, 0, 0, 0);
  if (auto first = (*enc)->Encode(frame, 0, false); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  std::uint64_t n = 0, bytes = 0;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const std::uint64_t i = n + 1;
    screen.AddTouch(static_cast<int>(i * 37 % 1170), static_cast<int>(i * 91 % 2532), i % 2 == 0);
    RenderScreen(screen, frame, i * 33333, i * 33333, i);
    auto units = (*enc)->Encode(frame, i * 33333, false);
    if (!units) {
      state.SkipWithError(units.error().message().c_str());
      return;
    }
    for (const auto& u : *units) bytes += u.picture.size();
    ++n;
  }
  const double cpu_ms = (CpuSeconds() - cpu0) * 1000.0 / static_cast<double>(n ? n : 1);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpu_ms;
  state.counters["sims_at_30fps_per_core"] = 1000.0 / (30.0 * cpu_ms);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000.0 / static_cast<double>(n ? n : 1);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int codec : {0, 1}) {
    b->Args({codec, 720, 1560});
    b->Args({codec, 1170, 2532});
  }
  // No fixed minimum time: pick it with --benchmark_min_time (a few seconds give steady figures).
  b->ArgNames({"h265", "w", "h"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RenderEncode)->Apply(Sizes);

void BM_RenderOnly(benchmark::State& state) {
  ScreenState screen;
  Frame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::uint64_t n = 0;
  for (auto _ : state) RenderScreen(screen, frame, n, n, n), ++n;
}
BENCHMARK(BM_RenderOnly)->Args({720, 1560})->Args({1170, 2532})->Unit(benchmark::kMicrosecond);

}  // namespace
#endif

BENCHMARK_MAIN();
