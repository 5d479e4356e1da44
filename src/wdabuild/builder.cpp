#include "wdabuild/builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/text.h"
#include "config/config.h"
#include "system/plist.h"

namespace nolvo::wdabuild {

using base::Error;
using base::Fail;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProject = "WebDriverAgent.xcodeproj";
constexpr const char* kSimPattern = "WebDriverAgentRunner_iphonesimulator*.xctestrun";
constexpr const char* kDevicePattern = "WebDriverAgentRunner_iphoneos*.xctestrun";

// Gives xcodebuild a non-null sink when there is neither a log file nor a progress writer.
class DiscardWriter : public system::Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

// For display only: words are not quoted, so a path with a space reads as two words in the printed
// plan.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing.
bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Pairs the sink with its name so that a failure message can point at the log even when the file
// could not be opened.
struct Log {
  std::string path;  // the text naming it in messages
  system::WriterPtr sink;
};

}  // namespace

// The result of the write is dropped on purpose: a progress line that cannot be written must not
// fail a build.
template <class... A>
void Builder::progress(fmt::format_string<A...> f, A&&... a) {
  if (Out) (void)Out->Write(fmt::format(f, std::forward<A>(a)...) + "\n");
}

base::Result<Builder::Source> Builder::prepareSource(const std::string& kind) {
  if (!SrcDir.empty()) {
    if (!IsDir(SrcDir + "/" + kProject))
      return Fail(base::Errorf("no {} under --ios-anvil-dir {}", kProject, SrcDir));
    progress("using external ios-anvil checkout: {}", SrcDir);
    return Source{SrcDir, SrcDir + "/DerivedData-nolvo-" + kind};
  }
  if (!Src) return Fail(Error("no embedded WDA source in this build (and no --ios-anvil-dir given)"));
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  auto fp = Fingerprint(*Src);
  if (!fp) return Fail(fp.error());
  // The home is made first and private, whichever command is the first to need it.
  if (auto st = config::MkdirAll(*dir); !st) return Fail(st.error());
  const std::string base = *dir + "/wda/" + *fp;
  const std::string src = base + "/src";
  if (Force) {
    std::error_code ec;
    fs::remove_all(src, ec);
    if (ec) return Fail(base::Errorf("wda --force: clear {}: {}", src, ec.message()));
  }
  auto extracted = Extract(*Src, *fp, src);
  if (!extracted) return Fail(extracted.error());
  if (*extracted)
    progress("extracted the bundled WebDriverAgent source (snapshot {}) \u2192 {}", *fp, src);
  else
    progress("bundled WebDriverAgent source already extracted (snapshot {}): {}", *fp, src);
  return Source{src, base + "/build-" + kind};
}

base::Status Builder::runXcodebuild(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                                    const std::string& log_name) {
  // The log: the configuration directory's file, else the progress sink (or nothing) with a note saying why.
  Log log{"(unavailable)", Out ? Out : std::make_shared<DiscardWriter>()};
  if (auto dir = config::Dir(); dir && config::MkdirAll(*dir)) {
    const std::string path = *dir + "/" + log_name;
    if (auto f = system::FileWriter::Append(path)) log = Log{path, *f};
    else log.path = path + " (unwritable)";
  }
  progress("running xcodebuild (this compiles WebDriverAgent \u2014 full Xcode required; first build takes a few "
           "minutes)");
  progress("build log: {}", log.path);
  system::ProcSpec spec;
  spec.Name = "xcodebuild";
  spec.Args = args;
  spec.Stdout = log.sink;
  spec.Stderr = log.sink;
  auto proc = Exec->Start(ctx, spec);
  if (!proc) {
    // The executor's own text already says "start xcodebuild: …".
    const Error& cause = proc.error().cause() ? *proc.error().cause() : proc.error();
    return Fail(base::Wrapf(cause, "start xcodebuild: {} (is full Xcode installed? `xcode-select -p` should point at "
                                   "Xcode.app)",
                            cause));
  }
  // The child runs in a process group of its own, so a Ctrl-C at the terminal reaches only us: a cancelled
  // context ends it, instead of leaving a build running after the command has gone.
  auto p = *proc;
  base::Status waited;
  {
    base::CancelHook hook(ctx, [p] { (void)p->Kill(); });
    waited = p->Wait();
  }
  if (ctx && ctx->Err())
    return Fail(base::Errorf("xcodebuild interrupted ({}) \u2014 full log: {}", *ctx->Err(), log.path));
  if (!waited) return Fail(base::Errorf("xcodebuild failed: {} \u2014 full log: {}", waited.error(), log.path));
  return {};
}

// Prepare, build, locate: each step needs the result of the one before, and the first failure ends
// the run.
base::Result<std::string> Builder::SetupSim(const base::ContextPtr& ctx) {
  auto src = prepareSource("sim");
  if (!src) return Fail(src.error());
  if (auto st = runXcodebuild(ctx,
                              {"build-for-testing", "-project", src->dir + "/" + kProject, "-scheme",
                               "WebDriverAgentRunner", "-destination", "generic/platform=iOS Simulator",
                               "-derivedDataPath", src->derived},
                              "wda-setup.log");
      !st)
    return Fail(st.error());
  // The file name has a variable part after the prefix, so it is searched for rather than
  // composed.
  auto run = locateSimXCTestRun(src->derived);
  if (!run) return Fail(run.error());
  progress("built: {}", *run);
  return *run;
}

