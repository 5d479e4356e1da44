// The xcrun / xcodebuild stand-ins and the nolvo-emulator tool, driven the way the agent drives the real tools:
// through nolvo::system's OSExec and Simctl (and the device manager's discovery), with the stand-ins first on
// PATH.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/env.h"
#include "agent/manager.h"
#include "base/context.h"
#include "base/log.h"
#include "base/text.h"
#include "child.h"
#include "emulator/state/store.h"
#include "env_guard.h"
#include "log_capture.h"
#include "system/exec.h"
#include "system/simctl.h"
#include "system/writer.h"
#include "wda/client.h"

namespace nolvo::emulator {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using nolvo::testing::BinDir;
using nolvo::testing::TempDir;

base::ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 30s); }

using nolvo::testing::FreePort;

// A process that has ended and been reaped is gone; a zombie would still take signal 0.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: gone, or a zombie waiting for its parent.
bool Dead(pid_t pid) {
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// Parent pid and process group of a live process, from /proc/<pid>/stat.
std::pair<pid_t, pid_t> ParentAndGroup(pid_t pid) {
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(paren + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return {ppid, pgrp};
}

// Ends a started run on a way out that did not wait for it (a failed assertion).
struct EndRun {
  system::ProcessPtr proc;
  bool waited = false;
  base::Status Wait() {
    waited = true;
    return proc->Wait();
  }
  ~EndRun() {
    if (proc && !waited) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
  }
};

void WriteInfoPlist(const fs::path& app, const std::string& bundle, const std::string& name, const std::string& platform) {
  fs::create_directories(app);
  std::ofstream(app / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>" << bundle << "</string>"
      << "<key>CFBundleDisplayName</key><string>" << name << "</string>"
      << "<key>CFBundleSupportedPlatforms</key><array><string>" << platform << "</string></array>"
      << "</dict></plist>\n";
}

// The carried WDA project in the source tree.
std::string CarriedProject() {
  const char* src = std::getenv("NOLVO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/third_party/ios-anvil/WebDriverAgent.xcodeproj";
}

// A copy of the carried tree written out the way the agent extracts it: ".sh" files and files starting with "#!"
// executable, everything else not. Returns the project path in it.
std::string WriteOutTree(const fs::path& dest) {
  const fs::path from = fs::path(CarriedProject()).parent_path();
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path to = dest / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(to);
      continue;
    }
    fs::copy_file(e.path(), to);
    char head[2] = {};
    std::ifstream(e.path()).read(head, 2);
    const bool exec = e.path().extension() == ".sh" || (head[0] == '#' && head[1] == '!');
    fs::permissions(to, exec ? fs::perms(0755) : fs::perms(0644));
  }
  return (dest / "WebDriverAgent.xcodeproj").string();
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children inherit this process's environment: the stand-ins first on PATH, a private emulator home.
    const std::string standins = fs::path(BinDir()).parent_path() / "emulator-bin";
    ASSERT_TRUE(fs::exists(standins + "/xcrun")) << standins;
    const char* path = std::getenv("PATH");
    env.Set("PATH", standins + ":" + (path ? path : ""));
    env.Set("NOLVO_EMULATOR_HOME", home.path);
    exec = system::NewOSExec();
    simctl = system::NewSimctl(exec);
  }

  std::string Tool(const std::vector<std::string>& args) {
    auto out = exec->Output(Ctx(), BinDir() + "/nolvo-emulator", args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::TrimSpace(*out)) : "";
  }
  std::string NewBooted(const std::string& name) {
    std::string udid = Tool({"create", name, "--size", "828x1792", "--tz", "America/New_York"});
    Tool({"boot", udid});
    return udid;
  }
  std::vector<pid_t> RunnerPids(const std::string& udid) {
    auto d = Store(home.path).Find(udid);
    return d ? d->runner_pids : std::vector<pid_t>{};
  }
  // The products of a simulator build, for test-without-building.
  std::string XCTestRun() {
    if (xctestrun_.empty()) {
      auto built = exec->Output(Ctx(), "xcodebuild",
                                {"build-for-testing", "-project", CarriedProject(), "-scheme", "WebDriverAgentRunner",
                                 "-destination", "generic/platform=iOS Simulator", "-derivedDataPath", home.path + "/dd"});
      EXPECT_TRUE(built) << built.error().message();
      xctestrun_ = home.path + "/dd/Build/Products/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun";
    }
    return xctestrun_;
  }
  // xcodebuild running the simulator's runner on `port`, as the agent launches it.
  base::Result<system::ProcessPtr> StartTestRun(const std::string& udid, int port) {
    return exec->Start(Ctx(), {"xcodebuild",
                               {"test-without-building", "-xctestrun", XCTestRun(), "-destination",
                                "platform=iOS Simulator,id=" + udid},
                               {"TEST_RUNNER_USE_PORT=" + std::to_string(port)},
                               nullptr,
                               nullptr});
  }
  static base::Status WaitServing(int port) {
    auto client = *wda::Client::New("http://127.0.0.1:" + std::to_string(port));
    base::Status st = base::Fail(base::Error("not tried"));
    for (int i = 0; i < 300 && !st; ++i) {
      st = client->Status(Context::WithTimeout(Context::Background(), 1s));
      if (!st) std::this_thread::sleep_for(100ms);
    }
    return st;
  }

  TempDir home;
  std::string xctestrun_;
  nolvo::testing::EnvGuard env;
  std::shared_ptr<system::OSExec> exec;
  std::shared_ptr<system::Simctl> simctl;
};

TEST_F(StandIns, SimctlListingFollowsTheEmulatorState) {
  std::string booted = NewBooted("Booted Phone");
  std::string off = Tool({"create", "Idle Phone", "--runtime", "com.apple.CoreSimulator.SimRuntime.iOS-18-0"});
  std::string watch = Tool({"create", "Watch", "--runtime", "com.apple.CoreSimulator.SimRuntime.watchOS-10-2"});
  Tool({"boot", watch});

  auto devs = simctl->ListDevices(Ctx());
  ASSERT_TRUE(devs) << devs.error().message();
  ASSERT_EQ(devs->size(), 3u);
  std::map<std::string, system::Device> by_udid;
  for (const auto& d : *devs) by_udid[d.UDID] = d;
  EXPECT_EQ(by_udid[booted].Name, "Booted Phone");
  EXPECT_EQ(by_udid[booted].State, "Booted");
  EXPECT_EQ(by_udid[booted].OS, "iOS 17.5");
  EXPECT_EQ(by_udid[booted].DeviceType, "com.apple.CoreSimulator.SimDeviceType.iPhone-15");
  EXPECT_TRUE(by_udid[booted].Available);
  EXPECT_EQ(by_udid[off].State, "Shutdown");
  EXPECT_EQ(by_udid[off].OS, "iOS 18.0");
  EXPECT_EQ(by_udid[watch].OS, "watchOS 10.2");

  auto ready = system::BootedIOS(*devs);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].UDID, booted);

  Tool({"shutdown", booted});
  Tool({"delete", off});
  devs = simctl->ListDevices(Ctx());
  ASSERT_TRUE(devs);
  EXPECT_EQ(devs->size(), 2u);
  EXPECT_TRUE(system::BootedIOS(*devs).empty());
}

