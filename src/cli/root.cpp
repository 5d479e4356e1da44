/*
 * Builds the command tree and holds the actions that prepare work for other modules. The root
 * action merges flags over the saved config, checks what the agent cannot start without, and then
 * either detaches or runs the agent in this process. The wda commands share one builder setup, run
 * the build under a context that a signal cancels, and write the resulting path back to the config
 * for later runs. Each factory returns an owned Command, which its parent takes over through
 * AddCommand.
 */
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "base/env.h"
#include "base/signals.h"
#include "base/text.h"
#include "cli/commands.h"
#include "config/buildinfo.h"
#include "iosbackend/backend.h"
#include "system/exec.h"
#include "wdabuild/builder.h"

namespace nolvo::cli {

using base::Fail;
using base::Result;
using base::Status;

base::Error NotBuiltYet(const std::string& what) {
  return base::Errorf("{} is not built yet in this version of nolvo-ios", what);
}

// Loads the saved config and lays the flags over it in memory only; nothing is saved. An empty
// flag means not given, so a flag can replace a configured value but cannot clear it.
Result<config::Config> resolveConfig(const Command& cmd) {
  auto c = config::Load();
  if (!c) return Fail(c.error());
  if (auto v = cmd.GetString("gateway"); !v.empty()) c->GatewayURL = v;
  if (auto v = cmd.GetString("wda-xctestrun"); !v.empty()) c->WDAXCTestRun = v;
  if (auto v = cmd.GetString("wda-bundle-id"); !v.empty()) c->WDABundleID = v;
  if (auto v = cmd.GetString("country"); !v.empty()) c->DeviceCountry = base::TrimSpace(v);
  if (auto v = cmd.GetString("sim-video"); !v.empty()) c->SimVideoBin = v;
  return c;
}

// Loads the config afresh instead of taking a resolved one, so that flag overrides of the current
// command are not written to disk with the new path.
Status persistXCTestRun(const std::string& path) {
  auto c = config::Load();
  if (!c) return Fail(c.error());
  c->WDAXCTestRun = path;
  return c->Save();
}

// Same steps as persistXCTestRun but for a field of its own: a build for a phone leaves the
// simulators' path alone, and the other way round.
Status persistDeviceXCTestRun(const std::string& path) {
  auto c = config::Load();
  if (!c) return Fail(c.error());
  c->WDADeviceXCTestRun = path;
  return c->Save();
}

namespace {
std::mutex lister_mu;  // guards lister
// Empty until SetDeviceLister is called; listDevicesForBuild then asks the real backend.
DeviceLister lister;
}  // namespace

void SetDeviceLister(DeviceLister fn) {
  std::lock_guard lk(lister_mu);
  lister = std::move(fn);
}

Result<std::vector<system::RealDevice>> listDevicesForBuild(const base::ContextPtr& ctx, const std::string& pairing_dir) {
  DeviceLister fn;
  {
    std::lock_guard lk(lister_mu);
    // Copied under the lock and called outside it, so a slow listing does not hold up
    // SetDeviceLister, and a lister that calls SetDeviceLister itself does not deadlock.
    fn = lister;
  }
  if (fn) return fn(ctx, pairing_dir);
  return iosbackend::New(pairing_dir)->ListDevices(ctx);
}

bool IsDetachedChild() { return base::Getenv("NOLVO_IOS_DETACHED_CHILD") == "1"; }

// True means start a detached copy, false means run in this process. A child that is given
// --detach gets false, otherwise it would detach again instead of serving. The conflict between
// the two flags is checked first and so applies to a child as well.
Result<bool> resolveRunMode(bool detach, bool foreground, bool is_child) {
  if (detach && foreground) return Fail(base::Error("--detach and --foreground are mutually exclusive"));
  return detach && !is_child;
}

namespace {

// Everything checked here is checked before the choice of mode, so a missing org key or an
// oversized bitrate is reported to the caller of a detaching command too, before a background copy
// exists.
Status runAgent(Command& cmd) {
  auto cfg = resolveConfig(cmd);
  if (!cfg) return Fail(cfg.error());
  if (cfg->EffectiveOrgKey().empty())
    return Fail(base::Errorf("no org key — run `nolvo-ios login` (or set {})", "NOLVO_ORG_KEY"));
  // The ceiling travels as an int; a larger value must not wrap into a negative one.
  if (std::int64_t b = cmd.GetInt("video-bitrate"); b > std::numeric_limits<int>::max())
    return Fail(base::Errorf("--video-bitrate {} is out of range (at most {})", b, std::numeric_limits<int>::max()));
  auto detach = resolveRunMode(cmd.GetBool("detach"), cmd.GetBool("foreground"), IsDetachedChild());
  if (!detach) return Fail(detach.error());
  if (*detach) return runAgentDetached();
  return runAgentHere(cmd, *cfg, cmd.Args());
}

}  // namespace

std::unique_ptr<Command> rootCmd() {
  auto root = std::make_unique<Command>();
  root->use = "nolvo-ios [UDID ...]";
  root->summary = "Nolvo iOS host agent — a self-registering simulator farm node";
  root->long_help =
      "Run the Nolvo iOS host agent. With no arguments it brings every booted\n"
      "simulator online (launch+supervise WDA, join the gateway, stream video);\n"
      "with UDIDs it serves only those simulators.";
  root->version = buildinfo::Version;
  root->args = ArbitraryArgs();
  root->action = runAgent;
  // The empty defaults carry meaning: resolveConfig and LogLimits read an empty string as "not
  // given". A real default placed here would override config.yaml on every run, which is why such
  // defaults are only named in the help text.
  root->flags = {
      {"gateway", "", FlagType::String, "", "gateway join URL (overrides config)", true},
      {"wda-xctestrun", "", FlagType::String, "", "WDA .xctestrun path (overrides config)", true},
      {"wda-bundle-id", "", FlagType::String, "",
       "installed WDA runner bundle id for physical devices (overrides config)", true},
      {"sim-video", "", FlagType::String, "",
       "nolvo-sim-video capturer path for simulator host video (overrides config; default: sibling of this binary)",
       true},
      {"country", "", FlagType::String, "",
       "optional ISO country code announced on join (X-Device-Country); empty = omitted", true},
      {"video-bitrate", "", FlagType::Int, "6000000", "capture encoder bitrate ceiling in bits/s", true},
      {"adaptive-bitrate", "", FlagType::Bool, "true",
       "adapt the encoder bitrate to viewer bandwidth via REMB (--video-bitrate is the ceiling)", true},
      {"log-max-size", "", FlagType::String, "",
       "size at which agent.log and the runners' logs rotate, e.g. 10MiB (overrides config log_max_size)", true},
      {"log-keep", "", FlagType::String, "",
       "rotated log files kept beside each log (overrides config log_keep; default 3)", true},
      {"metrics-addr", "", FlagType::String, "",
       "serve operational metrics (Prometheus text) on this host:port, e.g. 127.0.0.1:9464; off when empty", true},
      {"metrics-allow-remote", "", FlagType::Bool, "false",
       "let --metrics-addr name an address beyond this machine", true},
      {"detach", "d", FlagType::Bool, "false",
       "run detached in the background (writes a pidfile; stop with 'nolvo-ios stop')"},
      {"foreground", "f", FlagType::Bool, "false",
       "run in the foreground and stream logs to this terminal (smoke-friendly; mutually exclusive with --detach)"},
  };
  root->AddCommand(loginCmd());
  root->AddCommand(logoutCmd());
  root->AddCommand(whoamiCmd());
  root->AddCommand(listCmd());
  root->AddCommand(stopCmd());
  root->AddCommand(doctorCmd());
  root->AddCommand(wdaCmd());
  root->AddCommand(serviceCmd());
  root->AddCommand(versionCmd());
  root->AddCommand(helpCmd());
  return root;
}

// Has to be attached to the command whose subcommands it explains, because its action starts from
// its parent.
std::unique_ptr<Command> helpCmd() {
  auto c = std::make_unique<Command>();
  c->use = "help [command]";
  c->summary = "Help about any command";
  c->args = ArbitraryArgs();
  c->action = [](Command& self) -> Status {
    const Command* topic = self.Parent();
    // Each word goes one level down: "help wda build" moves from the root to wda and then to
    // build, whose help is printed. With no words the parent's own help is printed. The first word
    // without a matching child ends the walk with an error, so topic is not null when the next
    // word is looked up.
    for (const auto& word : self.Args()) {
      topic = topic->Child(word);
      if (!topic) return Fail(base::Errorf("unknown help topic {}", base::Quote(word)));
    }
    std::fputs(topic->Help().c_str(), stdout);
    return {};
  };
  return c;
}

std::unique_ptr<Command> versionCmd() {
  auto c = std::make_unique<Command>();
  c->use = "version";
  c->summary = "Print the build identity (version, commit, build date, toolchain)";
  c->action = [](Command&) -> Status {
    std::printf("%s\n", buildinfo::Human().c_str());
    return {};
  };
  return c;
}

std::unique_ptr<Command> listCmd() {
  auto c = std::make_unique<Command>();
  c->use = "list";
  c->summary = "List visible simulators and physical devices, with agent state";
  c->action = listAction;
  return c;
}

std::unique_ptr<Command> stopCmd() {
  auto c = std::make_unique<Command>();
  c->use = "stop [UDID]";
  c->summary = "Stop the detached agent";
  c->args = MaximumNArgs(1);
  c->action = stopAction;
  return c;
}

std::unique_ptr<Command> doctorCmd() {
  auto c = std::make_unique<Command>();
  c->use = "doctor";
  c->summary = "Preflight: config, xcrun/simctl, xctestrun, gateway, sim ports";
  c->action = doctorAction;
  return c;
}

namespace {

// Common setup for both wda commands. It reads the two flags that addWDASourceFlags adds, so a
// command that uses this builder has to declare them.
wdabuild::Builder builderFromFlags(const Command& cmd) {
  wdabuild::Builder b;
  b.Exec = system::NewOSExec();
  b.Src = wdabuild::EmbeddedTree();
  b.SrcDir = cmd.GetString("ios-anvil-dir");
  b.Force = cmd.GetBool("force");
  // Writes to descriptor 1 directly, past stdio's buffer. The actions therefore flush stdout
  // before a build starts, so that text already printed comes out ahead of the build's output.
  b.Out = std::make_shared<system::FileWriter>(STDOUT_FILENO, false);
  return b;
}

// Appends to the list of flags, so call it after any assignment to c.flags; an assignment made
// later would drop both flags.
void addWDASourceFlags(Command& c) {
  c.flags.push_back({"ios-anvil-dir", "", FlagType::String, "",
                     "build from an existing ios-anvil checkout instead of the bundled source"});
  c.flags.push_back({"force", "", FlagType::Bool, "false", "re-extract the bundled source and rebuild from scratch"});
}

// The config is touched only once SetupSim has returned a path, so a failed or interrupted build
// leaves the previous wda_xctestrun in place. If the build works but the save fails, the command
// fails and the "Next" hints are not printed.
std::unique_ptr<Command> wdaSetupCmd() {
  auto c = std::make_unique<Command>();
  c->use = "setup";
  c->summary = "Build the bundled WebDriverAgent for simulators and point the config at it";
  c->long_help =
      "Compile the WebDriverAgent source bundled inside this binary with your\n"
      "Xcode (xcodebuild build-for-testing, iOS Simulator destination) and set\n"
      "wda_xctestrun to the produced launch spec, so `nolvo-ios` can serve booted\n"
      "simulators. Requires full Xcode; the first build takes a few minutes and\n"
      "later runs are incremental. Simulator builds are unsigned — no team needed.";
  addWDASourceFlags(*c);
  c->action = [](Command& cmd) -> Status {
    auto b = builderFromFlags(cmd);
    std::fflush(stdout);
    // Ctrl-C ends the build it started, not only this command.
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // Stays in scope for the whole action, so a signal can cancel ctx for as long as the build
    // runs.
    base::SignalWatcher signals(ctx);
    auto path = b.SetupSim(ctx);
    if (!path) return Fail(path.error());
    if (auto st = persistXCTestRun(*path); !st) return st;
    std::printf(
        "\nwda_xctestrun set: %s\n\nNext:\n  nolvo-ios doctor   # the xctestrun gate should now PASS\n  nolvo-ios        "
        "  # serve every booted simulator\n",
        path->c_str());
    return {};
  };
  return c;
}

std::unique_ptr<Command> wdaBuildCmd() {
  auto c = std::make_unique<Command>();
  c->use = "build";
  c->summary = "Build the WebDriverAgent runner for a physical iPhone (signed with your Apple team) and install it";
  c->long_help =
      "Compile the bundled WebDriverAgent for a physical iPhone, signed with your\n"
      "Apple Developer team (both the runner and its broadcast extension), and\n"
      "install it onto the device via devicectl. Requires full Xcode with that\n"
      "team's account added (Xcode \u25B8 Settings \u25B8 Accounts), and the iPhone\n"
      "connected, unlocked and trusted. After it lands, `nolvo-ios doctor` shows\n"
      "the device's remaining gates and `nolvo-ios` brings it online.";
  c->flags = {
      {"team", "", FlagType::String, "",
       "Apple Developer Team ID to sign with (Xcode \u25B8 Settings \u25B8 Accounts shows yours)", false, true},
      {"udid", "", FlagType::String, "",
       "target iPhone UDID (default: the sole connected device; see `nolvo-ios list`)"},
      {"skip-install", "", FlagType::Bool, "false", "build the signed runner but do not install it"},
      {"dry-run", "", FlagType::Bool, "false", "print the exact build/install commands and execute nothing"},
  };
  // After the assignment above, which replaces the whole list.
  addWDASourceFlags(*c);
  // Picks the phone first, then builds, then records the launch spec, and only last looks at
  // whether the build and install succeeded. Errors in picking a device thus show up before a long
  // build begins.
  c->action = [](Command& cmd) -> Status {
    const std::string team = cmd.GetString("team");
    std::string udid = cmd.GetString("udid");
    const bool skip = cmd.GetBool("skip-install"), dry = cmd.GetBool("dry-run");
    // Ctrl-C ends the build it started, not only this command.
    auto ctx = base::Context::WithCancel(base::Context::Background());
    base::SignalWatcher signals(ctx);
    // Only a run that will install needs a connected phone. With --skip-install or --dry-run no
    // device is listed, and the udid goes to the builder just as it was typed, possibly empty.
    if (!skip && !dry) {
      // A missing home directory is an error here, unlike in pairRecordsDir, which falls back to a
      // relative path.
      auto home = config::Dir();
      if (!home) return Fail(home.error());
      auto devices = listDevicesForBuild(ctx, *home + "/pairrecords");
      if (!devices) return Fail(base::Wrapf(devices.error(), "cannot list connected devices: {}", devices.error()));
      auto picked = wdabuild::PickDeviceUDID(*devices, udid);
      if (!picked) return Fail(picked.error());
      // From here on udid is the picked device, also when the flag was left empty; the build and
      // the closing hint both use it.
      udid = *picked;
    }
    auto b = builderFromFlags(cmd);
    std::fflush(stdout);
    // Besides its result, the call leaves the launch spec's path in b.DeviceXCTestRun. That field
    // is read before app is checked, and an empty one means there is nothing to record.
    auto app = b.BuildDevice(ctx, team, udid, skip, dry);
    if (!b.DeviceXCTestRun.empty()) {
      // Recorded even when the install failed: the build is there to launch from once the runner is installed.
      if (auto st = persistDeviceXCTestRun(b.DeviceXCTestRun); !st) return st;
      std::printf("\nwda_device_xctestrun set: %s\n", b.DeviceXCTestRun.c_str());
    }
    if (!app) return Fail(app.error());
    // The hint names a device and says the runner is installed, so it is left out when nothing was
    // installed.
    if (!skip && !dry) {
      std::printf(
          "\nRunner installed. Next:\n  nolvo-ios doctor   # the device line shows any remaining gate (Developer "
          "Mode, trust)\n  nolvo-ios %s\n",
          udid.c_str());
    }
    return {};
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> wdaCmd() {
  auto c = std::make_unique<Command>();
  c->use = "wda";
  c->summary = "Provision WebDriverAgent, the on-device automation runner (setup: simulators, build: iPhones)";
  c->AddCommand(wdaSetupCmd());
  c->AddCommand(wdaBuildCmd());
  return c;
}

std::unique_ptr<Command> serviceCmd() {
  auto c = std::make_unique<Command>();
  c->use = "service";
  c->summary = "Manage the launchd LaunchAgent (install|uninstall)";
  auto install = std::make_unique<Command>();
  install->use = "install";
  install->summary = "Install and load the LaunchAgent (RunAtLoad + KeepAlive)";
  install->action = serviceInstallAction;
  auto uninstall = std::make_unique<Command>();
  uninstall->use = "uninstall";
  uninstall->summary = "Unload and remove the LaunchAgent";
  uninstall->action = serviceUninstallAction;
  c->AddCommand(std::move(install));
  c->AddCommand(std::move(uninstall));
  return c;
}

}  // namespace nolvo::cli
