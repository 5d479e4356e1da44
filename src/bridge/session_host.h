// What a viewer session needs from its device bridge, as a narrow interface: the bridge implements it, and tests
// can wire a session to a real stream without a gateway.
#pragma once

#include "base/metrics.h"
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nolvo::bridge {

class Stream;
class Session;

// Interprets the bytes of a viewer's "control" data channel.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // One message of the channel, binary or text, as its bytes. Never blocks for long.
  virtual void Handle(std::span<const std::uint8_t> msg) = 0;
  // The session stopped: signals the handler's tasks to end and returns at once (an item under way finishes
  // within its own limit; queued ones are abandoned). Later messages are ignored. Idempotent.
  virtual void Quit() = 0;
};

class SessionHost {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SessionHost() = default;
  // The device's capture stream.
  virtual Stream& stream() = 0;
  // Signalling through the gateway; failures are logged by the host, never returned.
  virtual void sendSignal(std::string_view method, const base::OrderedJson& params) = 0;
  virtual void sendNotification(std::string_view method, const base::OrderedJson& params) = 0;
  // The session stopped: forget it unless another session has taken its id meanwhile.
  virtual void removeSession(const std::string& id, const Session* s) = 0;
  // Clock for liveness, RTCP time stamps and the key-frame replay window.
  virtual Clock::time_point now() = 0;
  // The control handler of a new session (may be null: control messages are then ignored).
  virtual std::unique_ptr<ControlHandler> newControlHandler(const std::string& session_id) = 0;
  // The device's metric series (none for a host without a device).
  virtual base::metrics::Labels metricLabels() const { return {}; }
};

}  // namespace nolvo::bridge