TEST_F(StandIns, AppInstallListAndRemoval) {
  std::string udid = NewBooted("Apps Phone");
  TempDir work;
  const fs::path w = work.path;
  WriteInfoPlist(w / "Demo.app", "com.example.demo", "Demo", "iPhoneSimulator");
  // An .ipa (Payload/X.app) and a zip with the .app at its top.
  WriteInfoPlist(w / "ipa" / "Payload" / "Other.app", "com.example.other", "Other App", "iPhoneSimulator");
  WriteInfoPlist(w / "zip" / "Zipped.app", "com.example.zipped", "Zipped", "iPhoneSimulator");
  WriteInfoPlist(w / "Device.app", "com.example.device", "Device", "iPhoneOS");
  ASSERT_EQ(std::system(("cd '" + (w / "ipa").string() + "' && zip -qr ../Other.ipa Payload").c_str()), 0);
  ASSERT_EQ(std::system(("cd '" + (w / "zip").string() + "' && zip -qr ../Zipped.zip Zipped.app").c_str()), 0);

  // Like the real tool, simctl itself takes an .app directory or an .ipa, but neither a plain zip with the .app at
  // its top nor a directory that is not an .app bundle.
  fs::create_directories(w / "NotAnApp");
  fs::copy_file(w / "Demo.app" / "Info.plist", w / "NotAnApp" / "Info.plist");
  for (const auto* p : {"Zipped.zip", "NotAnApp"}) {
    auto raw = exec->Output(Ctx(), "xcrun", {"simctl", "install", udid, (w / p).string()});
    ASSERT_FALSE(raw) << p;
    EXPECT_THAT(raw.error().message(), HasSubstr("Failed to install the requested application")) << p;
  }
  // The agent unpacks the zip and installs the .app inside it.
  for (const auto* p : {"Demo.app", "Other.ipa", "Zipped.zip"}) {
    auto st = simctl->InstallApp(Ctx(), udid, (w / p).string());
    ASSERT_TRUE(st) << p << ": " << st.error().message();
  }
  auto apps = simctl->ListApps(Ctx(), udid);
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 3u) << "system apps are not listed";
  EXPECT_EQ((*apps)[0].BundleID, "com.example.demo");
  EXPECT_EQ((*apps)[0].Name, "Demo");
  EXPECT_EQ((*apps)[1].BundleID, "com.example.other");
  EXPECT_EQ((*apps)[1].Name, "Other App");
  EXPECT_EQ((*apps)[2].BundleID, "com.example.zipped");

  auto dev = simctl->InstallApp(Ctx(), udid, (w / "Device.app").string());
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "simulator requires a simulator build (a sim-arch .app/.ipa), not a device .ipa");

  ASSERT_TRUE(simctl->UninstallApp(Ctx(), udid, "com.example.other"));
  apps = simctl->ListApps(Ctx(), udid);
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->size(), 2u);

  struct Bad {
    const char* name;
    base::Status st;
    const char* prefix;
  };
  Bad bad[] = {
      {"missing file", simctl->InstallApp(Ctx(), udid, (w / "nope.app").string()), "simctl install: "},
      {"unknown device", simctl->InstallApp(Ctx(), "NO-SUCH-UDID", (w / "Demo.app").string()), "simctl install: "},
      {"uninstall unknown device", simctl->UninstallApp(Ctx(), "NO-SUCH-UDID", "x"), "simctl uninstall: "},
      {"listapps unknown device", [&]() -> base::Status {
         auto r = simctl->ListApps(Ctx(), "NO-SUCH-UDID");
         return r ? base::Status{} : base::Fail(r.error());
       }(), "simctl listapps: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.st);
    EXPECT_TRUE(b.st.error().message().starts_with(b.prefix)) << b.st.error().message();
  }
}

