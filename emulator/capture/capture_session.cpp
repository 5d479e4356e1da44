#include "emulator/capture/capture_session.h"

#include <chrono>
#include <optional>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/log.h"
#include "emulator/display/display.h"

namespace nolvo::emulator {
namespace {

// The capture's view of the simulator's display: the freshest published picture, each one used once, scaled
// to the capture's size. The display may appear, be re-created or vanish while the capture runs.
class DisplayFeed {
 public:
  enum class Got { kNoDisplay, kNothingNew, kPicture };

  explicit DisplayFeed(std::string path) : path_(std::move(path)) {}
  ~DisplayFeed() { sws_freeContext(sws_); }
  DisplayFeed(const DisplayFeed&) = delete;
  DisplayFeed& operator=(const DisplayFeed&) = delete;

  // Waits up to `wait` for the next picture the renderer publishes and scales it into out. A picture already
  // used is not used again, so every encoded frame shows a later moment than the one before.
  Got Next(Frame& out, std::chrono::milliseconds wait) {
    if (!ensureOpen()) return Got::kNoDisplay;
    reader_->MarkActive();  // keeps the renderer at full rate
    const std::uint64_t seq = reader_->WaitFrame(reader_->Seq(), wait);
    if (reader_->Replaced()) {
      reader_.reset();  // re-created or removed: look again next time
      return Got::kNothingNew;
    }
    if (used_ && seq == used_seq_) return Got::kNothingNew;
    // The writer reuses a buffer two pictures later: a scale that loses that race is simply redone.
    for (int attempt = 0; attempt < 3; ++attempt) {
      DisplayView v = reader_->Front();
      if (v.width < 2 || v.height < 2 || v.pixel_format != kPixelFormatY420) return Got::kNoDisplay;
      if (used_ && v.seq == used_seq_) return Got::kNothingNew;
      sws_ = sws_getCachedContext(sws_, v.width, v.height, AV_PIX_FMT_YUV420P, out.width(), out.height(),
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws_) return Got::kNoDisplay;
      std::uint8_t* dst[3] = {out.plane(0), out.plane(1), out.plane(2)};
      const int dst_stride[3] = {out.stride(0), out.stride(1), out.stride(2)};
      sws_scale(sws_, v.planes, v.strides, 0, v.height, dst, dst_stride);
      if (reader_->Intact(v)) {
        used_ = true;
        used_seq_ = v.seq;
        return Got::kPicture;
      }
    }
    return Got::kNothingNew;
  }

 private:
  bool ensureOpen() {
    if (path_.empty()) return false;
    if (reader_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_at_) return false;
    auto r = DisplayReader::Open(path_);
    if (!r) {
      retry_at_ = now + std::chrono::seconds(1);
      return false;
    }
    reader_.emplace(std::move(*r));
    used_ = false;
    return true;
  }

  const std::string path_;
  std::optional<DisplayReader> reader_;
  std::chrono::steady_clock::time_point retry_at_{};
  bool used_ = false;
  std::uint64_t used_seq_ = 0;
  SwsContext* sws_ = nullptr;
};

}  // namespace

std::uint64_t MonotonicMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::uint64_t WallMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

base::Result<std::unique_ptr<CaptureSession>> CaptureSession::Start(const CaptureParams& p, Snapshot snapshot) {
  std::unique_ptr<CaptureSession> s(new CaptureSession(p, std::move(snapshot)));
  auto enc = VideoEncoder::Open(p.encoder);
  if (!enc) return base::Fail(enc.error());
  s->encoder_ = std::move(*enc);
  s->params_.encoder = s->encoder_->config();
  s->bitrate_ = s->params_.encoder.bitrate;
  auto srv = CaptureServer::Listen(fmt::format("capture {}", p.id), [raw = s.get()] { raw->RequestKeyframe(); });
  if (!srv) return base::Fail(srv.error());
  s->server_ = std::move(*srv);
  s->thread_ = std::thread([raw = s.get()] { raw->Loop(); });
  return s;
}

CaptureSession::~CaptureSession() { Stop(); }

void CaptureSession::SetBitrate(int bitrate) {
  pending_bitrate_ = bitrate;
  bitrate_ = bitrate;
}

base::OrderedJson CaptureSession::Describe() {
  const auto& e = params_.encoder;
  base::OrderedJson j;
  j["id"] = params_.id;
  j["codec"] = std::string(scrcpy::String(e.codec));
  j["framing"] = "scrcpy";
  j["width"] = e.width;
  j["height"] = e.height;
  j["fps"] = e.fps;
  j["bitrate"] = static_cast<std::int64_t>(bitrate_.load());
  j["port"] = server_->port();
  j["clients"] = server_->ClientCount();
  j["source"] = "screenshot";
  return j;
}

void CaptureSession::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (server_) server_->Close();
}

void CaptureSession::Loop() {
  const auto& cfg = params_.encoder;
  const auto period = std::chrono::microseconds(1'000'000 / cfg.fps);
  constexpr std::chrono::milliseconds kMaxWait{20};
  Frame frame(cfg.width, cfg.height);
  DisplayFeed feed(params_.display_path);
  std::uint64_t frame_no = 0, last_pts = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
    }
    // Late ticks are skipped rather than bunched: the stream stays real time.
    auto now = std::chrono::steady_clock::now();
    next += period;
    if (next < now) next = now + period;

    // Nobody watching: spend no CPU. The next client forces a key frame, which brings its parameter sets.
    if (server_->ClientCount() == 0) {
      force_key_ = true;
      continue;
    }
    // The display's next picture (waiting at most about a frame); without a display, the screen drawn here.
    switch (feed.Next(frame, std::min<std::chrono::milliseconds>(kMaxWait, std::chrono::ceil<std::chrono::milliseconds>(period)))) {
      case DisplayFeed::Got::kPicture:
        break;
      case DisplayFeed::Got::kNothingNew:
        continue;  // the renderer is behind: nothing to show yet
      case DisplayFeed::Got::kNoDisplay:
        RenderScreen(snapshot_(), frame, WallMicros(), WallMicros(), frame_no++);
        break;
    }
    std::uint64_t pts = MonotonicMicros();
    if (pts <= last_pts) pts = last_pts + 1000;
    last_pts = pts;
    if (int b = pending_bitrate_.exchange(0); b > 0) encoder_->SetBitrate(b);
    auto units = encoder_->Encode(frame, pts, force_key_.exchange(false));
    if (!units) {
      base::Logf(fmt::format("capture {}", params_.id), "encode failed: {}", units.error().message());
      continue;
    }
    for (auto& u : *units) {
      server_->Publish(u.key, u.pts_us, scrcpy::Bytes::Adopt(std::move(u.picture)),
                       scrcpy::Bytes::Adopt(std::move(u.param_sets)));
    }
  }
}

}  // namespace nolvo::emulator
