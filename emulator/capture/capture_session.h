// One running screen capture: a paced grab -> encode -> publish loop feeding a CaptureServer. The picture is
// the simulator's shared display, scaled to the capture's size, as a real runner captures the simulator's own
// screen; a runner without a display draws its screen state instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "emulator/capture/capture_server.h"
#include "emulator/video/encoder.h"
#include "emulator/video/screen.h"

namespace nolvo::emulator {

struct CaptureParams {
  std::int64_t id = 0;
  EncoderConfig encoder;
  std::string display_path;  // the simulator's display; empty: draw the screen state
};

class CaptureSession {
 public:
  using Snapshot = std::function<ScreenState()>;

  // Opens the encoder and the port, then starts the loop.
  static base::Result<std::unique_ptr<CaptureSession>> Start(const CaptureParams& p, Snapshot snapshot);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  std::int64_t id() const { return params_.id; }
  int port() const { return server_->port(); }
  void RequestKeyframe() { force_key_ = true; }
  void SetBitrate(int bitrate);
  void DropClients() { server_->DropAll(); }
  // The record the runner answers with: id, codec, framing, width, height, fps, bitrate, port, clients, source.
  base::OrderedJson Describe();
  void Stop();

 private:
  CaptureSession(const CaptureParams& p, Snapshot s) : params_(p), snapshot_(std::move(s)) {}
  void Loop();

  CaptureParams params_;
  Snapshot snapshot_;
  std::unique_ptr<VideoEncoder> encoder_;  // loop thread only once started
  std::unique_ptr<CaptureServer> server_;
  std::atomic<bool> force_key_{true};
  std::atomic<int> bitrate_{0};  // the current target, bits per second
  std::atomic<int> pending_bitrate_{0};
  std::thread thread_;

  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
};

// Monotonic microseconds.
std::uint64_t MonotonicMicros();
// Wall-clock microseconds since the Unix epoch.
std::uint64_t WallMicros();

}  // namespace nolvo::emulator