TEST_F(StandIns, XcrunFindDevicectlAndUnknownInvocations) {
  auto found = exec->Output(Ctx(), "xcrun", {"--find", "simctl"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(*found, HasSubstr("simctl"));

  TempDir work;
  WriteInfoPlist(fs::path(work.path) / "Runner.app", "com.example.runner", "Runner", "iPhoneOS");
  // Recorded, and refused: no phone of that identifier is known.
  auto inst = exec->Output(Ctx(), "xcrun", {"devicectl", "device", "install", "app", "--device", "00008110-AAA",
                                            work.path + "/Runner.app"});
  ASSERT_FALSE(inst);
  EXPECT_THAT(inst.error().message(), HasSubstr("The specified device was not found"));
  std::ifstream rec(home.path + "/devicectl.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(rec, line));
  EXPECT_THAT(line, HasSubstr("00008110-AAA"));
  EXPECT_THAT(line, HasSubstr("com.example.runner"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"simctl", "erase", "all"}, {"simctl", "list", "runtimes"}, {"notatool"}, {}}) {
    auto r = exec->Output(Ctx(), "xcrun", args);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("xcrun: error:"));
  }
  auto r = exec->Output(Ctx(), "xcodebuild", {"archive"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("xcodebuild: error:"));
}

// devicectl installs onto a phone that can take it, and refuses one that is unknown, plugged out, locked or (from
// iOS 16 on) out of Developer Mode, in its own words.
TEST_F(StandIns, DevicectlInstallsOnlyOntoAPhoneThatTakesIt) {
  TempDir work;
  WriteInfoPlist(fs::path(work.path) / "Runner.app", "com.example.runner", "Runner", "iPhoneOS");
  struct Case {
    std::string name, os, change, error;  // error: "" for an install
  } cases[] = {
      {"Ready", "17.5", "", ""},
      {"Unplugged", "17.5", "unplug", "is not connected"},
      {"Locked", "17.5", "lock on", "Locked is locked. Unlock it with its passcode"},
      {"No devmode", "17.5", "devmode off", "Developer Mode is disabled on No devmode"},
      {"Old no devmode", "15.8", "devmode off", ""},  // iOS 15 has no Developer Mode
      {"Unpaired", "16.7", "unpair", "Unpaired is not paired with this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string udid = Tool({"create", c.name, "--physical", "--os", c.os});
    if (!c.change.empty()) {
      std::vector<std::string> args{"phone", udid};
      for (size_t at = 0, sp; at != std::string::npos; at = sp == std::string::npos ? sp : sp + 1) {
        sp = c.change.find(' ', at);
        args.push_back(c.change.substr(at, sp == std::string::npos ? sp : sp - at));
      }
      Tool(args);
    }
    auto r = exec->Output(Ctx(), "xcrun", {"devicectl", "device", "install", "app", "--device", udid,
                                           work.path + "/Runner.app"});
    auto phone = FindPhone(Store(home.path), udid);
    ASSERT_TRUE(phone);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(phone->FindApp("com.example.runner"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      EXPECT_FALSE(phone->FindApp("com.example.runner")) << "installed all the same";
    }
  }
}

// On a phone, test-without-building installs the test host the xctestrun names (the runner need not be there
// before), and stops where Xcode stops: a locked phone, an image that is not mounted, in words per version.
TEST_F(StandIns, TestWithoutBuildingOnAPhoneInstallsTheTestHostAndReportsWhatStopsIt) {
  TempDir dd;
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-project", CarriedProject(), "-scheme", "WebDriverAgentRunner",
                            "-destination", "generic/platform=iOS", "-derivedDataPath", dd.path,
                            "-allowProvisioningUpdates", "DEVELOPMENT_TEAM=ABCDE12345"}));
  const std::string run = dd.path + "/Build/Products/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";
  auto test = [&](const std::string& udid) {
    return exec->Run(Ctx(), "xcodebuild",
                     {"test-without-building", "-xctestrun", run, "-destination", "platform=iOS,id=" + udid});
  };
  struct Case {
    std::string name, os, change, error;
  } refused[] = {
      {"Locked", "17.5", "lock", "Unlock Locked to Continue"},
      {"Old image", "16.7", "ddi", "could not locate the device support files for iOS 16.7"},
      {"New image", "17.5", "ddi", "the personalized developer disk image is not available (iOS 17.5)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string udid = Tool({"create", c.name, "--physical", "--os", c.os});
    Tool({"phone", udid, c.change, c.change == "lock" ? "on" : "off"});
    auto r = test(udid);
    EXPECT_THAT(r.err_text, HasSubstr("xcodebuild: error: "));
    EXPECT_THAT(r.err_text, HasSubstr(c.error));
  }

  const std::string udid = Tool({"create", "Fresh", "--physical"});
  Tool({"phone", udid, "runner", "off"});
  const int port = FreePort();
  auto proc = exec->Start(Ctx(), {"xcodebuild",
                                  {"test-without-building", "-xctestrun", run, "-destination", "platform=iOS,id=" + udid},
                                  {"TEST_RUNNER_USE_PORT=" + std::to_string(port)},
                                  nullptr,
                                  nullptr});
  ASSERT_TRUE(proc) << proc.error().message();
  bool installed = false;
  for (int i = 0; i < 300 && !installed; ++i) {
    auto p = FindPhone(Store(home.path), udid);
    installed = p && p->FindApp(kRunnerBundleId);
    if (!installed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(installed) << "the run did not install its test host";
  EXPECT_TRUE((*proc)->Kill());
  (void)(*proc)->Wait();
}

// Signing checks the team: with Xcode's accounts emulated, a team none of them has fails as xcodebuild fails; a
// build of a team whose profile the phone does not trust yet installs but does not launch until it is trusted.
TEST_F(StandIns, SigningChecksTheTeamAndAnUntrustedProfileKeepsTheRunnerFromLaunching) {
  Tool({"account", "add", "TEAMA00001"});
  TempDir dd;
  auto build = [&](const std::string& team) {
    return exec->Run(Ctx(), "xcodebuild",
                     {"build-for-testing", "-project", CarriedProject(), "-scheme", "WebDriverAgentRunner",
                      "-destination", "generic/platform=iOS", "-derivedDataPath", dd.path, "-allowProvisioningUpdates",
                      "DEVELOPMENT_TEAM=" + team});
  };
  auto unknown = build("OTHER00002");
  ASSERT_TRUE(unknown.err);
  EXPECT_THAT(unknown.out, HasSubstr("error: No Account for Team \"OTHER00002\". Add a new account in Accounts "
                                     "settings or verify that your accounts have valid credentials."));
  EXPECT_THAT(unknown.out, HasSubstr("** TEST BUILD FAILED **"));
  auto known = build("TEAMA00001");
  ASSERT_FALSE(known.err) << known.out << known.err_text;
  const std::string app = dd.path + "/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app";
  const std::string run = dd.path + "/Build/Products/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";

  const std::string udid = Tool({"create", "Untrusting", "--physical"});
  Tool({"phone", udid, "runner", "off"});
  Tool({"phone", udid, "profile", "TEAMA00001", "untrusted"});
  ASSERT_TRUE(exec->Output(Ctx(), "xcrun", {"devicectl", "device", "install", "app", "--device", udid, app}));
  auto phone = FindPhone(Store(home.path), udid);
  ASSERT_TRUE(phone && phone->FindApp(kRunnerBundleId)) << "an untrusted profile's app still installs";
  EXPECT_EQ(phone->FindApp(kRunnerBundleId)->team, "TEAMA00001");

  const int port = FreePort();
  auto start = [&](system::WriterPtr out) {
    return exec->Start(Ctx(), {"xcodebuild",
                               {"test-without-building", "-xctestrun", run, "-destination", "platform=iOS,id=" + udid},
                               {"TEST_RUNNER_USE_PORT=" + std::to_string(port)},
                               out,
                               out});
  };
  auto refusedOut = std::make_shared<system::BufferWriter>();
  auto refused = start(refusedOut);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Wait());
  EXPECT_THAT(refusedOut->String(), HasSubstr("Verify that the Developer App certificate for your account (team "
                                              "TEAMA00001) is trusted on your device."));
  EXPECT_THAT(refusedOut->String(), ::testing::Not(HasSubstr("Testing started")));

  Tool({"phone", udid, "profile", "TEAMA00001", "trusted"});
  auto out = std::make_shared<system::BufferWriter>();
  auto launched = start(out);
  ASSERT_TRUE(launched);
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    started = out->String().find("Testing started") != std::string::npos;
    if (!started) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(started) << out->String();
  EXPECT_TRUE((*launched)->Kill());
  (void)(*launched)->Wait();
}

TEST_F(StandIns, BuildForTestingLeavesTheProducts) {
  TempDir dd;
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-project", CarriedProject(), "-scheme",
                            "WebDriverAgentRunner", "-destination", "generic/platform=iOS Simulator", "-derivedDataPath",
                            dd.path}));
  EXPECT_TRUE(fs::is_regular_file(dd.path + "/Build/Products/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun"));
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-project", CarriedProject(), "-scheme",
                            "WebDriverAgentRunner", "-destination", "generic/platform=iOS", "-derivedDataPath", dd.path,
                            "-allowProvisioningUpdates", "DEVELOPMENT_TEAM=ABCDE12345"}));
  EXPECT_TRUE(fs::is_directory(dd.path + "/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app"));
  EXPECT_FALSE(exec->Output(Ctx(), "xcodebuild", {"build-for-testing", "-destination", "generic/platform=iOS"}));
}

