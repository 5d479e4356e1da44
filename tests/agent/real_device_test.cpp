// Physical devices through a scripted device backend: the OS-version reading, which devices are offered to the
// manager, the agent's validation, its preparation with the order of undoing, the runner's launch, and one whole
// agent run against a stub runner and a test gateway.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/real_device.h"
#include "base/context.h"
#include "child.h"
#include "log_capture.h"
#include "system/backend.h"
#include "test_gateway.h"

namespace nolvo::agent {
namespace {

using base::Context;
using base::ContextPtr;
using nolvo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Log lines tag a device with the part of the UDID before the dash, so the tests below look for
// "[device 00008110]" and "[wda 00008110]", while the "[agent ...]" line carries the whole UDID. A
// new value here needs those literals changed too.
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";
constexpr const char* kBundle = "com.nolvo.WebDriverAgentRunner.xctrunner";

// What the agent did to the backend, in order, shared with the handles the backend gave out.
struct Journal {
  std::mutex mu;  // guards events
  std::vector<std::string> events;

  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Hands out a copy taken under the lock, so a matcher can walk it while the agent's threads go
  // on adding.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  void Clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
};
using JournalPtr = std::shared_ptr<Journal>;

// Writes to the journal on an explicit Close and not on destruction, so "close tunnel" in the
// events proves that the agent closed the tunnel itself rather than just dropping the handle.
class FakeTunnel : public system::Tunnel {
 public:
  explicit FakeTunnel(JournalPtr j) : j_(std::move(j)) {}
  base::Status Close() override {
    j_->Add("close tunnel");
    return {};
  }

 private:
  JournalPtr j_;
};

class FakeForward : public system::Forwarding {
 public:
  // The port is the device port that Forward was asked for. LocalPort gives the same number back,
  // which fits the samePort requests the tests expect.
  FakeForward(JournalPtr j, int port) : j_(std::move(j)), port_(port) {}
  base::Status Close() override {
    j_->Add(fmt::format("close forward {}", port_));
    // A failing close must not stop the rest of the undoing.
    return base::Fail(base::Error("already closed"));
  }
  int LocalPort() const override { return port_; }

 private:
  JournalPtr j_;
  int port_;
};

// A device backend whose answers the test sets before use.
class FakeBackend : public system::DeviceBackend {
 public:
  // Public so that a test can hand the same journal to its stub runner and its OnStop callback.
  // Backend calls, closes, the kill and the stop then fall into one list whose order can be
  // compared.
  JournalPtr journal = std::make_shared<Journal>();

  std::optional<base::Error> listErr;
  std::vector<system::RealDevice> devices;
  // Each entry is either a report or an error. The lookup uses at(), so a device listed without an
  // entry here throws std::out_of_range instead of passing for one that is not ready.
  std::map<std::string, base::Result<system::Preflight>> preflights;  // by UDID
  std::optional<base::Error> tunnelErr;
  bool noTunnel = false;  // no tunnel for the device: none handed out (Xcode's run connects it)
  std::map<int, base::Error> forwardErr;  // by device port
  // The runner; unset: a launch error.
  std::function<base::Result<system::ProcessPtr>(const system::TestLaunchSpec&)> runner;

