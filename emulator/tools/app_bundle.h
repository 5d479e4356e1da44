// Reads what `simctl install` needs from an app: an .app directory, or an .ipa / zip holding one.
#pragma once

#include <string>

#include "base/error.h"

namespace nolvo::emulator {

// Where the bundle was found: an .app directory, Payload/X.app in an .ipa, or X.app at the top of a plain zip
// (which `simctl install` refuses and `devicectl` takes).
enum class AppSource { Directory, Ipa, TopLevelZip };

struct AppBundleInfo {
  AppSource source = AppSource::Directory;
  std::string bundle_id;
  std::string name;           // CFBundleDisplayName, else CFBundleName, else the bundle id
  bool device_build = false;  // built for iPhoneOS (not the simulator)
  std::string team{};         // the signing team a development build's seal names ("" when none)
};

// An .app directory (its name must end in .app), or an archive holding one.
base::Result<AppBundleInfo> ReadAppBundle(const std::string& path);

}  // namespace nolvo::emulator
