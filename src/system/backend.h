// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The physical-device seam: what the agent needs from the device services of attached iPhones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "system/device.h"
#include "system/exec.h"

namespace nolvo::system {

// A tunnel to a device's developer services.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Status Close() = 0;
  // Whose tunnel it is, for the log ("" when there is nothing to add).
  virtual std::string Describe() const { return ""; }
};

// A loopback listener whose connections are relayed to a port on the device.
class Forwarding {
 public:
  virtual ~Forwarding() = default;
  virtual base::Status Close() = 0;
  virtual int LocalPort() const = 0;
};

// A device that was plugged out (and maybe in again) since it was prepared: what was set up for it is stale.
inline const base::ErrorKind kDeviceDetached{"device detached"};

using TunnelPtr = std::shared_ptr<Tunnel>;
using ForwardingPtr = std::shared_ptr<Forwarding>;

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Relays a loopback port to devicePort on the device: the same port number when samePort is set,
  // otherwise a free one chosen at call time.
  virtual base::Result<ForwardingPtr> Forward(const base::ContextPtr& ctx, const std::string& udid, int devicePort,
                                              bool samePort) = 0;
  virtual base::Result<ProcessPtr> LaunchTest(const base::ContextPtr& ctx, const TestLaunchSpec& spec) = 0;
  virtual base::Result<std::vector<RealDevice>> ListDevices(const base::ContextPtr& ctx) = 0;
  virtual base::Result<system::Preflight> Preflight(const base::ContextPtr& ctx, const std::string& udid,
                                                    const std::string& bundleID) = 0;
  virtual base::Result<TunnelPtr> StartTunnel(const base::ContextPtr& ctx, const std::string& udid) = 0;
  // Blocks while the device stays attached as it was at the call; then fails with kDeviceDetached. Ends with ctx's
  // error. A backend that cannot tell just waits for ctx.
  virtual base::Status WatchAttachment(const base::ContextPtr& ctx, [[maybe_unused]] const std::string& udid) {
    ctx->Wait();
    return base::Fail(ctx->Err().value_or(base::Error(base::kCanceled)));
  }
};

using DeviceBackendPtr = std::shared_ptr<DeviceBackend>;

}  // namespace nolvo::system
