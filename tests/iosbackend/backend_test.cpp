// The device-services backend against emulated iPhones: the real libimobiledevice and libusbmuxd talk to the
// emulated usbmuxd (and through it to each phone's lockdown, installation proxy and image mounter), and the
// XCTest run goes through the xcodebuild stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http.h"
#include "child.h"
#include "env_guard.h"
#include "iosbackend/backend.h"
#include "loopback.h"

namespace nolvo::iosbackend {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::BinDir;
using nolvo::testing::Child;
using nolvo::testing::EnvGuard;
using nolvo::testing::TempDir;

// A fresh emulator home with its own usbmuxd; the process's usbmux clients are pointed at it.
class Phones : public ::testing::Test {
 protected:
  // The variables are set before the daemon starts and the backend is created, because the child
  // process inherits them and the usbmux library takes its socket address from the environment.
  void SetUp() override {
    home = dir.path + "/emulator";
    env.Set("NOLVO_EMULATOR_HOME", home);
    env.Set("NOLVO_IOS_HOME", dir.path + "/home");
    env.Set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + dir.path + "/usbmuxd.sock");
    env.Set("PATH", BinDir() + "/../emulator-bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    // No tunnel daemon unless a test starts one.
    env.Set("NOLVO_TUNNELD_PORT", "1");
    mux = std::make_unique<Child>(BinDir() + "/nolvo-usbmuxd",
                                  std::vector<std::string>{"--socket", dir.path + "/usbmuxd.sock"});
    // The daemon is ready once its socket exists. The loop gives it about 5 s (500 * 10 ms), and
    // the check after it reports the daemon's stderr if that was not enough.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.path + "/usbmuxd.sock"); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(dir.path + "/usbmuxd.sock")) << mux->Stderr();
    // The callback captures this fixture, so the backend must not be used after the test object is
    // gone.
    backend = New(dir.path + "/pairrecords", Options{nullptr, [this] { return base::Result<std::string>(xctestrun()); }});
  }

  // Runs nolvo-emulator with args; its first output line (a new phone's UDID).
  std::string emu(const std::string& args) {
    // The command goes through a shell, so a name with spaces has to be quoted by the caller.
    // Sending stderr to the same pipe puts error text into the failure message.
    std::string cmd = BinDir() + "/nolvo-emulator " + args + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the wait status, which is 0 only for a normal exit with code 0; -1 stands for a
    // command that could not be started.
    int rc = p ? ::pclose(p) : -1;
    EXPECT_EQ(rc, 0) << cmd << ":\n" << out;
    // Without a newline find gives npos, and substr then returns the whole output.
    return out.substr(0, out.find('\n'));
  }

  std::string xctestrun() {
    const std::string path = dir.path + "/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";
    // Written on the first call and reused later. The temporary stream closes at the end of the
    // statement, so the content is on disk before the path is returned.
    if (!std::filesystem::exists(path)) std::ofstream(path) << "<plist version=\"1.0\"><dict/></plist>\n";
    return path;
  }