// Shared by the real build and the dry run, so the printed plan shows the arguments a build would
// get. The team goes in as a build setting that overrides the project's, and
// -allowProvisioningUpdates lets xcodebuild create or update signing assets itself.
std::vector<std::string> deviceBuildArgs(const std::string& source, const std::string& derived, const std::string& team) {
  return {"build-for-testing", "-project", source + "/" + kProject, "-scheme", "WebDriverAgentRunner", "-destination",
          "generic/platform=iOS", "-derivedDataPath", derived, "-allowProvisioningUpdates", "DEVELOPMENT_TEAM=" + team};
}

// Composes the paths prepareSource would choose, without extracting or checking them. The returned
// app path therefore need not exist.
base::Result<std::string> Builder::dryRunDevice(const std::string& team, const std::string& udid, bool skip_install) {
  // These placeholders stay in the plan when there is no external checkout and the configuration
  // directory, the carried tree or its fingerprint is unavailable; a dry run does not fail for
  // that.
  std::string source = "<extracted embedded snapshot>/src";
  std::string derived = "<extracted embedded snapshot>/build-device";
  if (!SrcDir.empty()) {
    source = SrcDir;
    derived = SrcDir + "/DerivedData-nolvo-device";
  } else if (auto dir = config::Dir(); dir && Src) {
    if (auto fp = Fingerprint(*Src)) {
      source = *dir + "/wda/" + *fp + "/src";
      derived = *dir + "/wda/" + *fp + "/build-device";
    }
  }
  const std::string app = derived + "/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app";
  progress("dry run \u2014 nothing executed. Plan:");
  progress("  xcodebuild {}", Join(deviceBuildArgs(source, derived, team)));
  if (skip_install)
    progress("  (install skipped: --skip-install)");
  else
    progress("  xcrun {}", Join({"devicectl", "device", "install", "app", "--device", udid.empty() ? "<UDID>" : udid, app}));
  return app;
}

base::Result<std::string> Builder::BuildDevice(const base::ContextPtr& ctx, const std::string& team,
                                               const std::string& udid, bool skip_install, bool dry_run) {
  const std::string t = base::TrimSpace(team);
  if (t.empty())
    return Fail(Error("a signing team is required \u2014 pass --team <TEAM_ID> (Xcode \u25B8 Settings \u25B8 Accounts "
                      "shows yours)"));
  // The trimmed team is the one used everywhere: a pasted blank must not end up in DEVELOPMENT_TEAM.
  if (dry_run) return dryRunDevice(t, udid, skip_install);
  auto src = prepareSource("device");
  if (!src) return Fail(src.error());
  if (auto st = runXcodebuild(ctx, deviceBuildArgs(src->dir, src->derived, t), "wda-device-build.log"); !st)
    return Fail(base::Wrapf(st.error(),
                            "{}\n(hint: signed device builds need that team's account added in Xcode \u25B8 Settings "
                            "\u25B8 Accounts)",
                            st.error()));
  const std::string app = src->derived + "/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app";
  if (!IsDir(app)) return Fail(base::Errorf("build finished but the runner app is missing at {} \u2014 see the build log", app));
  auto run = locateDeviceBuildXCTestRun(src->derived);
  if (!run) return Fail(run.error());
  DeviceXCTestRun = *run;
  progress("built (signed, team {}): {}", t, app);
  if (skip_install) return app;
  progress("installing the runner onto {} via devicectl...", udid);
  if (auto out = Exec->Output(ctx, "xcrun", {"devicectl", "device", "install", "app", "--device", udid, app}); !out)
    return Fail(base::Wrapf(out.error(), "install onto {} failed: {}\n(is the iPhone unlocked, connected, and trusted?)",
                            udid, out.error()));
  progress("installed onto {}", udid);
  return app;
}

