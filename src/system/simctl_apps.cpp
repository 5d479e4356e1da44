// App operations of Simctl: install (with archive preparation), removal and listing.
#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "system/install_zip.h"
#include "system/plist.h"
#include "system/simctl.h"

namespace nolvo::system {

using base::Error;
using base::Fail;
using base::Json;

// A case-sensitive substring search for lower-case marks, so text with capitals must be lowered
// first or matches are missed. One mark anywhere in the text is enough.
bool isSimIncompatibleBuild(std::string_view lowered) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "not compatible", "architecture", "built for a device", "does not support this device",
      "ixuserpresentableerrordomain"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return lowered.find(m) != std::string_view::npos; });
}

base::Status Simctl::InstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& path) {
  auto prepared = prepareSimctlInstall(path);
  // Errors from the preparation are returned as they are, without the "simctl install" prefix.
  if (!prepared) return Fail(prepared.error());
  auto out = exec_->Output(ctx, "xcrun", {"simctl", "install", udid, prepared->path});
  // Runs before the result is examined, so success and failure both release what was prepared, but
  // only after Output has returned, since the command is given prepared->path.
  prepared->cleanup();
  if (out) return {};
  // The message is tested before any wrapping, and a match replaces the command's own text
  // altogether.
  if (isSimIncompatibleBuild(base::ToLower(out.error().message()))) {
    return Fail(Error("simulator requires a simulator build (a sim-arch .app/.ipa), not a device .ipa"));
  }
  return Fail(base::Wrap(out.error(), "simctl install"));
}

base::Status Simctl::UninstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& bundleID) {
  auto out = exec_->Output(ctx, "xcrun", {"simctl", "uninstall", udid, bundleID});
  if (!out) return Fail(base::Wrap(out.error(), "simctl uninstall"));
  return {};
}

base::Result<std::vector<InstalledApp>> decodeListApps(std::string_view data) {
  auto root = ParsePlist(data);
  if (!root) return Fail(root.error());
  if (!root->is_object()) {
    return Fail(base::Errorf("plist: cannot unmarshal {} into a dictionary of apps", base::JsonTypeName(*root)));
  }
  std::vector<InstalledApp> apps;
  for (auto it = root->begin(); it != root->end(); ++it) {
    std::string type, id, display, name;
    auto st = base::JsonFields(it.value())
                  .Str("ApplicationType", type)
                  .Str("CFBundleIdentifier", id)
                  .Str("CFBundleDisplayName", display)
                  .Str("CFBundleName", name)
                  .Finish();
    // Checked before the type filter, so one malformed entry fails the whole listing even if it is
    // not a user app.
    if (!st) return Fail(base::Wrap(st.error(), "plist: entry " + base::Quote(it.key())));
    if (type != "User") continue;
    InstalledApp app;
    // The dictionary key stands in for an empty identifier. The name falls back in turn: an empty
    // display name with CFBundleName "Example" gives "Example", and with both empty the bundle id
    // is used, so BundleID must be set first.
    app.BundleID = id.empty() ? it.key() : id;
    app.Name = !display.empty() ? display : !name.empty() ? name : app.BundleID;
    apps.push_back(std::move(app));
  }
  // Entries with equal bundle ids keep the order in which the dictionary gave them.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const InstalledApp& a, const InstalledApp& b) { return a.BundleID < b.BundleID; });
  return apps;
}

base::Result<std::vector<InstalledApp>> Simctl::ListApps(const base::ContextPtr& ctx, const std::string& udid) {
  auto out = exec_->Output(ctx, "xcrun", {"simctl", "listapps", udid});
  if (!out) return Fail(base::Wrap(out.error(), "simctl listapps"));
  auto apps = decodeListApps(*out);
  if (!apps) return Fail(base::Wrap(apps.error(), "simctl: decode listapps plist"));
  return apps;
}

}  // namespace nolvo::system