  // Declared first and so destroyed last: the daemon and the backend are gone before their
  // directory is.
  TempDir dir;
  std::string home;
  EnvGuard env;
  std::unique_ptr<Child> mux;
  std::shared_ptr<system::DeviceBackend> backend;
  base::ContextPtr ctx = base::Context::Background();
};

TEST_F(Phones, ListAndReadinessFollowEachPhonesState) {
  struct Case {
    std::string name, create, after;  // after: a `phone UDID …` change
    system::Preflight want;           // UDID filled in below
  };
  const std::string runner = "com.nolvo.WebDriverAgentRunner.xctrunner";
  std::vector<Case> cases = {
      {"Ready 17", "--os 17.4", "", {"", true, true, true, true, true, "17.4.0", true, "", ""}},
      {"Ready 16", "--os 16.7", "", {"", true, true, true, true, true, "16.7.0", false, "", ""}},
      // iOS 15 has no Developer Mode: that gate is open whatever the phone's flag says.
      {"Ready 15", "--os 15.8", "devmode off", {"", true, true, true, true, true, "15.8.0", false, "", ""}},
      {"No image 15", "--os 15.8", "ddi off", {"", true, true, true, false, true, "15.8.0", false, "", ""}},
      {"Unpaired", "--unpaired", "", {"", true, false, false, false, false, "17.5.0", true,
                                      "unpaired \u2014 unlock the iPhone and confirm the Trust dialog", ""}},
      {"No devmode", "", "devmode off", {"", true, true, false, true, true, "17.5.0", true, "", ""}},
      {"No devmode 16", "--os 16.7", "devmode off", {"", true, true, false, true, true, "16.7.0", false, "", ""}},
      {"No image", "", "ddi off", {"", true, true, true, false, true, "17.5.0", true, "", ""}},
      {"No runner", "", "runner off", {"", true, true, true, true, false, "17.5.0", true, "", ""}},
  };
  std::map<std::string, std::string> udids;
  for (auto& c : cases) {
    c.want.UDID = emu("create \"" + c.name + "\" --physical " + c.create);
    ASSERT_FALSE(c.want.UDID.empty());
    udids[c.name] = c.want.UDID;
    if (!c.after.empty()) emu("phone " + c.want.UDID + " " + c.after);
  }
  const std::string broken = emu("create Broken --physical");
  emu("phone " + broken + " lockdown broken");
  const std::string gone = emu("create Gone --physical");
  emu("phone " + gone + " unplug");

  auto list = backend->ListDevices(ctx);
  ASSERT_TRUE(list) << list.error().message() << "\n" << mux->Stderr();
  std::map<std::string, system::RealDevice> byUDID;
  for (const auto& d : *list) byUDID[d.UDID] = d;
  EXPECT_EQ(list->size(), cases.size() + 1) << "the unplugged phone must not be listed";
  EXPECT_FALSE(byUDID.contains(gone));
  for (const auto& c : cases) {
    ASSERT_TRUE(byUDID.contains(c.want.UDID)) << c.name;
    const auto& d = byUDID[c.want.UDID];
    EXPECT_EQ(d.Name, c.name);
    EXPECT_EQ(d.ConnectionType, "USB") << c.name;
    EXPECT_EQ(d.ProductVersion + ".0", c.want.ProductVersion) << c.name;
  }
  ASSERT_TRUE(byUDID.contains(broken));
  EXPECT_EQ(byUDID[broken].Name, "iPhone " + broken.substr(0, 8)) << "lockdown values unreadable: the name falls back";
  EXPECT_EQ(byUDID[broken].ProductVersion, "");

  for (const auto& c : cases) {
    auto p = backend->Preflight(ctx, c.want.UDID, runner);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.want) << c.name << ": present=" << p->Present << " paired=" << p->Paired
                          << " devmode=" << p->DeveloperMode << " ddi=" << p->DDIMounted
                          << " wda=" << p->WDAInstalled << " version=" << p->ProductVersion
                          << " advice=" << p->Advice;
  }
  // Another bundle id than the installed runner's.
  auto other = backend->Preflight(ctx, udids["Ready 17"], "com.example.Other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->WDAInstalled);

  auto unplugged = backend->Preflight(ctx, gone, runner);
  ASSERT_TRUE(unplugged) << "an unplugged phone is no error of Preflight";
  EXPECT_FALSE(unplugged->Present);
  EXPECT_FALSE(unplugged->Paired);
  EXPECT_EQ(unplugged->UDID, gone);
  EXPECT_EQ(unplugged->Advice.rfind("not found on usbmux: ", 0), 0u) << unplugged->Advice;
}

// Without a tunnel daemon an iOS 17 phone gets no tunnel (Xcode's run connects it): none is handed out, and its
// preflight names none.
TEST_F(Phones, NoTunnelDaemonMeansNoTunnel) {
  const std::string udid = emu("create Untunnelled --physical --os 17.4");
  auto t = backend->StartTunnel(ctx, udid);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, nullptr);
  EXPECT_EQ(std::filesystem::status(dir.path + "/pairrecords").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto p = backend->Preflight(ctx, udid, "com.nolvo.WebDriverAgentRunner.xctrunner");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->NeedsTunnel);
  EXPECT_EQ(p->Tunnel, "");
}

TEST_F(Phones, ListingFailsWithoutAUsbmuxDaemon) {
  // The backend already exists, so this works only because the address is looked up again when the
  // devices are listed.
  env.Set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + dir.path + "/nothing-here.sock");
  auto list = backend->ListDevices(ctx);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("usbmux list devices: ", 0), 0u) << list.error().message();
}

