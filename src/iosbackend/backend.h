// The device-services backend for attached iPhones: listing, readiness, developer tunnels, loopback port forwards
// and the runner's XCTest run. Device protocols go through libimobiledevice and libusbmuxd; what they lack (the
// iOS 17 user-space tunnel, the XCTest runner protocol) goes through the tunnel daemon and Xcode's own test runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "system/backend.h"
#include "system/exec.h"

namespace nolvo::iosbackend {

// Where the tunnel daemon listens.
struct Endpoint {
  std::string Host{};
  int Port = 0;

  bool operator==(const Endpoint&) const = default;
};

inline constexpr int kDefaultTunneldPort = 60105;

// The tunnel daemon's endpoint from NOLVO_TUNNELD_HOST / NOLVO_TUNNELD_PORT (passed in as read from the
// environment): the host falls back to NOLVO_TUNNELD_AGENT_HOST's value (agentHost) and then 127.0.0.1; the port
// is the default unless the value is a whole number 1..65535.
Endpoint tunneldEndpoint(const std::string& host, const std::string& port, const std::string& agentHost = {},
                         int defaultPort = kDefaultTunneldPort);

struct Options {
  // Runs xcodebuild for the XCTest run; unset: the OS.
  system::ExecPtr Exec{};
  // The device build's xctestrun; unset: the one `wda build` recorded (wda_device_xctestrun), else the newest one
  // under the home directory.
  std::function<base::Result<std::string>()> XCTestRun{};
};

// New backend; pairDir holds the pairing records of tunnels of its own.
std::shared_ptr<system::DeviceBackend> New(std::string pairDir, Options opts = {});

}  // namespace nolvo::iosbackend