// Building a written-out copy of the carried tree leaves what each of the scheme's post-build scripts did to the
// products, and a second build into the same derived data does it again, once.
TEST_F(StandIns, BuildForTestingRunsTheSchemesPostBuildScripts) {
  TempDir work;
  const std::string project = WriteOutTree(fs::path(work.path) / "src");
  struct Case {
    const char* scheme;
    const char* destination;
    std::vector<std::string> extra;
    const char* sdk;
    bool icon;
  } cases[] = {
      {"WebDriverAgentRunner", "generic/platform=iOS Simulator", {}, "iphonesimulator", true},
      {"WebDriverAgentRunner-nodebug", "generic/platform=iOS Simulator", {}, "iphonesimulator", false},
      {"WebDriverAgentRunner", "generic/platform=iOS", {"-allowProvisioningUpdates", "DEVELOPMENT_TEAM=ABCDE12345"},
       "iphoneos", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " for " + c.sdk);
    const std::string dd = work.path + "/dd" + std::to_string(n++);
    std::vector<std::string> args{"build-for-testing", "-project", project, "-scheme", c.scheme,
                                  "-destination", c.destination, "-derivedDataPath", dd};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first build" : "second build into the same derived data");
      auto run = exec->Run(Ctx(), "xcodebuild", args);
      ASSERT_FALSE(run.err) << run.err->message() << "\n" << run.out;
      EXPECT_THAT(run.out, HasSubstr("** TEST BUILD SUCCEEDED **"));

      const fs::path built = fs::path(dd) / "Build" / "Products" / (std::string("Debug-") + c.sdk);
      const fs::path app = built / "WebDriverAgentRunner-Runner.app";
      const std::string info = Slurp(app / "Info.plist");
      EXPECT_THAT(info, HasSubstr("<key>CFBundleIdentifier</key>\n\t<string>com.nolvo.WebDriverAgentRunner.xctrunner</string>"));
      // File sharing, once each however often the build ran.
      for (const char* key : {"<key>UIFileSharingEnabled</key>\n\t<true/>",
                              "<key>LSSupportsOpeningDocumentsInPlace</key>\n\t<true/>",
                              "<key>CFBundleDisplayName</key>\n\t<string>WebDriverAgent</string>"}) {
        EXPECT_EQ(Occurrences(info, key), 1) << key << "\n" << info;
      }
      // The icon only with the debug scheme.
      EXPECT_EQ(fs::is_regular_file(app / "RunnerIcon60x60@2x.png"), c.icon);
      EXPECT_EQ(Occurrences(info, "<string>RunnerIcon60x60</string>"), c.icon ? 1 : 0) << info;
      if (c.icon) {
        EXPECT_EQ(Slurp(app / "RunnerIcon60x60@2x.png"),
                  Slurp(fs::path(work.path) / "src" / "WebDriverAgentRunner" / "Assets" / "RunnerIcon.png"));
      }
      // The extension inside the app under the host app's identifier, the built one as it was.
      const fs::path appex = app / "PlugIns" / "WebDriverAgentBroadcast.appex";
      EXPECT_THAT(Slurp(appex / "Info.plist"),
                  HasSubstr("<key>CFBundleIdentifier</key>\n\t<string>com.nolvo.WebDriverAgentRunner.xctrunner.broadcast</string>"));
      EXPECT_THAT(Slurp(built / "WebDriverAgentBroadcast.appex" / "Info.plist"),
                  HasSubstr("<string>com.nolvo.WebDriverAgentBroadcast</string>"));
      // Re-signed inner first: the app's seal holds the renamed extension's seal, with the same identity.
      const std::string appexSeal = Slurp(appex / "_CodeSignature" / "CodeResources");
      const std::string appSeal = Slurp(app / "_CodeSignature" / "CodeResources");
      EXPECT_THAT(appexSeal, HasSubstr("<key>identifier</key>\n\t<string>com.nolvo.WebDriverAgentRunner.xctrunner.broadcast</string>"));
      auto value = [](const std::string& seal, const std::string& key) {
        auto k = seal.find("<key>" + key + "</key>\n\t<string>");
        if (k == std::string::npos) return std::string();
        k = seal.find("<string>", k) + 8;
        return seal.substr(k, seal.find("</string>", k) - k);
      };
      const std::string identity = value(appexSeal, "identity");
      if (std::string(c.sdk) == "iphonesimulator") {
        EXPECT_EQ(identity, "-") << "simulator builds are signed to run locally";
      } else {
        EXPECT_EQ(identity.size(), 40u) << identity;
      }
      EXPECT_EQ(value(appSeal, "identity"), identity);
      EXPECT_THAT(appSeal, HasSubstr("<key>PlugIns/WebDriverAgentBroadcast.appex</key>\n\t\t<string>"
                                     "com.nolvo.WebDriverAgentRunner.xctrunner.broadcast " + identity + "</string>"));
      const std::string xctestrun =
          Slurp(fs::path(dd) / "Build" / "Products" / ("WebDriverAgentRunner_" + std::string(c.sdk) + "17.5-arm64.xctestrun"));
      for (const char* var : {"USE_PORT", "USE_IP", "UPGRADE_TIMESTAMP", "MJPEG_SERVER_PORT"}) {
        EXPECT_THAT(xctestrun, HasSubstr(std::string("<key>") + var + "</key>"));
      }
    }
  }

  // The helper without an extension came out executable and checks the tree.
  auto boot = exec->Output(Ctx(), work.path + "/src/Scripts/bootstrap", {});
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_THAT(*boot, HasSubstr("xcodebuild build-for-testing -project " + project));
}

