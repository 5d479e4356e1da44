// Doctor against the emulated host: simulators through the xcrun stand-in, a real gateway listener, real port
// probes. Physical devices come from a scripted backend (no iPhones can be attached here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "agent/doctor.h"
#include "agent/ports.h"
#include "base/env.h"
#include "base/text.h"
#include "env_guard.h"
#include "system/simctl.h"

namespace nolvo::agent {
namespace {

using nolvo::testing::EnvGuard;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Nothing here calls accept: the kernel completes a connection from the listen backlog, so a plain
// dial succeeds as soon as the constructor has run. The object owns its descriptor, so build it in
// place and do not copy it; a copy would close the same descriptor twice.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which makes bind pick a free port, so tests running in
    // parallel do not fight over a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The chosen port is known only after bind, so it is read back from the socket; it arrives in
    // network byte order and ntohs turns it into the number used in URLs.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing ends the listening, so the lifetime of the object decides whether its port answers or
  // refuses.
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The limit is eight characters with the prefix counted in: eight are shown whole, while a ninth
// makes the hint the first eight plus an ellipsis, so the tail of a longer key stays out of the
// output.
TEST(DoctorHelpers, KeyHint) {
  EXPECT_EQ(keyHint(""), "");
  EXPECT_EQ(keyHint("nlv_abcd"), "nlv_abcd");
  EXPECT_EQ(keyHint("nlv_abcde"), "nlv_abcd\u2026");
  EXPECT_EQ(keyHint("nlv_0123456789abcdef"), "nlv_0123\u2026");
}

// The rows fix these rules: an explicit port wins, wss and https in either case give 443, and
// other schemes, even ftp, give 80. User info is dropped and IPv6 brackets stay. Without "//"
// there is no host part: in "localhost:8080" URL syntax takes "localhost" for the scheme.
TEST(DoctorHelpers, GatewayDialAddr) {
  struct {
    const char* url;
    const char* want;  // nullptr: error
    // Must be set in each row whose want is null, since it is then compared as a string with the
    // error message.
    const char* err;
  } cases[] = {
      {"wss://gw.example.com/v1/join", "gw.example.com:443", nullptr},
      {"https://gw.example.com", "gw.example.com:443", nullptr},
      {"WSS://gw.example.com/", "gw.example.com:443", nullptr},
      {"ws://gw.example.com/join", "gw.example.com:80", nullptr},
      {"http://gw.example.com", "gw.example.com:80", nullptr},
      {"ftp://gw.example.com", "gw.example.com:80", nullptr},
      {"wss://gw.example.com:8443/join", "gw.example.com:8443", nullptr},
      {"wss://[::1]/join", "[::1]:443", nullptr},
      {"ws://[fe80::1]:9000/", "[fe80::1]:9000", nullptr},
      {"wss://user:pw@gw.example.com/", "gw.example.com:443", nullptr},
      {"gw.example.com/join", nullptr, "no host"},
      {"localhost:8080", nullptr, "no host"},
      {"", nullptr, "no host"},
      {"wss:///join", nullptr, "no host"},
  };
  for (const auto& c : cases) {
    auto got = gatewayDialAddr(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      // The value is streamed only when the assertion fails, which is when got holds one; the same
      // holds in reverse for the error text above.
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.url;
    }
  }
  // Only the failure is checked for the unclosed bracket, not its wording, so this stays out of
  // the table, where an error text is required.
  EXPECT_FALSE(gatewayDialAddr("ws://[::1/join"));
}

// The gates are taken in the order present, paired, Developer Mode, disk image, runner. Several
// cases close two at once to prove that the earlier one decides the advice, since a later step
// cannot be done before it.
TEST(DoctorHelpers, DeviceAdviceTakesTheFirstClosedGate) {
  // ProductVersion and Advice are left at their defaults, and cases below depend on that: without
  // a version the disk image advice prints a placeholder folder.
  system::Preflight ready{.Present = true, .Paired = true, .DeveloperMode = true, .DDIMounted = true, .WDAInstalled = true};
  // Each call edits its own copy of the all-open state, so no case sees the gates closed by the
  // one before. The generic parameter lets every caller pass a short lambda.
  auto with = [&](auto edit) {
    auto p = ready;
    edit(p);
    return deviceAdvice(p, "com.x.runner");
  };
  EXPECT_EQ(with([](auto& p) { p.Present = false; p.Paired = false; }), "not present on usbmux (reconnect the cable)");
  EXPECT_EQ(with([](auto& p) { p.Paired = false; }),
            "not paired \u2014 confirm the Trust dialog on the iPhone, then unlock it");
  // Advice that comes with the preflight replaces the stock pairing text, so the more specific
  // hint reaches the user.
  EXPECT_EQ(with([](auto& p) { p.Paired = false; p.Advice = "unlock the phone"; }), "unlock the phone");
  EXPECT_EQ(with([](auto& p) { p.DeveloperMode = false; p.DDIMounted = false; }),
            "Developer Mode off \u2014 enable Settings \u25B8 Privacy & Security \u25B8 Developer Mode, then reboot");
  // Nothing mounts the image before the gate lets the phone through: the advice says how, for the phone's version.
  EXPECT_EQ(with([](auto& p) { p.DDIMounted = false; p.WDAInstalled = false; }),
            "Developer Disk Image not mounted \u2014 with the iPhone unlocked, open Xcode \u25B8 Window \u25B8 Devices "
            "and Simulators and select it (Xcode mounts the image), or mount it with `ideviceimagemounter "
            "DeveloperDiskImage.dmg DeveloperDiskImage.dmg.signature` from Xcode's "
            "iPhoneOS.platform/DeviceSupport/<iOS version> folder");
  // The support folder is built from the major version alone: 16.7.2 becomes 16.x.
  EXPECT_EQ(with([](auto& p) { p.DDIMounted = false; p.ProductVersion = "16.7.2"; }),
            "Developer Disk Image not mounted \u2014 with the iPhone unlocked, open Xcode \u25B8 Window \u25B8 Devices "
            "and Simulators and select it (Xcode mounts the image), or mount it with `ideviceimagemounter "
            "DeveloperDiskImage.dmg DeveloperDiskImage.dmg.signature` from Xcode's "
            "iPhoneOS.platform/DeviceSupport/16.x folder");
  // From version 17 the image is a personalized one, so the advice leaves out the
  // ideviceimagemounter command and offers only the way through Xcode.
  EXPECT_EQ(with([](auto& p) { p.DDIMounted = false; p.ProductVersion = "17.0.0"; }),
            "personalized Developer Disk Image not mounted \u2014 with the iPhone unlocked, open Xcode \u25B8 Window "
            "\u25B8 Devices and Simulators and select it (Xcode mounts the image), then run `nolvo-ios doctor` again");
  // With the other gates open the last one is reached, and its text carries the bundle id handed
  // to deviceAdvice.
  EXPECT_EQ(with([](auto& p) { p.WDAInstalled = false; }),
            "WDA runner com.x.runner not installed \u2014 run `nolvo-ios wda build --team <TEAM_ID>` (builds, signs "
            "and installs it)");
}

// Physical devices as a scripted backend: only listing and preflight are used by the doctor.
class ScriptedBackend : public system::DeviceBackend {
 public:
  // While set, it makes the listing fail; reset it to get the devices below instead.
  std::optional<base::Error> listErr;
  std::vector<system::RealDevice> devices;
  // Keyed by UDID and read with at(), which throws for an unknown key, so each listed device needs
  // an entry here before the doctor runs. A value may also be an error, which scripts a failed
  // preflight.
  std::map<std::string, base::Result<system::Preflight>> preflight;
  // Grows by one with each preflight, so a test can tell which runner was asked about and whether
  // a preflight happened at all.
  std::vector<std::string> askedBundles;

