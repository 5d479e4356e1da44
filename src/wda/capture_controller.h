// The capture back end of a device's video stream: the WDA runner client, or the simulator capture helper.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "wda/capture.h"

namespace nolvo::wda {

// Implementations are safe for use from several threads at once.
class CaptureController {
 public:
  virtual ~CaptureController() = default;

  // Asks the encoder of capture session `id` for a key frame now.
  virtual base::Status ForceKeyframe(const base::ContextPtr& ctx, std::int64_t id) = 0;
  // Host name or address at which the capture ports are reachable.
  virtual std::string Host() const = 0;
  // Changes the encoder's target bitrate (bits per second).
  virtual base::Status SetBitrate(const base::ContextPtr& ctx, std::int64_t id, int bitrate) = 0;
  // Starts an encoder session and opens its port.
  virtual base::Result<CaptureSession> StartCapture(const base::ContextPtr& ctx, const CaptureConfig& cfg) = 0;
  // Stops the session.
  virtual base::Status StopCapture(const base::ContextPtr& ctx, std::int64_t id) = 0;
};

}  // namespace nolvo::wda