  base::Result<system::ForwardingPtr> Forward(const ContextPtr&, const std::string& udid, int devicePort,
                                              bool samePort) override {
    // Noted before the outcome is decided, so a refused forward still shows up as an attempt. It
    // gets no handle and therefore no matching "close forward" event.
    journal->Add(fmt::format("forward {} {} same={}", udid, devicePort, samePort));
    if (auto it = forwardErr.find(devicePort); it != forwardErr.end()) return base::Fail(it->second);
    return std::make_shared<FakeForward>(journal, devicePort);
  }
  base::Result<system::ProcessPtr> LaunchTest(const ContextPtr&, const system::TestLaunchSpec& spec) override {
    {
      // The lock covers just the push. The runner callback below may block until a stub server is
      // up, and Launches() must stay callable meanwhile.
      std::lock_guard lk(mu_);
      launches_.push_back(spec);
    }
    journal->Add("launch");
    if (!runner) return base::Fail(base::Error("no runner"));
    return runner(spec);
  }
  base::Result<std::vector<system::RealDevice>> ListDevices(const ContextPtr&) override {
    if (listErr) return base::Fail(*listErr);
    return devices;
  }
  base::Result<system::Preflight> Preflight(const ContextPtr&, const std::string& udid,
                                            const std::string& bundleID) override {
    {
      std::lock_guard lk(mu_);
      preflightBundles_.push_back(bundleID);
    }
    return preflights.at(udid);
  }
  base::Result<system::TunnelPtr> StartTunnel(const ContextPtr&, const std::string& udid) override {
    journal->Add("tunnel " + udid);
    if (tunnelErr) return base::Fail(*tunnelErr);
    // A success that holds a null pointer, unlike the error above: the agent has to carry on with
    // its forwards and must have no tunnel to close at clean-up.
    if (noTunnel) return system::TunnelPtr{};
    return std::make_shared<FakeTunnel>(journal);
  }
  // Unset: the interface's own (waits for ctx).
  std::function<base::Status(const ContextPtr&, const std::string&)> watch;
  base::Status WatchAttachment(const ContextPtr& ctx, const std::string& udid) override {
    if (watch) return watch(ctx, udid);
    // The qualified name calls the base class version; a plain WatchAttachment here would call
    // this override again without end.
    return system::DeviceBackend::WatchAttachment(ctx, udid);
  }

  std::vector<system::TestLaunchSpec> Launches() {
    std::lock_guard lk(mu_);
    return launches_;
  }
  std::vector<std::string> PreflightBundles() {
    std::lock_guard lk(mu_);
    return preflightBundles_;
  }

