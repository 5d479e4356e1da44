// App management on a device: the optional AppManager and the download of an install archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "system/device.h"

namespace nolvo::system {
class Simctl;
}

namespace nolvo::bridge {

using system::InstalledApp;

class AppManager {
 public:
  virtual ~AppManager() = default;
  virtual base::Status InstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& path) = 0;
  virtual base::Result<std::vector<InstalledApp>> ListApps(const base::ContextPtr& ctx, const std::string& udid) = 0;
  virtual base::Status UninstallApp(const base::ContextPtr& ctx, const std::string& udid,
                                    const std::string& bundle_id) = 0;
};

// The simulator's app manager: the simctl adapter.
std::shared_ptr<AppManager> SimctlAppManager(std::shared_ptr<system::Simctl> simctl);

inline constexpr std::uint64_t kInstallDownloadLimit = 2048ULL << 20;

struct Download {
  std::string path;
  std::function<void()> cleanup;  // removes the whole temporary directory
};

// Streams url into a fresh temporary directory as "app.ipa", reading at most limit + 1 bytes.
base::Result<Download> downloadToTemp(const base::ContextPtr& ctx, const std::string& url, std::uint64_t limit);

}  // namespace nolvo::bridge
