// The backend's pieces that need no attached device: the tunnel daemon's endpoint and its use, the loopback relay,
// and where the device build's xctestrun is found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/context.h"
#include "child.h"
#include "env_guard.h"
#include "iosbackend/backend.h"
#include "iosbackend/forward.h"
#include "loopback.h"
#include "wdabuild/builder.h"

namespace nolvo::iosbackend {
namespace {

namespace fs = std::filesystem;
using nolvo::testing::EnvGuard;
using nolvo::testing::TempDir;

TEST(TunneldEndpoint, HostAndPortRules) {
  struct Case {
    std::string host, port, agentHost;
    Endpoint want;
  };
  const Case cases[] = {
      {"", "", "", {"127.0.0.1", 60105}},
      {"  10.0.0.5 ", "", "", {"10.0.0.5", 60105}},
      {"", "", "192.168.1.2", {"192.168.1.2", 60105}},
      {"  ", "", " ", {"127.0.0.1", 60105}},
      {"", " 61000 ", "", {"127.0.0.1", 61000}},
      {"", "1", "", {"127.0.0.1", 1}},
      {"", "65535", "", {"127.0.0.1", 65535}},
      {"", "0", "", {"127.0.0.1", 60105}},
      {"", "70000", "", {"127.0.0.1", 60105}},
      {"", "text", "", {"127.0.0.1", 60105}},
      {"", "-5", "", {"127.0.0.1", 60105}},
      {"", "99999999999999999999", "", {"127.0.0.1", 60105}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunneldEndpoint(c.host, c.port, c.agentHost), c.want)
        << "host=" << c.host << " port=" << c.port << " agent=" << c.agentHost;
  }
}

// A tunnel daemon stand-in: answers GET /tunnel/<udid> for the devices it serves.
class Tunneld {
 public:
  Tunneld() {
    srv_.Get(R"(/tunnel/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++gets;
      if (req.matches[1] != "SERVED-UDID") {
        res.status = 404;
        return;
      }
      res.set_content(R"({"address":"fd00::1","rsdPort":58783,"udid":"SERVED-UDID","userspaceTun":true,)"
                      R"("userspaceTunPort":60106})",
                      "application/json");
    });
    srv_.set_error_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.method != "GET") ++others;
    });
    srv_.set_keep_alive_max_count(1);  // no idle connection holds stop() back
    port = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Tunneld() {
    srv_.stop();
    thread_.join();
  }
  std::atomic<int> gets{0}, others{0};
  int port = 0;

 private:
  httplib::Server srv_;
  std::thread thread_;
};

TEST(StartTunnel, UsesTheDaemonsTunnelAndLeavesItUpOrFallsBack) {
  Tunneld daemon;
  TempDir dir;
  EnvGuard env;
  env.Set("NOLVO_TUNNELD_HOST", " 127.0.0.1 ");
  env.Set("NOLVO_TUNNELD_PORT", std::to_string(daemon.port));
  // No usbmux daemon: a device the tunnel daemon does not serve cannot be looked up.
  env.Set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + dir.path + "/no-usbmuxd");
  auto backend = New(dir.path + "/pairrecords");
  auto ctx = base::Context::Background();

  auto t = backend->StartTunnel(ctx, "SERVED-UDID");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(*t);
  EXPECT_EQ((*t)->Describe(),
            "the tunnel daemon's at 127.0.0.1:" + std::to_string(daemon.port) + ", device fd00::1 RSD port 58783");
  EXPECT_TRUE((*t)->Close());
  EXPECT_EQ(daemon.gets.load(), 1);
  EXPECT_EQ(daemon.others.load(), 0) << "closing a shared tunnel must not ask the daemon to end it";
  EXPECT_FALSE(fs::exists(dir.path + "/pairrecords")) << "a shared tunnel needs no pairing records of its own";

  auto other = backend->StartTunnel(ctx, "UNKNOWN-UDID");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("UNKNOWN-UDID"), std::string::npos) << other.error().message();
  EXPECT_EQ(daemon.gets.load(), 2);

  // No daemon at all is no error of its own either: the lookup's error comes back.
  env.Set("NOLVO_TUNNELD_PORT", std::to_string(daemon.port + 1 == 65536 ? 1 : daemon.port + 1));
  auto none = backend->StartTunnel(ctx, "SERVED-UDID");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("not attached"), std::string::npos) << none.error().message();
}

DeviceDialer dialerTo(int port) {
  return [port]() -> base::Result<DeviceConn> {
    int fd = dial(port);
    if (fd < 0) return base::Fail(base::Error("refused"));
    return DeviceConn{fd, [fd] { ::close(fd); }};
  };
}