 private:
  std::mutex mu_;  // guards launches_ and preflightBundles_
  std::vector<system::TestLaunchSpec> launches_;
  std::vector<std::string> preflightBundles_;
};

system::Device Phone(const std::string& os = "iOS 17.4") {
  return {kUDID, "Anna's iPhone", "Connected", os, "", "", true, system::KindDevice};
}

RealDeviceParams Params(std::shared_ptr<FakeBackend> b) {
  RealDeviceParams p;
  p.Backend = std::move(b);
  p.Device = Phone();
  p.WDAPort = 8123;
  p.BundleID = kBundle;
  return p;
}

// Passes every gate, with no advice and NeedsTunnel untouched. A test turns one flag off to see
// that this gate alone keeps a device back.
system::Preflight Ready(const std::string& udid) {
  system::Preflight p;
  p.UDID = udid;
  p.Present = p.Paired = p.DeveloperMode = p.DDIMounted = p.WDAInstalled = true;
  return p;
}

TEST(RealDeviceOS, MajorVersionAndTunnel) {
  struct Case {
    std::string os;
    int major;
    bool tunnel;
  };
  // The number is read after an optional "iOS", with spaces ignored, up to the first character
  // that is not a digit: "17 beta 3" gives 17. No digits in that place, or more than an int can
  // hold as in 99999999999, gives 0. The tunnel starts at 17, so 16 and an unreadable version both
  // mean none.
  const std::vector<Case> cases = {
      {"iOS 17.4", 17, true},  {"iOS 16.7", 16, false}, {"16.7.5", 16, false},   {"iOS", 0, false},
      {"", 0, false},          {"junk", 0, false},      {"  iOS  18 ", 18, true}, {"iOS17.2", 17, true},
      {"17 beta 3", 17, true}, {"iOS x.1", 0, false},   {"iOS .4", 0, false},     {"iOS 99999999999.1", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iosMajor(c.os), c.major) << c.os;
    EXPECT_EQ(NeedsTunnel(c.os), c.tunnel) << c.os;
  }
}

TEST(RealDeviceSourceTest, AListingFailureIsReturned) {
  auto b = std::make_shared<FakeBackend>();
  b->listErr = base::Error("usbmux list devices: connection refused");
  auto r = NewRealDeviceSource(b, kBundle)->ReadyDevices(Context::Background());
  EXPECT_THAT(r.Devices, IsEmpty());
  // The result carries devices and error side by side, so a caller has to look at Err: an empty
  // list alone does not tell a failed listing from no devices. The backend's message comes through
  // without a prefix.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "usbmux list devices: connection refused");
}

// Only devices that pass every gate are offered, in the backend's order; the others are logged and skipped.
TEST(RealDeviceSourceTest, OnlyReadyDevicesAreOffered) {
  LogCapture logs;
  auto b = std::make_shared<FakeBackend>();
  b->devices = {
      {"00008101-AAAA", "Broken", "16.7.5", "USB"},
      {"00008030-BBBB", "Dev Off", "17.4", "USB"},
      {"00008020-CCCC", "Untrusted", "17.0", "USB"},
      {"00008120-DDDD", "Lab 1", "17.4.1", "USB"},
      {"00008140-EEEE", "Lab 2", "16.7", "Network"},
  };
  b->preflights.emplace("00008101-AAAA", base::Fail(base::Error("lockdown: timed out")));
  auto devOff = Ready("00008030-BBBB");
  devOff.DeveloperMode = false;
  devOff.Advice = "Developer Mode is off";
  b->preflights.emplace("00008030-BBBB", devOff);
  auto untrusted = Ready("00008020-CCCC");
  // Advice stays empty here, unlike for the device before, so the log line falls back to the
  // general hint about running the doctor command.
  untrusted.Paired = false;
  b->preflights.emplace("00008020-CCCC", untrusted);
  auto lab1 = Ready("00008120-DDDD");
  lab1.NeedsTunnel = true;  // informational only
  b->preflights.emplace("00008120-DDDD", lab1);
  b->preflights.emplace("00008140-EEEE", Ready("00008140-EEEE"));

  auto r = NewRealDeviceSource(b, kBundle)->ReadyDevices(Context::Background());
  // A preflight that fails concerns one device: it is logged and that device skipped, but it does
  // not become the error of the whole listing.
  EXPECT_FALSE(r.Err);
  // The backend reports bare versions, and the source puts "iOS " in front, so "17.4.1" becomes
  // "iOS 17.4.1", the form NeedsTunnel is later given. The connection type plays no part: the
  // device on "Network" is offered like the one on "USB".
  EXPECT_THAT(r.Devices,
              ElementsAre(system::Device{"00008120-DDDD", "Lab 1", "Connected", "iOS 17.4.1", "", "", true,
                                         system::KindDevice},
                          system::Device{"00008140-EEEE", "Lab 2", "Connected", "iOS 16.7", "", "", true,
                                         system::KindDevice}));
  // Five listed devices give five preflights, all for the same bundle, so a failure at the first
  // one does not cut the pass short.
  EXPECT_THAT(b->PreflightBundles(), ElementsAreArray(std::vector<std::string>(5, kBundle)));

  auto lines = logs.Lines();
  // Three lines for five devices: the two ready ones are passed on without a word.
  ASSERT_EQ(lines.size(), 3u) << logs.All();
  EXPECT_THAT(lines[0], HasSubstr("[device 00008101] preflight error (skipping): lockdown: timed out"));
  EXPECT_THAT(lines[1], HasSubstr("[device 00008030] \"Dev Off\" not ready \u2014 Developer Mode is off"));
  EXPECT_THAT(lines[2], HasSubstr("[device 00008020] \"Untrusted\" not ready \u2014 not ready (run `nolvo-ios doctor` "
                                  "for details)"));
}

// Cases with several faults at once fix the order of the checks: backend, then port, then bundle.
// The URL error keeps its own "wda:" prefix, as it is handed on without being wrapped.
TEST(RealDeviceAgentTest, ValidationErrorsInOrder) {
  auto b = std::make_shared<FakeBackend>();
  struct Case {
    std::string name;
    std::function<void(RealDeviceParams&)> change;
    std::string want;  // empty: made
  };
  const std::vector<Case> cases = {
      {"all missing",
       [](RealDeviceParams& p) {
         p.Backend = nullptr;
         p.WDAPort = 0;
         p.BundleID.clear();
       },
       "real device agent: nil backend"},
      {"port and bundle missing",
       [](RealDeviceParams& p) {
         p.WDAPort = 0;
         p.BundleID.clear();
       },
       "real device agent: WDAPort must be set"},
      {"negative port", [](RealDeviceParams& p) { p.WDAPort = -1; }, "real device agent: WDAPort must be set"},
      {"bundle missing", [](RealDeviceParams& p) { p.BundleID.clear(); },
       "real device agent: BundleID (installed WDA runner) must be set"},
      {"bad URL", [](RealDeviceParams& p) { p.WDAURL = "ftp://127.0.0.1:8123"; },
       "wda: base URL must be http(s), got \"ftp\""},
      {"complete", [](RealDeviceParams&) {}, ""},
  };
  for (const auto& c : cases) {
    auto p = Params(b);
    bool stopped = false;
    // Set before the case makes its change, so it is in place for failing and succeeding
    // constructions alike. Making an agent must not call it in either case; it belongs to the end
    // of a run.
    p.OnStop = [&stopped] { stopped = true; };
    c.change(p);
    auto a = NewRealDeviceAgent(p);
    if (c.want.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().message();
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().message(), c.want) << c.name;
    }
    EXPECT_FALSE(stopped) << c.name;
  }
  // Validation touches no device.
  EXPECT_THAT(b->journal->Events(), IsEmpty());
}

// What the agent is made of: defaults for URL and video port, copied fields, no capture source or app manager, and
// a supervisor that launches through the backend and reports its states for the device.
TEST(RealDeviceAgentTest, AgentAndSupervisorAreBuiltForTheDevice) {
  LogCapture logs;
  auto b = std::make_shared<FakeBackend>();
  auto p = Params(b);
  p.Gateway = "wss://gw.example/join";
  p.OrgKey = "nlv_key";
  p.NamePrefix = "lab-";
  p.Country = "DE";
  p.Bitrate = 6'000'000;
  p.AdaptiveBitrate = true;
  p.MaxViewers = 7;
  // Filled by position: HealthEvery, FailThreshold, BackoffBase, BackoffMax, HealthyResetAfter.
  // The values all differ, so a field copied into the wrong place fails one of the checks below.
  p.SupervisorConfig = {20ms, 4, 2ms, 30ms, 1s};
  int stops = 0;
  p.OnStop = [&stops] { ++stops; };
  auto made = NewRealDeviceAgent(p);
  ASSERT_TRUE(made) << made.error().message();
  const auto& ap = (*made)->params();
  EXPECT_EQ(ap.Device, Phone());
  EXPECT_EQ(ap.WDAURL, "http://127.0.0.1:8123");
  EXPECT_EQ(ap.Gateway, "wss://gw.example/join");
  EXPECT_EQ(ap.OrgKey, "nlv_key");
  EXPECT_EQ(ap.NamePrefix, "lab-");
  EXPECT_EQ(ap.Country, "DE");
  EXPECT_EQ(ap.Bitrate, 6'000'000);
  EXPECT_TRUE(ap.AdaptiveBitrate);
  EXPECT_EQ(ap.MaxViewers, 7);
  EXPECT_FALSE(ap.Verbose);
  EXPECT_EQ(ap.Capture, nullptr);
  EXPECT_EQ(ap.Apps, nullptr);
  ASSERT_TRUE(ap.Prepare);
  ASSERT_TRUE(ap.OnStop);
  ap.OnStop();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ((*made)->deviceKind(), "physical");

  ASSERT_NE(ap.Supervisor, nullptr);
  const auto& sp = ap.Supervisor->params();
  EXPECT_EQ(sp.UDID, kUDID);
  EXPECT_EQ(sp.Config.HealthEvery, 20ms);
  EXPECT_EQ(sp.Config.FailThreshold, 4);
  EXPECT_EQ(sp.Config.BackoffBase, 2ms);
  EXPECT_EQ(sp.Config.BackoffMax, 30ms);
  EXPECT_EQ(sp.Config.HealthyResetAfter, 1s);
  EXPECT_FALSE(sp.OnBackoff);

  // The launch is an XCTest run of the installed runner, told its port.
  auto launched = sp.Launch(Context::Background());
  // The fake has no runner set and so refuses the launch, but it records the spec first. That lets
  // the test read the launch request without starting anything.
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "no runner");
  EXPECT_THAT(b->Launches(), ElementsAre(system::TestLaunchSpec{kUDID, kBundle, {{"USE_PORT", "8123"}}}));

