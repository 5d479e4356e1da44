// Builds the WDA runner with the host's xcodebuild: for simulators (an xctestrun to launch it with) and, signed,
// for iPhones (installed with devicectl). The source is the carried tree, extracted once per snapshot, or an
// external checkout.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "system/device.h"
#include "system/exec.h"
#include "system/writer.h"
#include "wdabuild/tree.h"

namespace nolvo::wdabuild {

class Builder {
 public:
  system::ExecPtr Exec;
  TreePtr Src;         // the carried tree, or null
  std::string SrcDir;  // an external checkout to build instead ("" = none)
  bool Force = false;  // re-extract the carried tree even when current
  system::WriterPtr Out;  // progress lines; null = none
  // Set by a device build that ran: the xctestrun it made (an iPhone's runner is launched from it).
  std::string DeviceXCTestRun;

  // Builds for the iOS Simulator and returns the produced xctestrun's path.
  base::Result<std::string> SetupSim(const base::ContextPtr& ctx);
  // Builds the signed runner and installs it on udid (unless skip_install); a dry run only prints the plan.
  // Returns the runner app's path.
  base::Result<std::string> BuildDevice(const base::ContextPtr& ctx, const std::string& team, const std::string& udid,
                                        bool skip_install, bool dry_run);

  struct Source {
    std::string dir, derived;
  };
  // kind: "sim" or "device".
  base::Result<Source> prepareSource(const std::string& kind);

 private:
  base::Status runXcodebuild(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                             const std::string& log_name);
  base::Result<std::string> dryRunDevice(const std::string& team, const std::string& udid, bool skip_install);
  template <class... A>
  void progress(fmt::format_string<A...> f, A&&... a);
};

std::vector<std::string> deviceBuildArgs(const std::string& source, const std::string& derived, const std::string& team);
// The newest WebDriverAgentRunner_iphonesimulator*.xctestrun under <derived>/Build/Products (ties by name,
// descending).
base::Result<std::string> locateSimXCTestRun(const std::string& derived);
// The newest WebDriverAgentRunner_iphoneos*.xctestrun that a device build left under <home>/wda/*/build-device.
base::Result<std::string> locateDeviceXCTestRun(const std::string& home);
// The newest WebDriverAgentRunner_iphoneos*.xctestrun under <derived>/Build/Products.
base::Result<std::string> locateDeviceBuildXCTestRun(const std::string& derived);
// The device xctestrun to launch an iPhone's runner from: the one `wda build` recorded (recorded, from the
// configuration) while it exists, else the newest under the home's wda folder.
base::Result<std::string> resolveDeviceXCTestRun(const std::string& home, const std::string& recorded);
// The runner (test host) bundle id an xctestrun states, "" when it states none; an unreadable file is an error.
base::Result<std::string> xctestrunHostBundleID(const std::string& path);
// The device to install onto: the requested one when attached, else the only one attached.
base::Result<std::string> PickDeviceUDID(const std::vector<system::RealDevice>& devices, const std::string& requested);
// "none connected", or "connected: " and each device as UDID "name".
std::string deviceListHint(const std::vector<system::RealDevice>& devices);

}  // namespace nolvo::wdabuild
