// The xcrun / xcodebuild stand-ins and the nolvo-emulator tool, driven the way the agent drives the real tools:
// through nolvo::system's OSExec and Simctl, with the stand-ins first on PATH.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "child.h"
#include "system/exec.h"
#include "system/simctl.h"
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void WriteInfoPlist(const fs::path& app, const std::string& bundle, const std::string& name, const std::string& platform) {
  fs::create_directories(app);
  std::ofstream(app / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>" << bundle << "</string>"
      << "<key>CFBundleDisplayName</key><string>" << name << "</string>"
      << "<key>CFBundleSupportedPlatforms</key><array><string>" << platform << "</string></array>"
      << "</dict></plist>\n";
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children inherit this process's environment: the stand-ins first on PATH, a private emulator home.
    const std::string standins = fs::path(BinDir()).parent_path() / "emulator-bin";
    ASSERT_TRUE(fs::exists(standins + "/xcrun")) << standins;
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (standins + ":" + old_path_).c_str(), 1);
    ::setenv("NOLVO_EMULATOR_HOME", home.path.c_str(), 1);
    exec = system::NewOSExec();
    simctl = system::NewSimctl(exec);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("NOLVO_EMULATOR_HOME");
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

  TempDir home;
  std::string old_path_;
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
  auto inst = exec->Output(Ctx(), "xcrun", {"devicectl", "device", "install", "app", "--device", "00008110-AAA",
                                            work.path + "/Runner.app"});
  ASSERT_TRUE(inst) << inst.error().message();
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

TEST_F(StandIns, BuildForTestingLeavesTheProducts) {
  TempDir dd;
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-project", "/src/WebDriverAgent.xcodeproj", "-scheme",
                            "WebDriverAgentRunner", "-destination", "generic/platform=iOS Simulator", "-derivedDataPath",
                            dd.path}));
  EXPECT_TRUE(fs::is_regular_file(dd.path + "/Build/Products/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun"));
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-project", "/src/WebDriverAgent.xcodeproj", "-scheme",
                            "WebDriverAgentRunner", "-destination", "generic/platform=iOS", "-derivedDataPath", dd.path,
                            "-allowProvisioningUpdates", "DEVELOPMENT_TEAM=ABCDE12345"}));
  EXPECT_TRUE(fs::is_directory(dd.path + "/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app"));
  EXPECT_FALSE(exec->Output(Ctx(), "xcodebuild", {"build-for-testing", "-destination", "generic/platform=iOS"}));
}

TEST_F(StandIns, TestWithoutBuildingRunsTheRunnerUntilKilled) {
  std::string udid = NewBooted("Runner Phone");
  TempDir dd;
  ASSERT_TRUE(exec->Output(Ctx(), "xcodebuild",
                           {"build-for-testing", "-destination", "generic/platform=iOS Simulator", "-derivedDataPath", dd.path}));
  const std::string xctestrun = dd.path + "/Build/Products/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun";
  const int port = FreePort();
  system::ProcSpec spec{"xcodebuild",
                        {"test-without-building", "-xctestrun", xctestrun, "-destination",
                         "platform=iOS Simulator,id=" + udid},
                        {"TEST_RUNNER_USE_PORT=" + std::to_string(port)},
                        nullptr,
                        nullptr};
  auto proc = exec->Start(Ctx(), spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto client = *wda::Client::New("http://127.0.0.1:" + std::to_string(port));
  base::Status st = base::Fail(base::Error("not tried"));
  for (int i = 0; i < 100 && !st; ++i) {
    st = client->Status(Context::WithTimeout(Context::Background(), 1s));
    if (!st) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(st) << st.error().message();
  auto tz = client->DeviceTimeZone(Ctx());
  ASSERT_TRUE(tz);
  EXPECT_EQ(*tz, "America/New_York");
  ASSERT_TRUE((*proc)->Kill());
  (void)(*proc)->Wait();
  EXPECT_FALSE(client->Status(Context::WithTimeout(Context::Background(), 2s)));

  // A simulator that is not booted: a message and a non-zero status, no runner.
  Tool({"shutdown", udid});
  auto r = exec->Output(Ctx(), "xcodebuild",
                        {"test-without-building", "-xctestrun", xctestrun, "-destination", "platform=iOS Simulator,id=" + udid});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not booted"));
}

}  // namespace
}  // namespace nolvo::emulator