  ASSERT_TRUE(sp.OnState);
  // Called by hand, with no supervisor loop running, so exactly one line per state is expected.
  sp.OnState(StateHealthy);
  sp.OnState(StateBackoff);
  EXPECT_EQ(logs.Count("[wda 00008110] healthy (device, port 8123)"), 1) << logs.All();
  EXPECT_EQ(logs.Count("[wda 00008110] backoff (device, port 8123)"), 1) << logs.All();

  // An explicit URL is taken as it is.
  auto q = Params(b);
  // Differs from the WDAPort of 8123 on purpose: a URL rebuilt from the port would show up at
  // once.
  q.WDAURL = "http://127.0.0.1:9999";
  auto other = NewRealDeviceAgent(q);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->params().WDAURL, "http://127.0.0.1:9999");
}

// The preparation opens the tunnel (only when asked), the WDA forward and the video forward; a failure undoes what
// was opened, newest first, before the error returns; the clean-up undoes everything, newest first.
TEST(RealDeviceAgentTest, PreparationAndItsUndoing) {
  // "same=true" matters because the default URL points at the loopback address with the device's
  // own port number; a forward on some other local port would not be found there.
  const std::string fwWDA = fmt::format("forward {} 8123 same=true", kUDID);
  const std::string fwVideo = fmt::format("forward {} 9200 same=true", kUDID);
  const std::string fwVideo9300 = fmt::format("forward {} 9300 same=true", kUDID);
  const std::string tunnel = std::string("tunnel ") + kUDID;
  struct Case {
    std::string name;
    bool needsTunnel;
    int videoPort;
    std::string failAt;  // "", "tunnel", "wda", "video", "no tunnel" (none to be had; not a failure)
    std::vector<std::string> prepared;  // events of the preparation
    std::string wantErr;                // empty: prepared
    std::vector<std::string> cleanup;   // events of the clean-up
  };
  const std::vector<Case> cases = {
      {"no tunnel below iOS 17", false, 0, "", {fwWDA, fwVideo}, "", {"close forward 9200", "close forward 8123"}},
      {"tunnel first",
       true,
       0,
       "",
       {tunnel, fwWDA, fwVideo},
       "",
       {"close forward 9200", "close forward 8123", "close tunnel"}},
      {"own video port", false, 9300, "", {fwWDA, fwVideo9300}, "", {"close forward 9300", "close forward 8123"}},
      {"no tunnel to be had",
       true,
       0,
       "no tunnel",
       {tunnel, fwWDA, fwVideo},
       "",
       {"close forward 9200", "close forward 8123"}},
      {"tunnel fails", true, 0, "tunnel", {tunnel}, "start userspace tunnel: no tunnel daemon", {}},
      {"WDA forward fails",
       true,
       0,
       "wda",
       {tunnel, fwWDA, "close tunnel"},
       "forward WDA port 8123: forward loopback:8123 → device:8123: address in use",
       {}},
      {"video forward fails",
       true,
       0,
       "video",
       {tunnel, fwWDA, fwVideo, "close forward 8123", "close tunnel"},
       "forward video port 9200: forward loopback:9200 → device:9200: address in use",
       {}},
      {"video forward fails without tunnel",
       false,
       0,
       "video",
       {fwWDA, fwVideo, "close forward 8123"},
       "forward video port 9200: forward loopback:9200 → device:9200: address in use",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto b = std::make_shared<FakeBackend>();
    std::string cause;
    if (c.failAt == "tunnel") {
      cause = "no tunnel daemon";
      b->tunnelErr = base::Error(cause);
    } else if (c.failAt == "no tunnel") {
      b->noTunnel = true;
    } else if (c.failAt == "wda" || c.failAt == "video") {
      // The key is the device port. 9200 is right for the video cases that fail because they leave
      // VideoPort at 0, which selects that default; a failing case with its own video port would
      // need that number here.
      int port = c.failAt == "wda" ? 8123 : 9200;
      cause = fmt::format("forward loopback:{} → device:{}: address in use", port, port);
      b->forwardErr.emplace(port, base::Error(cause));
    }
    auto p = Params(b);
    p.NeedsTunnel = c.needsTunnel;
    p.VideoPort = c.videoPort;
    auto made = NewRealDeviceAgent(p);
    ASSERT_TRUE(made);
    // Called directly, without Run, so no launch appears among the events. On success the result
    // holds the function that undoes the preparation.
    auto cleanup = (*made)->params().Prepare(Context::Background());
    // For a failing case this list already contains the closes, which shows that the undoing
    // happened before Prepare returned. With video refused, 8123 is closed and then the tunnel,
    // and nothing is closed for 9200.
    EXPECT_EQ(b->journal->Events(), c.prepared);
    // The log claims a tunnel only when one is up, and says so when there is none.
    const bool up = c.needsTunnel && c.failAt != "tunnel" && c.failAt != "no tunnel";
    EXPECT_EQ(logs.Count("userspace tunnel up"), up ? 1 : 0) << logs.All();
    EXPECT_EQ(logs.Count("[device 00008110] no userspace tunnel: no tunnel daemon serves the device, so Xcode's test "
                         "run connects it itself"),
              c.failAt == "no tunnel" ? 1 : 0)
        << logs.All();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(cleanup);
      EXPECT_EQ(cleanup.error().message(), c.wantErr);
      // The outer message is a prefix plus the original text, such as "forward WDA port 8123: "
      // and then the cause. The original error must also stay reachable on its own.
      ASSERT_NE(cleanup.error().cause(), nullptr);
      EXPECT_EQ(cleanup.error().cause()->message(), cause);
      EXPECT_EQ(logs.Count("forwards up"), 0);
      // A failed preparation leaves no clean-up function to call, so the rest of the loop body
      // does not apply.
      continue;
    }
    ASSERT_TRUE(cleanup) << cleanup.error().message();
    EXPECT_EQ(logs.Count(fmt::format("[device 00008110] forwards up (wda=8123 video={})",
                                     c.videoPort > 0 ? c.videoPort : 9200)),
              1)
        << logs.All();
    ASSERT_TRUE(*cleanup);
    // Drops the preparation's events so that the clean-up is compared by itself.
    b->journal->Clear();
    (*cleanup)();
    // Each forward's Close reports an error, so finding "close tunnel" after them shows that the
    // clean-up goes on past failures.
    EXPECT_EQ(b->journal->Events(), c.cleanup);
  }
}