TEST(Relay, CarriesBothWaysPassesTheEndOfInputAndStopsOnClose) {
  EchoServer echo;
  auto fwd = StartRelay(0, dialerTo(echo.port));
  ASSERT_TRUE(fwd) << fwd.error().message();
  const int port = (*fwd)->LocalPort();
  ASSERT_GT(port, 0);

  // A large payload both ways, then the client's half-close ends the echo and so the relay's other half.
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  int c = dial(port);
  ASSERT_GE(c, 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < payload.size()) {
      ssize_t w = ::write(c, payload.data() + off, payload.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(c, SHUT_WR);
  });
  std::string back = readAll(c);
  writer.join();
  ::close(c);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);

  // Several at once; Close ends a live one (its client sees the end) and the port stops accepting.
  int live = dial(port);
  int second = dial(port);
  ASSERT_GE(live, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(live, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(live, buf, 4), 4);
  EXPECT_TRUE((*fwd)->Close());
  EXPECT_EQ(readAll(live), "");
  ::close(live);
  ::close(second);
  EXPECT_LT(dial(port), 0) << "the forward still accepts after Close";
  EXPECT_TRUE((*fwd)->Close()) << "a second Close is harmless";
}

TEST(Relay, PortRulesAndAnUnreachableDevicePort) {
  auto taken = StartRelay(0, dialerTo(1));
  ASSERT_TRUE(taken);
  // The same port twice: the second listener cannot bind it.
  auto again = StartRelay((*taken)->LocalPort(), dialerTo(1));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("127.0.0.1:" + std::to_string((*taken)->LocalPort())), std::string::npos)
      << again.error().message();
  // A device port nothing serves: the local connection is accepted, then closed.
  int c = dial((*taken)->LocalPort());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readAll(c), "");
  ::close(c);
  EXPECT_TRUE((*taken)->Close());

  auto a = freePort(), b = freePort();
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, 0);
  EXPECT_GT(*b, 0);
}

TEST(DeviceXCTestRun, NewestOfEveryDeviceBuildOrAnErrorNamingTheBuildCommand) {
  TempDir home;
  auto none = wdabuild::locateDeviceXCTestRun(home.path);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("nolvo-ios wda build --team"), std::string::npos) << none.error().message();

  auto put = [&](const std::string& fp, const std::string& name, fs::file_time_type t) {
    const std::string dir = home.path + "/wda/" + fp + "/build-device/Build/Products";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name) << "<plist/>";
    fs::last_write_time(dir + "/" + name, t);
    return dir + "/" + name;
  };
  auto now = fs::file_time_type::clock::now();
  put("aaaa", "WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun", now - std::chrono::hours(2));
  auto newest = put("bbbb", "WebDriverAgentRunner_iphoneos17.0-arm64.xctestrun", now - std::chrono::hours(1));
  put("cccc", "WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun", now);
  auto got = wdabuild::locateDeviceXCTestRun(home.path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, newest);

  // What `wda build` recorded comes first while it exists; a recorded build that is gone falls back to the newest.
  const std::string recorded = home.path + "/checkout/DerivedData-nolvo-device/Build/Products/"
                               "WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";
  EXPECT_EQ(*wdabuild::resolveDeviceXCTestRun(home.path, recorded), newest);
  EXPECT_EQ(*wdabuild::resolveDeviceXCTestRun(home.path, ""), newest);
  fs::create_directories(fs::path(recorded).parent_path());
  std::ofstream(recorded) << "<plist/>";
  EXPECT_EQ(*wdabuild::resolveDeviceXCTestRun(home.path, recorded), recorded);
  TempDir empty;
  auto gone = wdabuild::resolveDeviceXCTestRun(empty.path, empty.path + "/x.xctestrun");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("the device build recorded as wda_device_xctestrun (" + empty.path +
                                             "/x.xctestrun) is gone, and no device build",
                                         0),
            0u)
      << gone.error().message();
}

// The runner bundle id an xctestrun states, in either format Xcode writes; none stated is "".
TEST(DeviceXCTestRun, TheRunnerBundleIDItStates) {
  TempDir dir;
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"format 1",
       "<key>WebDriverAgentRunner</key><dict><key>TestHostBundleIdentifier</key><string>com.a.xctrunner</string>"
       "<key>TestHostPath</key><string>__TESTROOT__/Debug-iphoneos/R.app</string></dict>"
       "<key>__xctestrun_metadata__</key><dict><key>FormatVersion</key><integer>1</integer></dict>",
       "com.a.xctrunner"},
      {"format 2",
       "<key>TestConfigurations</key><array><dict><key>Name</key><string>C</string><key>TestTargets</key><array>"
       "<dict><key>TestHostBundleIdentifier</key><string>com.b.xctrunner</string></dict></array></dict></array>",
       "com.b.xctrunner"},
      {"none stated", "<key>WebDriverAgentRunner</key><dict><key>TestHostPath</key><string>x</string></dict>", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path + "/" + c.name + ".xctestrun";
    std::ofstream(path) << head << c.body << "</dict>\n</plist>\n";
    auto got = wdabuild::xctestrunHostBundleID(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(wdabuild::xctestrunHostBundleID(dir.path + "/missing.xctestrun"));
}

}  // namespace
}  // namespace nolvo::iosbackend