// Like the real tool, build-for-testing refuses a missing project or scheme and an unsigned device build; a scheme
// post-action that cannot run is reported but, as in Xcode, leaves the build succeeded and the next one runs.
TEST_F(StandIns, BuildForTestingRefusesWhatTheRealToolRefuses) {
  TempDir work;
  const std::string project = WriteOutTree(fs::path(work.path) / "src");
  TempDir unrunnable;
  const std::string broken = WriteOutTree(fs::path(unrunnable.path) / "src");
  fs::permissions(unrunnable.path + "/src/Scripts/embed-runner-icon.sh", fs::perms(0644));
  const std::string sim = "generic/platform=iOS Simulator";
  struct Case {
    const char* name;
    std::string project, scheme, destination;
    const char* status;
    std::string out, err;
  } cases[] = {
      {"missing project", work.path + "/none/WebDriverAgent.xcodeproj", "WebDriverAgentRunner", sim, "exit status 66", "",
       "xcodebuild: error: '" + work.path + "/none/WebDriverAgent.xcodeproj' does not exist.\n"},
      {"missing scheme", project, "WebDriverAgentRunner-tvOS", sim, "exit status 65", "",
       "xcodebuild: error: The project named \"WebDriverAgent\" does not contain a scheme named "
       "\"WebDriverAgentRunner-tvOS\". The \"-list\" option can be used to find the names of the schemes in the "
       "project.\n"},
      {"device build without a team", project, "WebDriverAgentRunner", "generic/platform=iOS", "exit status 65",
       "error: Signing for \"WebDriverAgentRunner\" requires a development team. Select a development team in the "
       "Signing & Capabilities editor.\n** TEST BUILD FAILED **\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dd = work.path + "/dd";
    auto run = exec->Run(Ctx(), "xcodebuild",
                         {"build-for-testing", "-project", c.project, "-scheme", c.scheme, "-destination", c.destination,
                          "-derivedDataPath", dd});
    ASSERT_TRUE(run.err) << run.out;
    EXPECT_THAT(run.err->message(), HasSubstr(c.status));
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err_text, HasSubstr(c.err));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("SUCCEEDED")));
  }

  const std::string dd = unrunnable.path + "/dd";
  auto run = exec->Run(Ctx(), "xcodebuild",
                       {"build-for-testing", "-project", broken, "-scheme", "WebDriverAgentRunner", "-destination", sim,
                        "-derivedDataPath", dd});
  ASSERT_FALSE(run.err) << run.err->message() << "\n" << run.err_text;
  EXPECT_THAT(run.out, HasSubstr("** TEST BUILD SUCCEEDED **"));
  EXPECT_THAT(run.err_text, HasSubstr("embed-runner-icon.sh: Permission denied"));
  EXPECT_THAT(run.err_text, HasSubstr("warning: post-action \""));
  // The scripts before and after the failed one ran.
  const fs::path app = dd + "/Build/Products/Debug-iphonesimulator/WebDriverAgentRunner-Runner.app";
  EXPECT_THAT(Slurp(app / "Info.plist"), HasSubstr("UIFileSharingEnabled"));
  EXPECT_TRUE(fs::exists(app / "PlugIns" / "WebDriverAgentBroadcast.appex"));
}