// The runner a real device would run, as far as the agent can tell: HTTP on the port it was told, until killed.
class StubRunner : public system::Process {
 public:
  StubRunner(JournalPtr j, int port) : j_(std::move(j)) {
    srv_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"value":{"ready":true},"sessionId":"s1"})", "application/json");
    });
    // An idle connection kept open by a client occupies a server worker until this timeout, and
    // joining the server thread waits for the workers. One second keeps stopping short.
    srv_.set_keep_alive_timeout(1);
    bound_ = srv_.bind_to_port("127.0.0.1", port);
    if (bound_) {
      // Binding happens before the thread starts, so bound() is settled when the constructor
      // returns. The wait below matters too: a stop() that came before the server was running
      // could be lost, and the later join would then hang.
      thread_ = std::thread([this] { srv_.listen_after_bind(); });
      while (!srv_.is_running()) std::this_thread::yield();
    }
  }
  ~StubRunner() override {
    srv_.stop();
    // Wait may have joined the thread already, hence the check. Destroying a thread that is still
    // joinable would end the whole test program.
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

  // Ends the server but does not join; the thread is collected by Wait or by the destructor.
  base::Status Kill() override {
    j_->Add("kill runner");
    srv_.stop();
    return {};
  }
  int Pid() const override { return 0; }
  // Blocks while the server runs, as waiting for a live process would, and returns at once when
  // called again after the join.
  base::Status Wait() override {
    if (thread_.joinable()) thread_.join();
    return {};
  }

 private:
  JournalPtr j_;
  httplib::Server srv_;
  bool bound_ = false;
  std::thread thread_;
};

