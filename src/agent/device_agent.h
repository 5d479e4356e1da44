// DeviceAgent serves one device end to end: preparation, the WDA runner's supervisor, and once the runner has
// been healthy the device's gateway bridge, until the bridge ends or the agent is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/manager.h"
#include "agent/supervisor.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/apps.h"
#include "bridge/bridge.h"
#include "system/device.h"
#include "system/exec.h"
#include "system/writer.h"
#include "wda/capture_controller.h"

namespace nolvo::agent {

// Undoes a preparation step.
using PrepareCleanup = std::function<void()>;

struct DeviceAgentParams {
  system::Device Device{};
  std::string WDAURL{};  // "http://127.0.0.1:<port>" of the device's runner
  std::shared_ptr<nolvo::agent::Supervisor> Supervisor{};  // made by the factory, not yet running
  std::string Gateway{};  // join URL
  std::string OrgKey{};
  std::string NamePrefix{};  // put directly in front of the device name
  std::string Country{};     // may be empty
  std::int64_t Bitrate = 0;  // encoder ceiling, bits per second
  bool AdaptiveBitrate = false;
  int MaxViewers = 0;
  bool Verbose = false;
  std::shared_ptr<wda::CaptureController> Capture{};  // unset: the runner's own capture
  std::shared_ptr<bridge::AppManager> Apps{};
  // Per-device set-up before the runner is supervised; may hand back a clean-up (an empty function means none).
  std::function<base::Result<PrepareCleanup>(const base::ContextPtr&)> Prepare{};
  // Runs beside the supervisor from the preparation on; an error it returns ends the agent with that error (a
  // physical device plugged out makes the tunnel and forwards of its preparation stale). Unset: nothing watched.
  std::function<base::Status(const base::ContextPtr&)> Watch{};
  // Runs once when the agent has completely stopped.
  std::function<void()> OnStop{};
};

class DeviceAgent : public AgentRunner {
 public:
  explicit DeviceAgent(DeviceAgentParams p) : params_(std::move(p)) {}

  // Blocks for the life of the agent. On the way out, in this order: the agent context is cancelled, the
  // supervisor's thread is awaited (it kills the runner), the preparation is undone, OnStop runs.
  base::Status Run(const base::ContextPtr& ctx) override;
  // Shuts the running bridge down, if there is one; before the runner has been healthy it does nothing.
  void GracefulStop() override;
  std::string UDID() const override { return params_.Device.UDID; }

  // NamePrefix followed directly by the device name.
  std::string DeviceName() const;
  // "physical" for a physical device, otherwise "virtual".
  std::string deviceKind() const;
  // The bridge's configuration for this device.
  bridge::Config bridgeConfig() const;

  const DeviceAgentParams& params() const { return params_; }

 private:
  base::Status runBridge(const base::ContextPtr& ctx);
  std::string tag() const { return "agent " + params_.Device.UDID; }

  const DeviceAgentParams params_;
  std::mutex mu_;  // guards bridge_; never held while calling into the bridge
  std::shared_ptr<bridge::Bridge> bridge_;
};

// Never fails.
std::shared_ptr<DeviceAgent> NewDeviceAgent(DeviceAgentParams p);

// The simulator runner's launch: xcodebuild test-without-building on the xctestrun for this simulator, with
// TEST_RUNNER_USE_PORT so the runner serves on port. Both output streams go to sink (null: discarded).
system::ProcSpec BuildWDASpec(const std::string& udid, int port, const std::string& xctestrun,
                              system::WriterPtr sink);

}  // namespace nolvo::agent