TEST_F(StandIns, TestWithoutBuildingRunsTheRunnerUntilKilled) {
  std::string udid = NewBooted("Runner Phone");
  const int port = FreePort();
  auto proc = StartTestRun(udid, port);
  ASSERT_TRUE(proc) << proc.error().message();
  EndRun run{*proc};
  ASSERT_TRUE(WaitServing(port));
  auto client = *wda::Client::New("http://127.0.0.1:" + std::to_string(port));
  auto tz = client->DeviceTimeZone(Ctx());
  ASSERT_TRUE(tz);
  EXPECT_EQ(*tz, "America/New_York");
  ASSERT_TRUE((*proc)->Kill());
  (void)run.Wait();
  EXPECT_FALSE(client->Status(Context::WithTimeout(Context::Background(), 2s)));

  // A simulator that is not booted: a message and a non-zero status, no runner.
  Tool({"shutdown", udid});
  auto r = exec->Output(Ctx(), "xcodebuild",
                        {"test-without-building", "-xctestrun", XCTestRun(), "-destination", "platform=iOS Simulator,id=" + udid});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not booted"));
}

// Like the real tool, xcodebuild stays the parent of a runner that lives outside its process group, and the run
// ends as a whole however it ends: xcodebuild cancelled, the runner crashing, or the simulator shut down.
TEST_F(StandIns, TestWithoutBuildingStaysTheRunnersParentUntilItEnds) {
  struct Case {
    const char* name;
    std::function<void(pid_t xcodebuild, int port, const std::string& udid)> end;
    const char* status;  // in the error of the run's Wait
  } cases[] = {
      {"SIGTERM to xcodebuild alone", [](pid_t xb, int, const std::string&) { ::kill(xb, SIGTERM); }, "exit status 143"},
      {"runner crash",
       [](pid_t, int port, const std::string&) {
         httplib::Client c("127.0.0.1", port);
         ASSERT_TRUE(c.Post("/emulator/fault", R"({"kind":"exit"})", "application/json"));
       },
       "exit status 65"},
      {"simulator shut down",
       [this](pid_t, int, const std::string& udid) {
         auto runners = RunnerPids(udid);
         ASSERT_EQ(runners.size(), 1u);
         auto out = exec->Output(Ctx(), "xcrun", {"simctl", "shutdown", udid});
         ASSERT_TRUE(out) << out.error().message();
         // The simulator's processes are dead by the time shutdown returns.
         EXPECT_TRUE(Dead(runners[0]));
         EXPECT_TRUE(RunnerPids(udid).empty());
       },
       "exit status 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string udid = NewBooted(c.name);
    const int port = FreePort();
    auto proc = StartTestRun(udid, port);
    ASSERT_TRUE(proc) << proc.error().message();
    EndRun run{*proc};
    ASSERT_TRUE(WaitServing(port));
    const pid_t xb = (*proc)->Pid();
    auto runners = RunnerPids(udid);
    ASSERT_EQ(runners.size(), 1u) << "the runner records itself with its simulator";
    const pid_t runner = runners[0];
    ASSERT_NE(runner, xb);
    auto [ppid, pgrp] = ParentAndGroup(runner);
    EXPECT_EQ(ppid, xb) << "xcodebuild is the runner's parent";
    EXPECT_NE(pgrp, ParentAndGroup(xb).second) << "the runner is outside xcodebuild's process group";

    c.end(xb, port, udid);
    auto st = run.Wait();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.status));
    // xcodebuild ended only after its runner, which it reaped.
    EXPECT_TRUE(Gone(runner));
    auto client = *wda::Client::New("http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(client->Status(Context::WithTimeout(Context::Background(), 2s)));
  }
}