namespace {

// The newest file named prefix*.xctestrun directly in any of dirs; "" when there is none.
std::string newestXCTestRun(const std::vector<std::string>& dirs, const std::string& prefix) {
  struct Found {
    std::string path, name;
    // Empty when the modification time could not be read.
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Found> found;
  const std::string suffix = ".xctestrun";
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A directory that does not exist sets ec at once and is skipped. An error in mid-scan ends
    // that directory only, and the files found so far still count.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The length test comes first so that prefix and suffix cannot overlap and the subtraction
      // below cannot wrap. For WebDriverAgentRunner_iphoneos, 29 characters, and the 10 of
      // .xctestrun, a name needs at least 39.
      if (name.size() < prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::error_code tec;
      auto t = fs::last_write_time(it->path(), tec);
      found.push_back({it->path().string(), name, tec ? std::nullopt : std::optional(t)});
    }
  }
  if (found.empty()) return "";
  // Newest first, equal times by name descending; a file whose time cannot be read puts every pair in name order.
  const bool all_times = std::all_of(found.begin(), found.end(), [](const Found& f) { return f.mtime.has_value(); });
  // The choice between time and name is made once for the whole list. Choosing per pair could give
  // contradictory orders, such as a before b, b before c and c before a, and std::sort requires a
  // consistent one.
  std::sort(found.begin(), found.end(), [all_times](const Found& a, const Found& b) {
    if (all_times && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
    return a.name > b.name;
  });
  return found.front().path;
}

}  // namespace

base::Result<std::string> locateSimXCTestRun(const std::string& derived) {
  const std::string products = derived + "/Build/Products";
  auto path = newestXCTestRun({products}, "WebDriverAgentRunner_iphonesimulator");
  if (path.empty()) return Fail(base::Errorf("no {} under {} after the build \u2014 inspect the build log", kSimPattern, products));
  return path;
}

base::Result<std::string> locateDeviceBuildXCTestRun(const std::string& derived) {
  const std::string products = derived + "/Build/Products";
  auto path = newestXCTestRun({products}, "WebDriverAgentRunner_iphoneos");
  if (path.empty())
    return Fail(base::Errorf("no {} under {} after the build \u2014 inspect the build log", kDevicePattern, products));
  return path;
}

base::Result<std::string> resolveDeviceXCTestRun(const std::string& home, const std::string& recorded) {
  if (!recorded.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(recorded, ec)) return recorded;
  }
  auto found = locateDeviceXCTestRun(home);
  if (!found && !recorded.empty())
    return Fail(base::Errorf("the device build recorded as wda_device_xctestrun ({}) is gone, and {}", recorded,
                             found.error()));
  return found;
}

namespace {

// The TestHostBundleIdentifier of a test target: format 1 keeps targets as top-level dictionaries, format 2
// under TestConfigurations[].TestTargets[].
void hostBundleIDs(const base::Json& target, std::vector<std::string>& out) {
  if (!target.is_object()) return;
  if (auto it = target.find("TestHostBundleIdentifier"); it != target.end() && it->is_string())
    out.push_back(it->get<std::string>());
}

}  // namespace

base::Result<std::string> xctestrunHostBundleID(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(base::Wrapf(text.error(), "read {}: {}", path, text.error()));
  auto root = system::ParsePlist(*text);
  if (!root) return Fail(base::Wrapf(root.error(), "parse {}: {}", path, root.error()));
  std::vector<std::string> ids;
  if (root->is_object()) {
    for (auto it = root->begin(); it != root->end(); ++it) {
      if (it.key() == "TestConfigurations" && it->is_array()) {
        for (const auto& conf : *it) {
          if (!conf.is_object()) continue;
          if (auto t = conf.find("TestTargets"); t != conf.end() && t->is_array())
            for (const auto& target : *t) hostBundleIDs(target, ids);
        }
      } else {
        hostBundleIDs(*it, ids);
      }
    }
  }
  return ids.empty() ? std::string() : ids.front();
}

// Looks through the build directories of all snapshots, so a build made from an earlier snapshot
// is found too. Builds from an external checkout keep their products inside that checkout and are
// not searched. A missing wda directory ends in the same error as one without builds.
base::Result<std::string> locateDeviceXCTestRun(const std::string& home) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(home + "/wda", ec), end; !ec && it != end; it.increment(ec))
    dirs.push_back(it->path().string() + "/build-device/Build/Products");
  auto path = newestXCTestRun(dirs, "WebDriverAgentRunner_iphoneos");
  if (path.empty())
    return Fail(base::Errorf("no device build of the WDA runner under {}/wda \u2014 run `nolvo-ios wda build --team "
                             "<TEAM ID>` first",
                             home));
  return path;
}

// For two devices the text reads: connected: U1 "Desk", U2 "Lab".
std::string deviceListHint(const std::vector<system::RealDevice>& devices) {
  if (devices.empty()) return "none connected";
  std::string out = "connected: ";
  for (std::size_t i = 0; i < devices.size(); ++i)
    out += (i ? ", " : "") + devices[i].UDID + " " + base::Quote(devices[i].Name);
  return out;
}

// Does not guess: a requested device must match exactly, and without a request there must be
// exactly one device. The error texts list what is attached so that the user can copy a UDID.
base::Result<std::string> PickDeviceUDID(const std::vector<system::RealDevice>& devices, const std::string& requested) {
  if (!requested.empty()) {
    for (const auto& d : devices)
      if (d.UDID == requested) return requested;
    return Fail(base::Errorf("device {} is not connected ({})", requested, deviceListHint(devices)));
  }
  if (devices.empty())
    return Fail(Error("no iPhone connected over USB \u2014 connect and trust the device, or use --skip-install to only build"));
  if (devices.size() == 1) return devices.front().UDID;
  return Fail(base::Errorf("{} devices connected \u2014 pass --udid ({})", devices.size(), deviceListHint(devices)));
}

}  // namespace nolvo::wdabuild