  // Returns an error instead of an empty success, so a doctor that began to open forwards would
  // get a failure and not a null handle. The launch and tunnel overrides do the same.
  base::Result<system::ForwardingPtr> Forward(const base::ContextPtr&, const std::string&, int, bool) override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<system::ProcessPtr> LaunchTest(const base::ContextPtr&, const system::TestLaunchSpec&) override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<std::vector<system::RealDevice>> ListDevices(const base::ContextPtr&) override {
    if (listErr) return base::Fail(*listErr);
    return devices;
  }
  base::Result<system::Preflight> Preflight(const base::ContextPtr&, const std::string& udid,
                                            const std::string& bundle) override {
    askedBundles.push_back(bundle);
    return preflight.at(udid);
  }
  base::Result<system::TunnelPtr> StartTunnel(const base::ContextPtr&, const std::string&) override {
    return base::Fail(base::Error("unused"));
  }
};

TEST(DoctorDevices, OneCheckPerDeviceOrOneForTheList) {
  auto ctx = base::Context::Background();
  // No backend means no checks at all, which differs from a backend with no devices: that gives
  // one passing check.
  EXPECT_TRUE(doctorRealDevices(ctx, nullptr, "b").empty());

  ScriptedBackend b;
  // When the listing itself fails there is no device to name, so a single failing "devices" check
  // carries the error text.
  b.listErr = base::Error("usbmuxd: connection refused");
  EXPECT_THAT(doctorRealDevices(ctx, &b, "b"),
              ElementsAre(Check{"devices", false,
                                "cannot list usb devices (is usbmuxd/Xcode present?): usbmuxd: connection refused"}));
  b.listErr.reset();
  EXPECT_THAT(doctorRealDevices(ctx, &b, "b"), ElementsAre(Check{"devices", true, "no physical devices connected"}));

  // It needs a tunnel but has no Tunnel text, and still passes: the detail then says that Xcode's
  // test run makes the connection.
  system::Preflight ready{.Present = true, .Paired = true, .DeveloperMode = true, .DDIMounted = true,
                          .WDAInstalled = true, .ProductVersion = "17.4", .NeedsTunnel = true};
  auto old = ready;
  old.ProductVersion = "16.7";
  old.NeedsTunnel = false;
  auto daemon = ready;
  // This text is copied word for word into the detail after "userspace tunnel: ".
  daemon.Tunnel = "the tunnel daemon's at 127.0.0.1:60105, device fd00::1 RSD port 58783";
  // Copied from the 16.7 state with DeveloperMode still true, so the expected "no Developer Mode
  // before iOS 16" must come from the version, not from the flag.
  auto ios15 = old;
  ios15.ProductVersion = "15.8.0";
  auto devOff = ready;
  devOff.DeveloperMode = false;
  devOff.DDIMounted = false;
  // The checks are expected in this order, however the preflight map is filled. U6 is listed as
  // 15.8 but its preflight says 15.8.0, and the detail shows the preflight's value.
  b.devices = {{"U1", "Ann's iPhone", "17.4", "USB"}, {"U2", "Old", "16.7", "USB"}, {"U3", "Locked", "17.0", "USB"},
               {"U4", "Broken", "17.1", "USB"}, {"U5", "Tunnelled", "17.4", "USB"}, {"U6", "Older", "15.8", "USB"}};
  b.preflight.emplace("U5", daemon);
  b.preflight.emplace("U6", ios15);
  b.preflight.emplace("U1", ready);
  b.preflight.emplace("U2", old);
  b.preflight.emplace("U3", devOff);
  // One failed preflight becomes that device's own failing check; U5 and U6 after it are still
  // examined.
  b.preflight.emplace("U4", base::Fail(base::Error("lockdown: timeout")));
  EXPECT_THAT(
      doctorRealDevices(ctx, &b, "com.x.runner"),
      ElementsAre(
          Check{"device:Ann's iPhone", true,
                "ready \u2014 iOS 17.4, paired, Developer Mode on, DDI mounted, WDA installed, no userspace tunnel (no "
                "tunnel daemon serves it): Xcode's test run connects it"},
          Check{"device:Old", true,
                "ready \u2014 iOS 16.7, paired, Developer Mode on, DDI mounted, WDA installed, no tunnel needed"},
          Check{"device:Locked", false,
                "Developer Mode off \u2014 enable Settings \u25B8 Privacy & Security \u25B8 Developer Mode, then reboot"},
          Check{"device:Broken", false, "preflight failed: lockdown: timeout"},
          Check{"device:Tunnelled", true,
                "ready \u2014 iOS 17.4, paired, Developer Mode on, DDI mounted, WDA installed, userspace tunnel: the "
                "tunnel daemon's at 127.0.0.1:60105, device fd00::1 RSD port 58783"},
          Check{"device:Older", true,
                "ready \u2014 iOS 15.8.0, paired, no Developer Mode before iOS 16, DDI mounted, WDA installed, no "
                "tunnel needed"}));
  // The two earlier calls passed "b" as the bundle, so this also proves that neither a failed nor
  // an empty listing led to a preflight.
  EXPECT_THAT(b.askedBundles, ::testing::Each("com.x.runner"));
}

// Each test gets its own emulator state under a temporary directory, so the simulators it creates
// are the ones the doctor lists. Member order matters: exec is declared before simctl because
// simctl is built from it.
class DoctorHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("NOLVO_EMULATOR_HOME", tmp.path + "/emu");
    env.Set("NOLVO_ORG_KEY", std::nullopt);
    env.Set("HOME", tmp.path);
    env.Set("NOLVO_IOS_HOME", tmp.path + "/nolvo");
    standins = fs::path(testing::BinDir()).parent_path() / "emulator-bin";
    env.Set("PATH", standins + ":" + base::Getenv("PATH"));
  }
  // A failing command records a test failure but does not stop the test; the caller gets an empty
  // string. The output is trimmed because create prints the UDID that later commands and
  // expectations use verbatim.
  std::string Tool(const std::vector<std::string>& args) {
    auto out = exec->Output(base::Context::Background(), testing::BinDir() + "/nolvo-emulator", args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? base::TrimSpace(*out) : "";
  }
  std::string Booted(const std::string& name) {
    std::string udid = Tool({"create", name});
    Tool({"boot", udid});
    return udid;
  }
  // A base whose first port is free and whose second is held by `holder`.
  int BaseWithSecondBusy(const Listener& holder) {
    int base = holder.port - 1;
    return tcpFree(base) ? base : 0;
  }

  testing::TempDir tmp;
  EnvGuard env;
  std::string standins;
  std::shared_ptr<system::OSExec> exec = system::NewOSExec();
  std::shared_ptr<system::Simctl> simctl = system::NewSimctl(exec);
};

// The whole list is compared in order, with failures in the middle, which shows that a failed
// check does not keep the later ones from running.
TEST_F(DoctorHost, AllChecksInOrderAgainstTheEmulatedHost) {
  std::string a = Booted("iPhone A");
  // Created but never booted, so it must neither appear in the result nor use up a port: iPhone B
  // gets base + 1, not base + 2.
  Tool({"create", "Switched Off"});
  std::string b = Booted("iPhone B");
  Listener gateway;
  // Tests running beside this one hold ports too: take listeners until the port below one is free.
  std::optional<Listener> busy;
  int base = 0;
  // emplace destroys the previous listener before building the next, so at most one port is held
  // at a time; the loop ends at the first usable base or after 50 tries.
  for (int i = 0; i < 50 && base == 0; ++i) base = BaseWithSecondBusy(busy.emplace());
  ASSERT_NE(base, 0) << "the port below each fresh listener was taken";

  fs::create_directories(tmp.path + "/wda");
  // The check wants the file to exist and reports its path; this stub content is enough to pass.
  std::ofstream(tmp.path + "/wda/Runner.xctestrun") << "<plist/>";
  DoctorInputs in;
  in.Config.OrgKey = "nlv_0123456789abcdef";
  in.Config.GatewayURL = "ws://127.0.0.1:" + std::to_string(gateway.port) + "/join";
  in.Config.WDAXCTestRun = tmp.path + "/wda/Runner.xctestrun";
  in.Exec = exec.get();
  in.Simulators = simctl.get();
  in.PortBase = base;
  in.SimVideoPath = tmp.path + "/wda";  // a directory is no helper
  // This directory holds only the test run file, so the "no logs yet" result also shows that
  // unrelated files are not counted as logs.
  in.LogDir = tmp.path + "/wda";
  std::string gw = "127.0.0.1:" + std::to_string(gateway.port);
  EXPECT_THAT(Doctor(in),
              ElementsAre(Check{"config", true, "org key present (nlv_0123\u2026)"},
                          Check{"xcrun/simctl", true, "xcrun + simctl available"},
                          Check{"xctestrun", true, in.Config.WDAXCTestRun},
                          Check{"sim-video", false, "capturer not found: " + in.SimVideoPath},
                          Check{"webrtc", true, "GStreamer WebRTC elements present"},
                          Check{"gateway", true, "reachable at " + gw},
                          Check{"sim-port:iPhone A", true, "port " + std::to_string(base) + " free for " + a},
                          Check{"sim-port:iPhone B", false,
                                "port " + std::to_string(base + 1) + " busy (another WDA?) for " + b},
                          Check{"logs", true, "no agent.log yet; no runner logs yet; each rotates at 10.0 MiB keeping 3"},
                          Check{"metrics", true,
                                "off \u2014 start the agent with --metrics-addr 127.0.0.1:9464 to serve them"}));

  // Logs that have grown and rotated, and an agent that serves metrics.
  fs::create_directories(tmp.path + "/logs");
  // 1536 bytes are 1.5 KiB, and the rotated file below is exactly 2.0 MiB; the detail reports the
  // current log and the earlier ones separately.
  std::ofstream(tmp.path + "/logs/agent.log") << std::string(1536, 'a');
  std::ofstream(tmp.path + "/logs/agent.log.1") << std::string(2 * 1024 * 1024, 'b');
  // Runner logs are summed together with their rotated files: two files of two bytes each give "2
  // files, 4 B".
  std::ofstream(tmp.path + "/logs/wda-1234ABCD.log") << "x\n";
  std::ofstream(tmp.path + "/logs/wda-1234ABCD.log.1") << "y\n";
  in.LogDir = tmp.path + "/logs";
  // Size limit and number of files kept, shown as "64.0 KiB keeping 1". The first run left this
  // unset and reported 10.0 MiB keeping 3.
  in.Logs = {64 * 1024, 1};
  in.AgentPid = 4242;
  in.AgentMetrics = "127.0.0.1:9464";
  auto checks = Doctor(in);
  // Stops the test before the index below, where size() - 2 would wrap around on a shorter list.
  ASSERT_GE(checks.size(), 2u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(checks[checks.size() - 2],
            (Check{"logs", true,
                   "agent.log 1.5 KiB (1 earlier, 2.0 MiB); runner logs 2 files, 4 B; each rotates at 64.0 KiB keeping 1"}));
  EXPECT_EQ(checks.back(),
            (Check{"metrics", true, "served at http://127.0.0.1:9464/metrics by the running agent (pid 4242)"}));
}

// Each case starts from nearly empty inputs, changes one thing and looks at one named check; what
// the other checks say does not matter. Cases with an empty edit test what the doctor says when
// nothing is configured.
TEST_F(DoctorHost, FailuresAndFallbacks) {
  struct Case {
    std::string name;
    std::function<void(DoctorInputs&)> edit;
    std::string check;
    bool pass;
    std::string detail;  // exact, or a prefix when it ends in "*"
  };
  // Declared outside the block because the port number must outlive the listener that supplied it.
  int closedPort = 0;
  {
    Listener gone;  // closed again at once: connections to its port are refused
    closedPort = gone.port;
  }
  std::string refused = "127.0.0.1:" + std::to_string(closedPort);
  std::vector<Case> cases = {
      {"no key", [](auto&) {}, "config", false, "no org key \u2014 run `nolvo-ios login`"},
      {"bad key", [](auto& in) { in.Config.OrgKey = "sk_live_123"; }, "config", false,
       "org key does not look like a nlv_ key"},
      {"short key", [](auto& in) { in.Config.OrgKey = "nlv_abc"; }, "config", true, "org key present (nlv_abc)"},
      {"no xcrun", [](auto&) { ::setenv("PATH", "/nonexistent", 1); }, "xcrun/simctl", false,
       "xcrun could not locate simctl: *"},
      {"no simctl list", [](auto&) { ::setenv("PATH", "/nonexistent", 1); }, "sim-ports", false,
       "cannot list simulators: *"},
      {"xctestrun unset", [](auto&) {}, "xctestrun", false,
       "wda_xctestrun not set \u2014 run `nolvo-ios wda setup` (builds the bundled WebDriverAgent for simulators)"},
      {"xctestrun missing", [&](auto& in) { in.Config.WDAXCTestRun = tmp.path + "/gone.xctestrun"; }, "xctestrun",
       false, "not found: " + tmp.path + "/gone.xctestrun"},
      {"no helper", [](auto&) {}, "sim-video", true,
       "nolvo-sim-video not installed \u2014 simulators will use WDA screencapture video (lower fps)"},
      {"helper file", [&](auto& in) { in.SimVideoPath = standins + "/xcrun"; }, "sim-video", true,
       standins + "/xcrun"},
      {"helper missing", [&](auto& in) { in.SimVideoPath = tmp.path + "/nolvo-sim-video"; }, "sim-video", false,
       "capturer not found: " + tmp.path + "/nolvo-sim-video"},
      {"gateway refused", [&](auto& in) { in.Config.GatewayURL = "ws://" + refused + "/join"; }, "gateway", false,
       "cannot reach " + refused + ": dial tcp " + refused + ": connect: connection refused"},
      {"gateway unparseable", [](auto& in) { in.Config.GatewayURL = "ws://[::1/join"; }, "gateway", false,
       "unparseable gateway url ws://[::1/join: *"},
      {"gateway without host", [](auto& in) { in.Config.GatewayURL = "gateway/join"; }, "gateway", false,
       "unparseable gateway url gateway/join: no host"},
      {"no booted simulators", [](auto&) {}, "sim-ports", true, "no booted iOS simulators (nothing to serve yet)"},
      {"plugins missing",
       [](auto& in) {
         // Replaces the real plugin lookup with a fixed answer. Two of the three elements share
         // the plugin nice, so the detail must group them under one install hint instead of
         // repeating it.
         in.Media = [] {
           return std::vector<bridge::MissingElement>{{"dtlsenc", "dtls", "brew install gstreamer"},
                                                      {"nicesrc", "nice", "brew install libnice-gstreamer"},
                                                      {"nicesink", "nice", "brew install libnice-gstreamer"}};
         };
       },
       "webrtc", false,
       "missing GStreamer elements: dtlsenc (plugin dtls: brew install gstreamer); nicesrc, nicesink (plugin nice: "
       "brew install libnice-gstreamer) \u2014 no viewer can connect"},
  };
  for (const auto& c : cases) {
    // Saved before the edit because some cases overwrite PATH for the whole process.
    std::string path = base::Getenv("PATH");
    DoctorInputs in;
    in.Config.GatewayURL = "ws://127.0.0.1:1/";
    in.Exec = exec.get();
    in.Simulators = simctl.get();
    // A dial that succeeds at once keeps cases about other checks off the network.
    in.Dial = [](const std::string&, const std::string&, std::chrono::nanoseconds) -> base::Status { return {}; };
    c.edit(in);
    // Gateway cases drop the stub so that the built-in dial runs and its real "connection refused"
    // wording is tested.
    if (c.check == "gateway") in.Dial = nullptr;
    auto checks = Doctor(in);
    ::setenv("PATH", path.c_str(), 1);
    auto it = std::find_if(checks.begin(), checks.end(), [&](const Check& k) { return k.Name == c.check; });
    ASSERT_NE(it, checks.end()) << c.name;
    EXPECT_EQ(it->Pass, c.pass) << c.name;
    // The star marks details whose ending comes from the system or a parser; it is cut off and
    // only the text before it has to match.
    if (c.detail.ends_with("*")) {
      EXPECT_THAT(it->Detail, StartsWith(c.detail.substr(0, c.detail.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(it->Detail, c.detail) << c.name;
    }
  }
}

// PortBase and Probe's answers are watched through stubs, so no real port or host is touched. The
// doctor finishes before the locals captured by reference go out of scope.
TEST_F(DoctorHost, DialsTheGatewayWithItsLimitAndProbesFromPortBase8100) {
  std::string a = Booted("Solo");
  DoctorInputs in;
  in.Config.GatewayURL = "wss://gw.example.com/v1/join";
  in.Exec = exec.get();
  in.Simulators = simctl.get();
  std::vector<std::string> dialled;
  in.Dial = [&](const std::string& net, const std::string& addr, std::chrono::nanoseconds limit) -> base::Status {
    // The limit is recorded in nanoseconds, so the expected 5000000000 is five seconds.
    dialled.push_back(net + " " + addr + " " + std::to_string(limit.count()));
    return base::Fail(base::Error("i/o timeout"));
  };
  std::vector<int> probed;
  // Every port is reported free, and the list shows which ones were asked for: with PortBase unset
  // and one booted simulator that is 8100 alone.
  in.Probe = [&](int port) {
    probed.push_back(port);
    return true;
  };
  auto checks = Doctor(in);
  // A single entry also shows that a failed dial is not tried again, and that wss without a port
  // is dialled on 443.
  EXPECT_THAT(dialled, ElementsAre("tcp gw.example.com:443 5000000000"));
  EXPECT_THAT(probed, ElementsAre(8100));
  EXPECT_THAT(checks, ::testing::Contains(Check{"gateway", false, "cannot reach gw.example.com:443: i/o timeout"}));
  EXPECT_THAT(checks, ::testing::Contains(Check{"sim-port:Solo", true, "port 8100 free for " + a}));
}

}  // namespace
}  // namespace nolvo::agent
