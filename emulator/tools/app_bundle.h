// Reads what `simctl install` needs from an app: an .app directory, or an .ipa / zip holding one.
#pragma once

#include <string>

#include "base/error.h"

namespace nolvo::emulator {

struct AppBundleInfo {
  std::string bundle_id;
  std::string name;           // CFBundleDisplayName, else CFBundleName, else the bundle id
  bool device_build = false;  // built for iPhoneOS (not the simulator)
};

base::Result<AppBundleInfo> ReadAppBundle(const std::string& path);

}  // namespace nolvo::emulator
