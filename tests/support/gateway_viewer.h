// A C++ viewer that joins a device through the local gateway's viewer signalling, as the viewer page does: it
// makes its offer before joining and sends it once the device reports the stream ready, trades candidates, keeps the session alive, and decodes the
// video with a TestViewer. Closing it closes the gateway connection (the gateway then stops the session).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_viewer.h"

namespace nolvo::testing {

class GatewayViewer {
 public:
  struct Options {
    std::string device;
    int width = 0, height = 0, fps = 30;  // what the viewer asks the device for; 0 leaves it to the device
    TestViewer::Options peer;
  };

  // Connects to the gateway on 127.0.0.1:port; null with a message on stderr when that fails.
  static std::unique_ptr<GatewayViewer> Open(int port, Options opts);
  ~GatewayViewer();
  GatewayViewer(const GatewayViewer&) = delete;
  GatewayViewer& operator=(const GatewayViewer&) = delete;

  TestViewer& Peer();
  std::string Session();  // the id the gateway gave this viewer, once admitted
  std::chrono::steady_clock::time_point OpenedAt() const;
  // Time from opening to the first decoded frame, once there is one.
  std::optional<std::chrono::milliseconds> TimeToFirstFrame();
  // Signalling messages received from the gateway (JSON texts), oldest first; waits for one matching pred.
  std::vector<std::string> Messages();
  std::optional<std::string> WaitMessage(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds limit);
  // Sends one signalling message to the gateway.
  void Signal(const std::string& method, const std::string& params_json = "{}");
  bool Closed();  // the gateway closed the connection

  struct Impl;

 private:
  explicit GatewayViewer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvo::testing
