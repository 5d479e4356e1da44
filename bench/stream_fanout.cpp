// Fan-out cost of the capture stream: real encoded video (the emulator's encoder, 1080x2340, 6 Mbps) served at
// 60 fps on a loopback capture port, read by one Stream and delivered to 1, 4 and 16 no-op sinks. Prints, per
// sink count, the time from the packet's write to the last sink's call (median, p99), process CPU per access
// unit, and the bytes copied per access unit for the extra sinks (0 when every sink shares the one buffer).
#if __has_include("emulator/video/encoder.h")
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bridge/stream.h"
#include "emulator/video/encoder.h"
#include "emulator/video/screen.h"
#include "scrcpy/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using nolvo::bridge::AccessUnit;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Encoded {
  bool config = false, key = false;
  std::vector<std::uint8_t> data;
};

// Four seconds of the emulated display, encoded once up front so the encoder's cost stays out of the figures.
std::vector<Encoded> EncodeClip(int frames) {
  nolvo::emulator::EncoderConfig cfg;
  cfg.codec = nolvo::scrcpy::CodecH264;
  cfg.width = 1080;
  cfg.height = 2340;
  cfg.fps = 60;
  cfg.bitrate = 6'000'000;
  auto enc = nolvo::emulator::VideoEncoder::Open(cfg);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().message().c_str());
    std::exit(1);
  }
  std::vector<Encoded> out;
  nolvo::emulator::ScreenState screen;
  screen.device_name = "Fan-out";
  nolvo::emulator::Frame frame(cfg.width, cfg.height);
  for (int i = 0; i < frames; ++i) {
    std::uint64_t t = static_cast<std::uint64_t>(i) * 16'667;
    nolvo::emulator::RenderScreen(screen, frame, t, t, static_cast<std::uint64_t>(i));
    auto units = (*enc)->Encode(frame, t, i % 120 == 0);
    if (!units) continue;
    for (auto& u : *units) {
      if (!u.param_sets.empty()) out.push_back({true, false, u.param_sets});
      out.push_back({false, u.key, u.picture});
    }
  }
  return out;
}

// A capture back end whose port replays the clip at 60 fps and notes when each packet was written.
class ClipCapture : public nolvo::wda::CaptureController {
 public:
  explicit ClipCapture(const std::vector<Encoded>& clip) : clip_(clip) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::jthread([this] { Serve(); });
  }
  ~ClipCapture() override {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
  }
  void Serve() {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    auto next = Clock::now();
    std::uint64_t pts = 1;
    for (const auto& p : clip_) {
      if (!p.config) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(16'667);
        pts += 16'667;
        std::lock_guard lk(mu);
        written[pts] = Clock::now();
      }
      std::uint64_t flags = (p.config ? nolvo::scrcpy::kFlagConfig : 0) | (p.key ? nolvo::scrcpy::kFlagKeyFrame : 0);
      if (!nolvo::scrcpy::WritePacket(fd, flags, p.config ? 0 : pts, p.data)) break;
    }
    done = true;
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
  }
  nolvo::base::Status ForceKeyframe(const nolvo::base::ContextPtr&, std::int64_t) override { return {}; }
  std::string Host() const override { return "127.0.0.1"; }
  nolvo::base::Status SetBitrate(const nolvo::base::ContextPtr&, std::int64_t, int) override { return {}; }
  nolvo::base::Result<nolvo::wda::CaptureSession> StartCapture(const nolvo::base::ContextPtr&,
                                                               const nolvo::wda::CaptureConfig& cfg) override {
    nolvo::wda::CaptureSession s;
    s.ID = 1;
    s.Codec = "h264";
    s.Framing = "scrcpy";
    s.Width = cfg.Width;
    s.Height = cfg.Height;
    s.FPS = 60;
    s.Port = port_;
    return s;
  }
  nolvo::base::Status StopCapture(const nolvo::base::ContextPtr&, std::int64_t) override { return {}; }

  std::mutex mu;  // guards written
  std::map<std::uint64_t, Clock::time_point> written;  // by pts
  std::atomic<bool> done{false};

 private:
  const std::vector<Encoded>& clip_;
  int lfd_ = -1;
  int port_ = 0;
  std::jthread server_;
};

// The first sink of a set notes the storage it was handed, the others compare theirs with it (a different
// buffer would be a copy), and the last one notes when it was called.
struct SinkSet {
  std::mutex mu;  // guards seen
  std::vector<Clock::time_point> seen;
  std::atomic<std::uint64_t> copied{0};
  std::atomic<const std::uint8_t*> current{nullptr};
};

class NoopSink : public nolvo::bridge::Sink {
 public:
  NoopSink(SinkSet* set, bool first, bool last) : set_(set), first_(first), last_(last) {}
  void WriteAU(const AccessUnit& au) override {
    if (first_) {
      set_->current = au.Data.data();
    } else if (au.Data.data() != set_->current.load()) {
      set_->copied += au.Data.size();
    }
    if (last_) {
      std::lock_guard lk(set_->mu);
      set_->seen.push_back(Clock::now());
    }
  }

 private:
  SinkSet* set_;
  bool first_, last_;
};

void RunOne(const std::vector<Encoded>& clip, int sinks) {
  auto cap = std::make_shared<ClipCapture>(clip);
  auto stream = nolvo::bridge::Stream::NewStream(cap, "", 0, false, nullptr);
  SinkSet set;
  std::vector<std::shared_ptr<NoopSink>> all;
  for (int i = 0; i < sinks; ++i) {
    // Zero-padded ids keep the subscribers' order, so the last one is called last.
    stream->Subscribe(fmt::format("s{:02}", i), std::make_shared<NoopSink>(&set, i == 0, i == sinks - 1));
  }
  double cpu0 = CpuSeconds();
  if (!stream->EnsureStarted(nolvo::base::Context::Background(), 1080, 2340, 60)) {
    std::fprintf(stderr, "start failed\n");
    std::exit(1);
  }
  while (!cap->done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu = CpuSeconds() - cpu0;
  stream->Stop();

  std::vector<double> lat_us;
  {
    std::lock_guard lk(set.mu), lk2(cap->mu);
    std::size_t i = 0;
    for (const auto& [pts, t] : cap->written) {
      if (i >= set.seen.size()) break;
      lat_us.push_back(std::chrono::duration<double, std::micro>(set.seen[i] - t).count());
      ++i;
    }
  }
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double p) { return lat_us.empty() ? 0.0 : lat_us[static_cast<std::size_t>(p * (lat_us.size() - 1))]; };
  std::printf("sinks=%-3d AUs=%-4zu write->last sink: median %7.1f us  p99 %7.1f us   CPU/AU %6.1f us   bytes copied/AU for extra sinks: %llu\n",
              sinks, lat_us.size(), pct(0.5), pct(0.99), lat_us.empty() ? 0.0 : cpu * 1e6 / lat_us.size(),
              static_cast<unsigned long long>(lat_us.empty() ? 0 : set.copied.load() / lat_us.size()));
}

}  // namespace

int main() {
  nolvo::base::LogSetSink([](std::string_view) {});
  std::printf("encoding the clip (1080x2340, 60 fps, 6 Mbps, H.264)...\n");
  auto clip = EncodeClip(240);
  std::size_t bytes = 0;
  for (const auto& e : clip) bytes += e.data.size();
  std::printf("clip: %zu packets, %.1f KiB per packet on average\n", clip.size(),
              static_cast<double>(bytes) / 1024.0 / static_cast<double>(clip.size()));
  for (int sinks : {1, 4, 16}) RunOne(clip, sinks);
  return 0;
}
#else
int main() { return 0; }
#endif