TEST_F(Phones, ForwardsReachTheDevicePortOnTheSameOrAChosenLocalPort) {
  EchoServer echo;
  const std::string udid = emu("create Forwarded --physical");
  const int devicePort = nolvo::testing::FreePort();
  // Connections to this port on the phone end at the echo server, so text that comes back has
  // passed through the whole forward.
  emu("phone " + udid + " port " + std::to_string(devicePort) + " " + std::to_string(echo.port));

  // The last argument asks for the device's port number on the local side as well; with false a
  // free local port is chosen.
  auto same = backend->Forward(ctx, udid, devicePort, true);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ((*same)->LocalPort(), devicePort);
  EXPECT_EQ(roundTrip(devicePort, "hello device"), "hello device") << mux->Stderr();

  auto chosen = backend->Forward(ctx, udid, devicePort, false);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // The first forward is still open and holds the device's number locally, so the second has to
  // get another one.
  EXPECT_NE((*chosen)->LocalPort(), devicePort);
  EXPECT_GT((*chosen)->LocalPort(), 0);
  EXPECT_EQ(roundTrip((*chosen)->LocalPort(), "again"), "again");

  // The same local port twice cannot be held.
  auto twice = backend->Forward(ctx, udid, devicePort, true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message().rfind("forward loopback:" + std::to_string(devicePort) + " \u2192 device:", 0), 0u)
      << twice.error().message();

  // A device port nothing serves on the phone: the local connection is accepted and closed.
  auto nothing = backend->Forward(ctx, udid, devicePort + 1 > 65535 ? 1 : devicePort + 1, false);
  // Opening the forward succeeds although nothing serves the port: the device side is tried only
  // when a local connection comes in.
  ASSERT_TRUE(nothing);
  EXPECT_EQ(roundTrip((*nothing)->LocalPort(), "anyone?"), "");

  EXPECT_TRUE((*same)->Close());
  // Nothing listens locally any more, so the connection is refused and roundTrip returns an empty
  // string.
  EXPECT_EQ(roundTrip(devicePort, "closed"), "");
  EXPECT_TRUE((*chosen)->Close());
  EXPECT_TRUE((*nothing)->Close());

  auto unknown = backend->Forward(ctx, "00008110-0000000000000000", devicePort, true);
  EXPECT_FALSE(unknown);
}

// usbmuxd numbers each attach anew: a forward made before the phone was plugged out and back in reaches it under
// its new number, and a phone also on Wi-Fi (listed twice by usbmuxd) is one device to the backend.
TEST_F(Phones, ForwardsFollowAReplugAndAPhoneOnTwoConnectionsIsOneDevice) {
  EchoServer echo;
  const std::string udid = emu("create Replugged --physical");
  const int devicePort = nolvo::testing::FreePort();
  emu("phone " + udid + " port " + std::to_string(devicePort) + " " + std::to_string(echo.port));
  auto fwd = backend->Forward(ctx, udid, devicePort, true);
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_EQ(roundTrip(devicePort, "before"), "before") << mux->Stderr();

  emu("phone " + udid + " unplug");
  EXPECT_EQ(roundTrip(devicePort, "gone"), "");
  emu("phone " + udid + " plug");
  EXPECT_EQ(roundTrip(devicePort, "after"), "after") << mux->Stderr();
  EXPECT_TRUE((*fwd)->Close());

  emu("phone " + udid + " wifi on");
  auto list = backend->ListDevices(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].UDID, udid);
  EXPECT_EQ((*list)[0].ConnectionType, "USB");
  EXPECT_EQ((*list)[0].Name, "Replugged");
  // On Wi-Fi alone it is listed, as a network device developer services do not reach.
  emu("phone " + udid + " unplug");
  list = backend->ListDevices(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ConnectionType, "Network");
  auto pf = backend->Preflight(ctx, udid, "com.nolvo.WebDriverAgentRunner.xctrunner");
  ASSERT_TRUE(pf);
  EXPECT_FALSE(pf->Present);
}

// The watch of a device's attachment ends when the phone is plugged out, whether or not it is back by then, and
// not while it stays.
TEST_F(Phones, WatchingAnAttachmentEndsWhenThePhoneIsPluggedOut) {
  struct Case {
    const char* name;
    std::vector<std::string> changes;  // after the watch has started
    bool detached;
  };
  for (const auto& c : {Case{"unplugged", {"unplug"}, true}, Case{"plugged out and back in", {"unplug", "plug"}, true},
                        Case{"left alone", {}, false}}) {
    SCOPED_TRACE(c.name);
    const std::string udid = emu("create Watched --physical");
    auto wctx = base::Context::WithTimeout(ctx, 30s);
    std::atomic<bool> ended{false};
    base::Status st;
    std::thread watcher([&] {
      st = backend->WatchAttachment(wctx, udid);
      ended = true;
    });
    // Time for its first look at the phone; a look after the unplug sees it gone, which ends it as well.
    std::this_thread::sleep_for(300ms);
    for (const auto& change : c.changes) emu("phone " + udid + " " + change);
    if (!c.detached) {
      std::this_thread::sleep_for(2500ms);
      EXPECT_FALSE(ended.load()) << "the watch ended while the phone stayed";
      wctx->Cancel();
    }
    watcher.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(base::Is(st.error(), system::kDeviceDetached), c.detached) << st.error().message();
    if (c.detached) {
      EXPECT_NE(st.error().message().find(udid), std::string::npos) << st.error().message();
    }
    emu("phone " + udid + " delete");
  }
}

