// Physical iPhones: the device source that offers only devices passing every readiness gate, and the device agent
// whose runner is an XCTest run on the device, reached through loopback forwards (after a user-space tunnel on
// iOS 17 and later).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/device_agent.h"
#include "agent/manager.h"
#include "agent/supervisor.h"
#include "base/context.h"
#include "base/error.h"
#include "system/backend.h"
#include "system/device.h"

namespace nolvo::agent {

// The runner's screen-capture port on the device in the carried WDA source.
inline constexpr int kDefaultVideoPort = 9200;

class RealDeviceSource : public DeviceSource {
 public:
  RealDeviceSource(system::DeviceBackendPtr backend, std::string wdaBundleID)
      : backend_(std::move(backend)), wdaBundleID_(std::move(wdaBundleID)) {}

  // The attached devices that are present, paired, in developer mode, with the disk image mounted and the runner
  // installed, in the backend's order. Unready devices and preflight errors are logged and skipped; only a
  // listing failure is returned.
  ReadyDevicesResult ReadyDevices(const base::ContextPtr& ctx) override;

 private:
  const system::DeviceBackendPtr backend_;
  const std::string wdaBundleID_;
};

std::shared_ptr<RealDeviceSource> NewRealDeviceSource(system::DeviceBackendPtr backend, std::string wdaBundleID);

// The major iOS version of an OS text ("iOS 17.2", "16.7.5"); 0 when it cannot be read.
int iosMajor(std::string_view os);
// iOS 17 and later reach developer services through a user-space tunnel.
bool NeedsTunnel(std::string_view os);

struct RealDeviceParams {
  system::DeviceBackendPtr Backend{};  // required
  system::Device Device{};
  int WDAPort = 0;         // local port, also the runner's port on the device; required
  std::string WDAURL{};    // empty: http://127.0.0.1:<WDAPort>
  int VideoPort = 0;       // the runner's capture port, forwarded to the same local port; <= 0: 9200
  std::string BundleID{};  // the installed runner; required
  std::string Gateway{};
  std::string OrgKey{};
  std::string NamePrefix{};
  std::string Country{};
  std::int64_t Bitrate = 0;
  bool AdaptiveBitrate = false;
  int MaxViewers = 0;
  bool NeedsTunnel = false;  // start a user-space tunnel before forwarding
  nolvo::agent::SupervisorConfig SupervisorConfig{};  // runner supervision timing
  std::function<void()> OnStop{};
};

// The agent of one physical device: its preparation opens the tunnel and both forwards (undone last-first on
// failure and at clean-up), its supervisor launches the runner through the backend.
base::Result<std::shared_ptr<DeviceAgent>> NewRealDeviceAgent(RealDeviceParams p);

}  // namespace nolvo::agent