// The start-up delay fault holds the runner back for the launches it names; clearing it ends a delay under way.
TEST_F(StandIns, RunnerStartDelayFault) {
  std::string udid = NewBooted("Slow Phone");
  Tool({"fault", "runner_start_delay", "600000", "1"});
  const int port = FreePort();
  auto first = StartTestRun(udid, port);
  ASSERT_TRUE(first);
  EndRun firstRun{*first};
  // The delayed launch takes the fault's one launch, starts no runner, and ends when cancelled.
  auto taken = [&] {
    auto st = Store(home.path).LoadState();
    return st && st->faults.runner_start_delay_ms == 0;
  };
  for (int i = 0; i < 3000 && !taken(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(taken());
  EXPECT_TRUE(RunnerPids(udid).empty());
  ASSERT_TRUE((*first)->Kill());
  auto st = firstRun.Wait();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("exit status 143"));
  EXPECT_TRUE(RunnerPids(udid).empty());

  // The fault named one launch: the next one serves.
  auto second = StartTestRun(udid, port);
  ASSERT_TRUE(second);
  EndRun secondRun{*second};
  EXPECT_TRUE(WaitServing(port));
  ASSERT_TRUE((*second)->Kill());
  (void)secondRun.Wait();

  // On every launch until cleared; the clear releases the launch that waits.
  Tool({"fault", "runner_start_delay", "600000"});
  auto third = StartTestRun(udid, port);
  ASSERT_TRUE(third);
  EndRun thirdRun{*third};
  auto fourth_port = FreePort();
  auto fourth = StartTestRun(udid, fourth_port);
  ASSERT_TRUE(fourth);
  EndRun fourthRun{*fourth};
  Tool({"fault", "clear"});
  EXPECT_TRUE(WaitServing(port));
  EXPECT_TRUE(WaitServing(fourth_port));

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"fault", "runner_start_delay"}, {"fault", "runner_start_delay", "-1"}, {"fault", "runner_start_delay", "5", "0"},
           {"fault", "no_such_fault"}}) {
    EXPECT_FALSE(exec->Output(Ctx(), BinDir() + "/nolvo-emulator", bad)) << bad.back();
  }
}

