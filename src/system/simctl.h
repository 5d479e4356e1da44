// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Simctl: the adapter over `xcrun simctl` — simulator listing, and the app operations (install, removal,
// listing) that serve as a simulator's app manager.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "system/device.h"
#include "system/exec.h"

namespace nolvo::system {

class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx) = 0;
};

// Stateless apart from its Exec; safe to use from several threads.
class Simctl : public Lister {
 public:
  explicit Simctl(ExecPtr exec) : exec_(std::move(exec)) {}

  // Every simulator simctl knows, unavailable ones and other platforms included.
  // Failures: "simctl list devices: %w", "simctl: decode devices json: %w".
  base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx) override;

  // Installs from an .app directory, an .ipa, or a zip holding one top-level .app.
  // Failures: "simctl install: %w", or the simulator-build message for device builds.
  base::Status InstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& path);
  // Failure: "simctl uninstall: %w".
  base::Status UninstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& bundleID);
  // The user-installed apps, sorted by bundle id.
  // Failures: "simctl listapps: %w", "simctl: decode listapps plist: %w".
  base::Result<std::vector<InstalledApp>> ListApps(const base::ContextPtr& ctx, const std::string& udid);

 private:
  ExecPtr exec_;
};

std::shared_ptr<Simctl> NewSimctl(ExecPtr exec);

// "com.apple.CoreSimulator.SimRuntime.iOS-17-5" -> "iOS 17.5"; "custom-1-2" -> "custom 1.2".
std::string friendlyOS(std::string_view runtimeID);

// The available devices whose state is exactly "Booted" and whose runtime contains ".iOS-", in input order.
std::vector<Device> BootedIOS(const std::vector<Device>& devices);

// Whether an install failure text (already lower-cased) says the build is not for the simulator.
bool isSimIncompatibleBuild(std::string_view lowered);

// Decodes the JSON of `simctl list devices --json` (the cause of "simctl: decode devices json: %w").
base::Result<std::vector<Device>> decodeDevicesJSON(std::string_view data);
// Decodes the property list of `simctl listapps` into the sorted user apps (the cause of
// "simctl: decode listapps plist: %w").
base::Result<std::vector<InstalledApp>> decodeListApps(std::string_view data);

}  // namespace nolvo::system