// Polls GET url until it answers 200 or the limit passes.
bool answers(const std::string& url, std::chrono::seconds limit) {
  // The time is checked only between attempts, so the last one can run past the limit by about a
  // second.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    base::HttpRequest req;
    req.url = url;
    // The short deadline for each attempt keeps one silent connection from using up the whole
    // limit.
    auto r = base::HttpDo(base::Context::WithTimeout(base::Context::Background(), 1s), req);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(Phones, TheXCTestRunServesTheRunnerOnTheDeviceUntilKilledOrUnplugged) {
  const std::string udid = emu("create Runner --physical");
  const int port = nolvo::testing::FreePort();
  system::TestLaunchSpec spec{udid, "com.nolvo.WebDriverAgentRunner.xctrunner", {{"USE_PORT", std::to_string(port)}}};

  auto proc = backend->LaunchTest(ctx, spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto fwd = backend->Forward(ctx, udid, port, true);
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_TRUE(answers("http://127.0.0.1:" + std::to_string(port) + "/status", 30s)) << mux->Stderr();
  EXPECT_TRUE((*proc)->Kill());
  (void)(*proc)->Wait();
  EXPECT_FALSE(answers("http://127.0.0.1:" + std::to_string(port) + "/status", 1s)) << "the runner outlived its run";

  // Unplugging the phone ends the run with an error.
  auto again = backend->LaunchTest(ctx, spec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(answers("http://127.0.0.1:" + std::to_string(port) + "/status", 30s));
  emu("phone " + udid + " unplug");
  EXPECT_FALSE((*again)->Wait()) << "a run whose device went away must not end as a success";
  EXPECT_TRUE((*fwd)->Close());

  // Killed before the runner has started (the run is still preparing): Wait still returns.
  emu("phone " + udid + " plug");
  emu("fault runner_start_delay 60000");
  auto early = backend->LaunchTest(ctx, spec);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_TRUE((*early)->Kill());
  (void)(*early)->Wait();
  emu("fault clear");

  // Plugged out and back in at once: the run went with the first attach all the same.
  auto replugged = backend->LaunchTest(ctx, spec);
  ASSERT_TRUE(replugged) << replugged.error().message();
  auto fwd2 = backend->Forward(ctx, udid, port, true);
  ASSERT_TRUE(fwd2) << fwd2.error().message();
  EXPECT_TRUE(answers("http://127.0.0.1:" + std::to_string(port) + "/status", 30s));
  emu("phone " + udid + " unplug");
  emu("phone " + udid + " plug");
  EXPECT_FALSE((*replugged)->Wait()) << "a run whose device was plugged out must not go on";
  EXPECT_TRUE((*fwd2)->Close());

  // A phone that is not attached cannot run it.
  emu("phone " + udid + " unplug");
  EXPECT_FALSE(backend->LaunchTest(ctx, spec));
}

// A device build of another runner than the one the agent serves is refused before anything is started.
TEST_F(Phones, ADeviceBuildOfAnotherRunnerIsRefused) {
  const std::string udid = emu("create Other --physical");
  const std::string run = dir.path + "/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";
  std::ofstream(run) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>WebDriverAgentRunner</key><dict><key>TestHostBundleIdentifier</key>"
                        "<string>com.example.Runner.xctrunner</string></dict></dict></plist>\n";
  system::TestLaunchSpec spec{udid, "com.nolvo.WebDriverAgentRunner.xctrunner", {{"USE_PORT", "8100"}}};
  auto proc = backend->LaunchTest(ctx, spec);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(),
            "the device build " + run + " is of the runner com.example.Runner.xctrunner, but this agent serves "
            "com.nolvo.WebDriverAgentRunner.xctrunner (wda_bundle_id) \u2014 set wda_bundle_id to "
            "com.example.Runner.xctrunner or rebuild with `nolvo-ios wda build`");
}

}  // namespace
}  // namespace nolvo::iosbackend