// `simctl listapps` prints what the real tool prints: NSDictionary's description with nested dictionaries and
// arrays and \U escapes for text outside ASCII; the agent reads the names back as they were.
TEST_F(StandIns, ListAppsInTheRealToolsShape) {
  std::string udid = NewBooted("Caf\u00e9 Phone");
  TempDir work;
  const std::string name = "Caf\u00e9 \u2615 \U0001F600 \"q\"";
  WriteInfoPlist(fs::path(work.path) / "Cafe.app", "com.example.cafe", name, "iPhoneSimulator");
  ASSERT_TRUE(simctl->InstallApp(Ctx(), udid, work.path + "/Cafe.app"));

  auto raw = exec->Output(Ctx(), "xcrun", {"simctl", "listapps", udid});
  ASSERT_TRUE(raw) << raw.error().message();
  for (const char* want : {
           "    \"com.example.cafe\" =     {\n        ApplicationType = User;\n",
           "        CFBundleDisplayName = \"Caf\\U00e9 \\U2615 \\Ud83d\\Ude00 \\\"q\\\"\";\n",
           "        GroupContainers =         {\n            \"group.com.example.cafe\" = \"file://",
           "        UIDeviceFamily =         (\n            1,\n            2\n        );\n",
           "        SBAppTags =         (\n        );\n",
       }) {
    EXPECT_THAT(*raw, HasSubstr(want));
  }
  EXPECT_EQ(raw->find("\u2615"), std::string::npos) << "no raw UTF-8 in the listing";

  auto apps = simctl->ListApps(Ctx(), udid);
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].BundleID, "com.example.cafe");
  EXPECT_EQ((*apps)[0].Name, name);
}

// An agent that serves until stopped.
class IdleAgent : public agent::AgentRunner {
 public:
  explicit IdleAgent(std::string udid) : udid_(std::move(udid)) {}
  base::Status Run(const base::ContextPtr& ctx) override {
    ctx->Wait();
    return base::Fail(*ctx->Err());
  }
  void GracefulStop() override {}
  std::string UDID() const override { return udid_; }

 private:
  std::string udid_;
};

// A wedged simulator service: discovery gives up on `simctl list` at its limit (given smaller here, yet roomy
// enough for a sanitizer build's tool to start and record its call), kills the hung call and changes nothing;
// with the service answering again the same discovery brings the device up.
TEST_F(StandIns, DiscoveryGivesUpOnAHungSimctlList) {
  std::string udid = NewBooted("Wedged Phone");
  Tool({"fault", "simctl_list_hang"});
  nolvo::testing::LogCapture logs;
  auto runManager = [&](std::chrono::milliseconds limit, const std::function<void()>& whileRunning) {
    agent::ManagerParams p;
    p.Simctl = simctl;
    p.NewAgent = [](const system::Device& d) -> base::Result<std::shared_ptr<agent::AgentRunner>> {
      return std::make_shared<IdleAgent>(d.UDID);
    };
    p.PollEvery = 1h;  // one discovery pass
    p.DiscoverTimeout = limit;
    agent::Manager m(p);
    auto ctx = Context::WithCancel(Context::Background());
    auto run = std::async(std::launch::async, [&] { return m.Run(ctx, {}); });
    whileRunning();
    ctx->Cancel();
    (void)run.get();
  };

  runManager(5s, [&] {
    ASSERT_TRUE(logs.WaitFor("[manager] discovery FAILED: simctl list did not return within 5s (CoreSimulator "
                             "wedged?): ",
                             60s));
  });
  EXPECT_EQ(logs.Count("bringing up device"), 0);
  // The hung call was killed, not left behind.
  std::ifstream calls(home.path + "/xcrun.jsonl");
  int lists = 0;
  for (std::string line; std::getline(calls, line);) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j);
    if ((*j)["args"] != base::Json::array({"simctl", "list", "devices", "--json"})) continue;
    ++lists;
    EXPECT_TRUE(Gone((*j)["pid"].get<pid_t>()));
  }
  EXPECT_EQ(lists, 1);

  Tool({"fault", "clear"});
  runManager(60s, [&] { ASSERT_TRUE(logs.WaitFor("[manager] bringing up device " + udid + " (Wedged Phone)", 60s)); });
}

}  // namespace
}  // namespace nolvo::emulator
