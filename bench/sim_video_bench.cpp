// Figures for nolvo-sim-video on the emulated host: capture-to-packet latency (the time strip the simulator's
// screen carries, read back from each decoded frame, against the packet's arrival) and CPU per frame, for a
// 1179x2556 screen encoded native and into a 720x1280 fit box, in H.264 and H.265; beside them the runner
// emulator's own capture of the same screen at the same size, and the helper's idle cost with no client.
// A timed harness: it prints figures and never fails on them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "decoder.h"
#include "emulated_device.h"
#include "scrcpy/reader.h"
#include "scrcpy/source.h"
#include "wda/client.h"

namespace {

using namespace std::chrono_literals;
using nolvo::testing::BinDir;
using nolvo::testing::Child;

constexpr int kW = 1179, kH = 2556;
constexpr std::chrono::milliseconds kWarm = 1500ms, kWindow = 8000ms;

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t i = close + 2;
  while (i < s.size()) {
    auto j = s.find(' ', i);
    fields.push_back(s.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t WallMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Figures {
  int frames = 0;
  int width = 0, height = 0;
  std::vector<double> latency_ms;
  double kbps = 0;
};

// Reads the framed stream on fd for the window (after a warm-up), decoding every access unit.
Figures Watch(int fd, nolvo::scrcpy::Codec codec, pid_t pid_a, pid_t pid_b, double* cpu_a, double* cpu_b) {
  Figures f;
  nolvo::testing::Decoder dec(codec);
  std::vector<std::uint8_t> config;
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  bool counting = false;
  double a0 = 0, b0 = 0;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  nolvo::scrcpy::FdSource src(fd);
  nolvo::scrcpy::Reader reader(src);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!counting && now - start >= kWarm) {
      counting = true;
      a0 = CpuSeconds(pid_a);
      b0 = pid_b > 0 ? CpuSeconds(pid_b) : 0;
    }
    if (now - start >= kWarm + kWindow) break;
    auto packet = reader.ReadPacket();
    if (!packet) break;
    const std::uint64_t arrived = WallMicros();
    const std::size_t n = packet->Payload.size();
    if (packet->IsConfig) {
      config.assign(packet->Payload.begin(), packet->Payload.end());
      continue;
    }
    std::vector<std::uint8_t> au = config;  // parameter sets ahead of every unit: harmless to the decoder
    au.insert(au.end(), packet->Payload.begin(), packet->Payload.end());
    std::vector<nolvo::testing::DecodedPicture> pics;
    dec.Decode(au.data(), au.size(), pics);
    if (!counting) continue;
    bytes += n;
    for (const auto& p : pics) {
      ++f.frames;
      f.width = p.width;
      f.height = p.height;
      if (p.strip && *p.strip <= arrived && arrived - *p.strip < 10'000'000) {
        f.latency_ms.push_back(static_cast<double>(arrived - *p.strip) / 1000.0);
      }
    }
  }
  const double secs = std::chrono::duration<double>(kWindow).count();
  *cpu_a = CpuSeconds(pid_a) - a0;
  *cpu_b = pid_b > 0 ? CpuSeconds(pid_b) - b0 : 0;
  f.kbps = static_cast<double>(bytes) * 8 / 1000 / secs;
  return f;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void Print(const char* what, const Figures& f, double cpu_helper, double cpu_runner) {
  const double fps = f.frames / std::chrono::duration<double>(kWindow).count();
  std::printf("%-34s %4dx%-4d %5.1f fps %6.0f kbit/s  latency p50 %5.1f ms p95 %5.1f ms  CPU/frame: capture %5.2f ms, "
              "screen drawing %5.2f ms\n",
              what, f.width, f.height, fps, f.kbps, Pct(f.latency_ms, 0.5), Pct(f.latency_ms, 0.95),
              f.frames ? cpu_helper * 1000 / f.frames : 0.0, f.frames ? cpu_runner * 1000 / f.frames : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  nolvo::testing::EmulatedDevice dev;
  auto d = nolvo::testing::BootedPhone("B3B3B3B3-1111-4222-8333-444455556666", "Bench", kW, kH);
  if (!dev.Start(d)) {
    std::fprintf(stderr, "runner did not start\n");
    return 1;
  }
  const pid_t runner = dev.runner->child.pid();
  const std::string devdir = BinDir() + "/../emulator-devdir";
  std::printf("nolvo-sim-video on a %dx%d emulated screen (60 fps target, 6 Mbit/s), %lld s windows\n", kW, kH,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));

  // How soon a first client gets a picture: helper start to its port, and connect to the first key frame, for the
  // small fit box a first browser viewer asks for (the helper started for each, as the agent starts it).
  {
    std::vector<double> port_ms, frame_ms;
    for (int i = 0; i < 6; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      Child helper(BinDir() + "/nolvo-sim-video",
                   {"--udid", d.udid, "--port", "0", "--codec", "h264", "--width", "360", "--height", "640"},
                   {{"NOLVO_EMULATOR_HOME", dev.home.path}, {"DEVELOPER_DIR", devdir}});
      auto port = helper.WaitFor(R"(listening on 127\.0\.0\.1:(\d+))", 30s);
      if (!port) {
        std::fprintf(stderr, "helper did not start:\n%s\n", helper.Stderr().c_str());
        return 1;
      }
      const auto t1 = std::chrono::steady_clock::now();
      int fd = Connect(std::stoi(*port));
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      nolvo::scrcpy::FdSource src(fd);
      nolvo::scrcpy::Reader reader(src);
      auto packet = reader.ReadPacket();
      while (packet && packet->IsConfig) packet = reader.ReadPacket();
      const auto t2 = std::chrono::steady_clock::now();
      if (packet && i > 0) {  // the first pays for the disk cache
        port_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        frame_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      ::close(fd);
      helper.Terminate();
    }
    std::printf("helper start to its port: median %.1f ms; connect to first key frame (h264, fit box 360x640): median "
                "%.1f ms, max %.1f ms\n",
                Pct(port_ms, 0.5), Pct(frame_ms, 0.5), Pct(frame_ms, 1.0));
    std::fflush(stdout);
  }

  struct Config {
    const char* name;
    const char* codec;
    int box_w, box_h;
  } configs[] = {{"h264 native", "h264", 0, 0},
                 {"h264 fit box 720x1280", "h264", 720, 1280},
                 {"h265 native", "h265", 0, 0},
                 {"h265 fit box 720x1280", "h265", 720, 1280}};
  for (const auto& c : configs) {
    Child helper(BinDir() + "/nolvo-sim-video",
                 {"--udid", d.udid, "--port", "0", "--codec", c.codec, "--width", std::to_string(c.box_w), "--height",
                  std::to_string(c.box_h)},
                 {{"NOLVO_EMULATOR_HOME", dev.home.path}, {"DEVELOPER_DIR", devdir}});
    auto port = helper.WaitFor(R"(listening on 127\.0\.0\.1:(\d+))", 30s);
    if (!port) {
      std::fprintf(stderr, "helper did not start:\n%s\n", helper.Stderr().c_str());
      return 1;
    }
    if (c.box_w == 0) {
      // Idle: the helper with no client (the screen drawn once a second).
      std::this_thread::sleep_for(1s);
      const double c0 = CpuSeconds(helper.pid());
      std::this_thread::sleep_for(5s);
      std::printf("%-34s idle, no client: %.2f %% of a core\n", (std::string("helper ") + c.name).c_str(),
                  (CpuSeconds(helper.pid()) - c0) / 5 * 100);
    }
    int fd = Connect(std::stoi(*port));
    double cpu_h = 0, cpu_r = 0;
    Figures f = Watch(fd, std::string(c.codec) == "h265" ? nolvo::scrcpy::CodecH265 : nolvo::scrcpy::CodecH264,
                      helper.pid(), runner, &cpu_h, &cpu_r);
    ::close(fd);
    Print((std::string("helper ") + c.name).c_str(), f, cpu_h, cpu_r);
    helper.Terminate();
    std::this_thread::sleep_for(1500ms);  // the screen falls back to its idle rate

    // The runner's own capture at the size the helper delivered.
    nolvo::wda::CaptureConfig cfg;
    cfg.Width = f.width;
    cfg.Height = f.height;
    cfg.FPS = 60;
    cfg.Bitrate = 6'000'000;
    cfg.Codec = c.codec;
    auto ctx = nolvo::base::Context::Background();
    auto cap = dev.client->StartCapture(ctx, cfg);
    if (!cap) {
      std::fprintf(stderr, "runner capture: %s\n", cap.error().message().c_str());
      continue;
    }
    fd = Connect(cap->Port);
    double cpu_run = 0, unused = 0;
    Figures g = Watch(fd, std::string(c.codec) == "h265" ? nolvo::scrcpy::CodecH265 : nolvo::scrcpy::CodecH264, runner,
                      0, &cpu_run, &unused);
    ::close(fd);
    (void)dev.client->StopCapture(ctx, cap->ID);
    Print((std::string("runner capture ") + c.name).c_str(), g, cpu_run, 0);
  }
  return 0;
}