// One physical device end to end: prepared, runner launched through the backend, healthy through its forward,
// announced to the gateway as physical; stopping kills the runner, then undoes the preparation, then OnStop. A
// device plugged out (what the backend's watch reports) ends the agent the same way, with the watch's error.
TEST(RealDeviceAgentTest, ServesTheDeviceAndStopsInOrder) {
  for (const bool pluggedOut : {false, true}) {
    SCOPED_TRACE(pluggedOut ? "device plugged out" : "stopped");
    LogCapture logs;
    const int port = testing::FreePort();
    auto b = std::make_shared<FakeBackend>();
    b->runner = [j = b->journal, port](const system::TestLaunchSpec& spec) -> base::Result<system::ProcessPtr> {
      // The port comes from the launch environment and not from the captured variable, so a wrong
      // USE_PORT would put the stub where the agent cannot reach it.
      auto r = std::make_shared<StubRunner>(j, std::stoi(spec.Env.at("USE_PORT")));
      if (!r->bound()) return base::Fail(base::Errorf("port {} busy", port));
      return r;
    };
    // A switch apart from the agent's own context, so the unplugged case ends through the watch's
    // error and not through a cancel.
    auto unplug = Context::WithCancel(Context::Background());
    std::atomic<int> watches{0};
    b->watch = [&](const ContextPtr& ctx, const std::string& udid) -> base::Status {
      ++watches;
      EXPECT_EQ(udid, kUDID);
      while (!unplug->Done()) {
        // Wakes early when the agent's context ends. Without this the watch would outlast the
        // plain stop, still using variables of this loop by reference.
        if (ctx->WaitFor(5ms)) return base::Fail(*ctx->Err());
      }
      return base::Fail(base::Error(system::kDeviceDetached, "device was detached (usbmux id 7)"));
    };
    testing::TestGateway gw;
    auto p = Params(b);
    p.Device = Phone("iOS 17.4");
    p.WDAPort = port;
    // True for 17.4, which is why the expected events begin with the tunnel and close it after the
    // forwards.
    p.NeedsTunnel = NeedsTunnel(p.Device.OS);
    p.Gateway = gw.URL();
    p.OrgKey = "nlv_key";
    p.NamePrefix = "lab-";
    // Many failed checks are allowed: the stub may come up after the first one on a loaded machine.
    p.SupervisorConfig = {20ms, 1000, 1ms, 10ms, 0s};
    p.OnStop = [j = b->journal] { j->Add("on stop"); };
    auto made = NewRealDeviceAgent(p);
    ASSERT_TRUE(made) << made.error().message();
    auto agent = *made;

    auto ctx = Context::WithCancel(Context::Background());
    // Run blocks for the agent's whole life, so it gets a thread of its own while the test watches
    // the gateway and triggers the end.
    auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
    ASSERT_TRUE(gw.WaitAccepted(1, 30s)) << logs.All();
    auto headers = gw.AttemptHeaders();
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.back()["x-device-kind"], "physical");
    EXPECT_EQ(headers.back()["x-device-name"], "lab-Anna's iPhone");
    EXPECT_EQ(headers.back()["x-device-id"], kUDID);
    EXPECT_TRUE(logs.WaitFor("[wda 00008110] healthy (device, port " + std::to_string(port) + ")")) << logs.All();

    if (pluggedOut) {
      unplug->Cancel();
    } else {
      agent->GracefulStop();
      ctx->Cancel();
    }
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    auto st = run.get();
    ASSERT_FALSE(st);
    if (pluggedOut) {
      EXPECT_TRUE(base::Is(st.error(), system::kDeviceDetached)) << st.error().message();
      // The watch's error comes out of Run with its kind and its text unchanged, so a caller can
      // tell a detached device from other ends.
      EXPECT_EQ(st.error().message(), "device was detached (usbmux id 7)");
      EXPECT_EQ(logs.Count(std::string("[agent ") + kUDID + "] device was detached (usbmux id 7); stopping"), 1)
          << logs.All();
      // The gateway connection went with the agent.
      for (int i = 0; i < 400 && gw.Connected(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(gw.Connected());
    } else {
      EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
    }
    EXPECT_EQ(watches.load(), 1);
    // One list serves both ways of ending, so the teardown may not depend on the cause. The match
    // is exact: a second launch or a repeated kill would fail it. The runner dies while its
    // forwards are still open.
    EXPECT_THAT(b->journal->Events(),
                ElementsAre(std::string("tunnel ") + kUDID, fmt::format("forward {} {} same=true", kUDID, port),
                            fmt::format("forward {} 9200 same=true", kUDID), "launch", "kill runner",
                            "close forward 9200", fmt::format("close forward {}", port), "close tunnel",
                            "on stop"));
    EXPECT_THAT(b->Launches(),
                ElementsAre(system::TestLaunchSpec{kUDID, kBundle, {{"USE_PORT", std::to_string(port)}}}));
  }
}

}  // namespace
}  // namespace nolvo::agent
