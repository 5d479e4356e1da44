// What viewers cost and how fast they see a picture, end to end: the built nolvo-ios serves emulated simulators to
// the local gateway, and C++ WebRTC viewers (webrtcbin, H.264, 360x640 at 30 fps) in this process join through
// the gateway's signalling. Prints:
//   - time from opening a viewer to its first decoded frame, for the first viewer of a device (the capture starts,
//     no key frame cached) and for viewers joining a running stream (served from the cached key frame);
//   - the agent process's CPU, threads, RSS and open descriptors with 1, 4 and 8 viewers on one device, and the
//     increment per extra viewer.
// Figures only, never pass/fail; the machine's load shows in them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "emulated_agent.h"
#include "gateway_viewer.h"

using namespace std::chrono_literals;
using nolvo::testing::EmulatedAgent;
using nolvo::testing::EmulatedPhone;
using nolvo::testing::GatewayViewer;

namespace {

struct ProcFigures {
  double cpu_s = 0;  // user + system
  long threads = 0, rss_kb = 0, fds = 0;
};

ProcFigures Read(pid_t pid) {
  ProcFigures f;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th fields of the line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string t; rest >> t;) v.push_back(t);
  if (v.size() > 12) f.cpu_s = static_cast<double>(std::stol(v[11]) + std::stol(v[12])) / sysconf(_SC_CLK_TCK);
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) ++f.fds;
  return f;
}

GatewayViewer::Options ViewerOn(const std::string& udid) {
  GatewayViewer::Options o;
  o.device = udid;
  o.width = 360;
  o.height = 640;
  o.fps = 30;
  o.peer.codecs = {"H264"};
  o.peer.loopback = false;
  return o;
}

// Opens a viewer and waits for its first frame; -1 when none came.
long FirstFrameMs(EmulatedAgent& host, const std::string& udid, std::unique_ptr<GatewayViewer>* keep = nullptr) {
  auto v = GatewayViewer::Open(host.gw.Port(), ViewerOn(udid));
  if (!v || !v->Peer().WaitDecodedFrames(1, 30s)) return -1;
  long ms = v->TimeToFirstFrame()->count();
  if (keep) *keep = std::move(v);
  return ms;
}

void PrintSeries(const char* what, std::vector<long> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s n=%zu  median %5ld ms  min %5ld ms  max %5ld ms\n", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
}

}  // namespace

int main() {
  std::vector<EmulatedPhone> phones{{"BE4C0000-0000-4000-8000-000000000000", "Warm-up Phone", 750, 1334},
                                    {"BE4C0000-0000-4000-8000-000000000001", "Bench Phone 1", 750, 1334},
                                    {"BE4C0000-0000-4000-8000-000000000002", "Bench Phone 2", 750, 1334},
                                    {"BE4C0000-0000-4000-8000-000000000003", "Bench Phone 3", 750, 1334}};
  EmulatedAgent host(phones);
  if (!host.Ready(phones.size(), 120s)) {
    std::fprintf(stderr, "the devices did not join:\n%s\n", host.agent->Stderr().c_str());
    return 1;
  }
  // GStreamer's first pipeline in each process (registry, plugin loading) is not what a viewer pays later.
  if (FirstFrameMs(host, phones[0].udid) < 0) {
    std::fprintf(stderr, "warm-up viewer saw no frame:\n%s\n", host.agent->Stderr().c_str());
    return 1;
  }

  std::vector<long> cold, cached;
  std::vector<std::unique_ptr<GatewayViewer>> holders;
  for (std::size_t i = 1; i < phones.size(); ++i) {
    std::unique_ptr<GatewayViewer> first;
    long ms = FirstFrameMs(host, phones[i].udid, &first);
    if (ms >= 0) cold.push_back(ms);
    for (int k = 0; k < 4 && first; ++k) {
      if (long m = FirstFrameMs(host, phones[i].udid); m >= 0) cached.push_back(m);
    }
    holders.push_back(std::move(first));  // keeps the stream, and so the CPU load, the same for the next phones
  }
  std::printf("time from opening a viewer to its first decoded frame (H.264 360x640@30):\n");
  if (!cold.empty()) PrintSeries("  first viewer of a device (capture starts, nothing cached)", cold);
  if (!cached.empty()) PrintSeries("  viewer joining a running stream (cached key frame)", cached);
  holders.clear();
  std::this_thread::sleep_for(70s);  // past the capture linger: only one stream runs below

  std::printf("\nagent process with N viewers on one device (H.264 360x640@30), over 10 s each:\n");
  std::printf("  %3s %9s %8s %9s %5s %14s\n", "N", "CPU %", "threads", "RSS MiB", "fds", "fps per viewer");
  std::vector<std::unique_ptr<GatewayViewer>> viewers;
  ProcFigures at1{};
  double cpu1 = 0;
  for (int n : {1, 4, 8}) {
    while (static_cast<int>(viewers.size()) < n) {
      auto v = GatewayViewer::Open(host.gw.Port(), ViewerOn(phones[1].udid));
      if (!v || !v->Peer().WaitDecodedFrames(1, 30s)) {
        std::fprintf(stderr, "viewer %zu saw no frame\n", viewers.size() + 1);
        return 1;
      }
      viewers.push_back(std::move(v));
    }
    std::this_thread::sleep_for(3s);
    std::vector<int> frames0;
    for (auto& v : viewers) frames0.push_back(v->Peer().DecodedFrames());
    auto t0 = std::chrono::steady_clock::now();
    ProcFigures a = Read(host.agent->pid());
    std::this_thread::sleep_for(10s);
    ProcFigures b = Read(host.agent->pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double frames = 0;
    for (std::size_t i = 0; i < viewers.size(); ++i) frames += viewers[i]->Peer().DecodedFrames() - frames0[i];
    double cpu = 100.0 * (b.cpu_s - a.cpu_s) / wall;
    std::printf("  %3d %8.1f%% %8ld %9.1f %5ld %14.1f\n", n, cpu, b.threads, b.rss_kb / 1024.0, b.fds,
                frames / n / wall);
    if (n == 1) {
      at1 = b;
      cpu1 = cpu;
    } else {
      std::printf("      per viewer beyond the first: CPU %.2f%%, threads %.1f, RSS %.2f MiB, fds %.1f\n",
                  (cpu - cpu1) / (n - 1), static_cast<double>(b.threads - at1.threads) / (n - 1),
                  (b.rss_kb - at1.rss_kb) / 1024.0 / (n - 1), static_cast<double>(b.fds - at1.fds) / (n - 1));
    }
  }
  return 0;
}
