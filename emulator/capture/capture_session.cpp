#include "emulator/capture/capture_session.h"

#include <chrono>

#include "base/log.h"

namespace nolvo::emulator {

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
  Frame frame(cfg.width, cfg.height);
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
    std::uint64_t pts = MonotonicMicros();
    if (pts <= last_pts) pts = last_pts + 1000;
    last_pts = pts;
    if (int b = pending_bitrate_.exchange(0); b > 0) encoder_->SetBitrate(b);
    RenderScreen(snapshot_(), frame, WallMicros(), WallMicros(), frame_no++);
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
