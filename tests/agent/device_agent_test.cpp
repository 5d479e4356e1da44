// DeviceAgent: its announced identity, the runner's launch description, its ways out (cancel while waiting for
// the runner, failed preparation) with a real supervisor over real child processes, and one run end to end:
// the emulated runner launched through the xcodebuild stand-in, joining a test gateway.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/device_agent.h"
#include "agent/supervisor.h"
#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "child.h"
#include "env_guard.h"
#include "test_gateway.h"
#include "system/exec.h"
#include "system/writer.h"
#include "wda/client.h"

namespace nolvo::agent {
namespace {

using nolvo::testing::EnvGuard;

namespace fs = std::filesystem;
using base::Context;
using base::ContextPtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

system::Device Dev(const std::string& udid, const std::string& name, system::DeviceKind kind) {
  return {udid, name, "Booted", "iOS 17.5", "com.apple.CoreSimulator.SimRuntime.iOS-17-5", "", true, kind};
}

// A process that has been killed and reaped is gone; a zombie would still take signal 0.
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Log lines and ordered events of one test, written from the agent's and the supervisor's threads.
struct Journal {
  std::mutex mu;  // guards logs, events, pids
  std::vector<std::string> logs;
  std::vector<std::string> events;
  std::vector<int> pids;

  void Event(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<int> Pids() {
    std::lock_guard lk(mu);
    return pids;
  }
  bool HasLog(const std::string& text) {
    std::lock_guard lk(mu);
    for (auto& l : logs) {
      if (l.find(text) != l.npos) return true;
    }
    return false;
  }
};

class DeviceAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::LogSetSink([j = journal_](std::string_view line) {
      std::lock_guard lk(j->mu);
      j->logs.emplace_back(line);
    });
  }
  void TearDown() override { base::LogSetSink({}); }

  // A supervisor whose runner is a real long-lived child; states "stopped" is recorded as an event.
  std::shared_ptr<Supervisor> SleeperSupervisor(std::function<base::Status(const ContextPtr&)> health) {
    SupervisorParams p;
    p.UDID = "U1";
    p.Config = {20ms, 1000, 1ms, 10ms, 0s};
    p.Launch = [this](const ContextPtr& ctx) -> base::Result<system::ProcessPtr> {
      auto proc = exec_->Start(ctx, {"sleep", {"30"}});
      if (proc) {
        std::lock_guard lk(journal_->mu);
        journal_->pids.push_back((*proc)->Pid());
      }
      return proc;
    };
    p.Health = std::move(health);
    p.OnState = [j = journal_](SupervisorState s) {
      if (s == StateStopped) j->Event("supervisor stopped");
    };
    return NewSupervisor(std::move(p));
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<system::OSExec> exec_ = system::NewOSExec();
};

TEST(DeviceAgentValues, AnnouncedIdentity) {
  struct Case {
    std::string prefix, name;
    system::DeviceKind kind;
    std::string wantName, wantKind;
  };
  const std::vector<Case> cases = {
      {"lab-", "iPhone 15", system::KindSimulator, "lab-iPhone 15", "virtual"},
      {"", "iPhone 15", system::KindSimulator, "iPhone 15", "virtual"},
      {"rack 3 ", "Anna's iPhone", system::KindDevice, "rack 3 Anna's iPhone", "physical"},
      {"", "x", static_cast<system::DeviceKind>(7), "x", "virtual"},
  };
  for (const auto& c : cases) {
    DeviceAgentParams p;
    p.Device = Dev("0A1B", c.name, c.kind);
    p.NamePrefix = c.prefix;
    p.Gateway = "wss://gw.example/v1/providers/personal/join";
    p.OrgKey = "org-key";
    p.Country = "DE";
    p.MaxViewers = 4;
    p.AdaptiveBitrate = true;
    auto a = NewDeviceAgent(p);
    EXPECT_EQ(a->DeviceName(), c.wantName);
    EXPECT_EQ(a->deviceKind(), c.wantKind);
    EXPECT_EQ(a->UDID(), "0A1B");

    auto cfg = a->bridgeConfig();
    EXPECT_EQ(cfg.DevicePlatform, "ios");
    EXPECT_EQ(cfg.DeviceName, c.wantName);
    EXPECT_EQ(cfg.DeviceKind, c.wantKind);
    EXPECT_EQ(cfg.DeviceID, "0A1B");
    EXPECT_EQ(cfg.GatewayURL, p.Gateway);
    EXPECT_EQ(cfg.OrgKey, "org-key");
    EXPECT_EQ(cfg.DeviceCountry, "DE");
    EXPECT_EQ(cfg.MaxViewers, 4);
    EXPECT_TRUE(cfg.AdaptiveBitrate);
    // The size and rate come from each viewer's request.
    EXPECT_EQ(cfg.Width, 0);
    EXPECT_EQ(cfg.Height, 0);
    EXPECT_EQ(cfg.FPS, 0);
  }
}

TEST(DeviceAgentValues, SimulatorRunnerLaunch) {
  auto sink = std::make_shared<system::BufferWriter>();
  auto spec = BuildWDASpec("0A1B", 8101, "/wda/Runner.xctestrun", sink);
  EXPECT_EQ(spec.Name, "xcodebuild");
  EXPECT_THAT(spec.Args, ElementsAre("test-without-building", "-xctestrun", "/wda/Runner.xctestrun", "-destination",
                                     "platform=iOS Simulator,id=0A1B"));
  EXPECT_THAT(spec.Env, ElementsAre("TEST_RUNNER_USE_PORT=8101"));
  EXPECT_EQ(spec.Stdout, sink);
  EXPECT_EQ(spec.Stderr, sink);

  auto quiet = BuildWDASpec("0A1B", 8101, "/wda/Runner.xctestrun", nullptr);
  EXPECT_EQ(quiet.Stdout, nullptr);
  EXPECT_EQ(quiet.Stderr, nullptr);
}

// Cancelled before the runner was ever healthy: the context's error, the runner killed, then the preparation
// undone, then OnStop.
TEST_F(DeviceAgentTest, CancelWhileWaitingForHealthStopsEverythingInOrder) {
  auto sup = SleeperSupervisor([](const ContextPtr&) { return base::Fail(base::Error("connection refused")); });
  DeviceAgentParams p;
  p.Device = Dev("U1", "iPhone 15", system::KindSimulator);
  p.WDAURL = "http://127.0.0.1:1";
  p.Supervisor = sup;
  p.Prepare = [j = journal_](const ContextPtr&) -> base::Result<PrepareCleanup> {
    j->Event("prepared");
    return PrepareCleanup([j] {
      // The runner is gone before the preparation is undone.
      bool gone = true;
      for (int pid : j->Pids()) gone = gone && Gone(pid);
      j->Event(gone ? "cleanup after runner gone" : "cleanup with runner alive");
    });
  };
  p.OnStop = [j = journal_] { j->Event("on stop"); };
  auto agent = NewDeviceAgent(p);

  auto ctx = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  for (int i = 0; i < 500 && journal_->Pids().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(journal_->Pids().empty());
  // Still waiting: GracefulStop has no bridge to stop and must not end the agent.
  agent->GracefulStop();
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  ctx->Cancel();

  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  EXPECT_THAT(journal_->Events(),
              ElementsAre("prepared", "supervisor stopped", "cleanup after runner gone", "on stop"));
  EXPECT_TRUE(journal_->HasLog("[agent U1] waiting for WDA to become healthy (http://127.0.0.1:1)"));
}

TEST_F(DeviceAgentTest, FailedPreparationIsWrappedAndStillRunsOnStop) {
  auto sup = SleeperSupervisor([](const ContextPtr&) { return base::Status{}; });
  DeviceAgentParams p;
  p.Device = Dev("00008110-001A", "iPhone 14", system::KindDevice);
  p.WDAURL = "http://127.0.0.1:1";
  p.Supervisor = sup;
  ContextPtr seen;
  p.Prepare = [&seen](const ContextPtr& c) -> base::Result<PrepareCleanup> {
    seen = c;
    return base::Fail(base::Error("tunnel: no tunnel daemon at 127.0.0.1:49151"));
  };
  p.OnStop = [j = journal_] { j->Event("on stop"); };

  auto st = NewDeviceAgent(p)->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "[agent 00008110-001A] device prepare (tunnel/forwards) failed: tunnel: no tunnel daemon at "
            "127.0.0.1:49151");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "tunnel: no tunnel daemon at 127.0.0.1:49151");
  EXPECT_THAT(journal_->Events(), ElementsAre("on stop"));
  // No runner was launched, and the preparation's context was released.
  EXPECT_TRUE(journal_->Pids().empty());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done());
}

// The gateway refusing the key ends the device agent with the bridge's rejection; the runner is stopped and
// OnStop runs, as on any other way out.
TEST_F(DeviceAgentTest, AGatewayRejectionEndsTheAgent) {
  auto sup = SleeperSupervisor([](const ContextPtr&) { return base::Status{}; });
  testing::TestGateway gw;
  gw.RefuseWith(403);
  DeviceAgentParams p;
  p.Device = Dev("U1", "iPhone 15", system::KindSimulator);
  p.WDAURL = "http://127.0.0.1:1";
  p.Supervisor = sup;
  p.Gateway = gw.URL();
  p.OnStop = [j = journal_] { j->Event("on stop"); };
  auto st = NewDeviceAgent(p)->Run(Context::WithTimeout(Context::Background(), 60s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), bridge::kGatewayRejected)) << st.error().message();
  EXPECT_EQ(gw.Attempts(), 1);
  EXPECT_THAT(journal_->Events(), ElementsAre("supervisor stopped", "on stop"));
  ASSERT_FALSE(journal_->Pids().empty());
  for (int pid : journal_->Pids()) EXPECT_TRUE(Gone(pid)) << pid;
}

// The supervisor relaunching a runner that died leaves the device's gateway connection as it was.
TEST_F(DeviceAgentTest, ARunnerRelaunchLeavesTheGatewayConnectionAlone) {
  auto sup = SleeperSupervisor([](const ContextPtr&) { return base::Status{}; });
  testing::TestGateway gw;
  DeviceAgentParams p;
  p.Device = Dev("U1", "iPhone 15", system::KindSimulator);
  p.WDAURL = "http://127.0.0.1:1";
  p.Supervisor = sup;
  p.Gateway = gw.URL();
  auto agent = NewDeviceAgent(p);
  auto ctx = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return agent->Run(ctx); });
  ASSERT_TRUE(gw.WaitAccepted(1, 30s));
  auto first = journal_->Pids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  for (int i = 0; i < 1000 && journal_->Pids().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(journal_->Pids().size(), 2u) << "the runner was not relaunched";

  // The first connection still serves: a command is answered on it, and no other was dialled.
  ASSERT_TRUE(gw.Send(R"({"id":7,"method":"no/such"})"));
  auto reply = gw.NextFrame(10s);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, HasSubstr(R"("id":7)"));
  EXPECT_EQ(gw.Attempts(), 1);
  EXPECT_TRUE(gw.Connected());

  ctx->Cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(base::Is(run.get().error(), base::kCanceled));
}

using nolvo::testing::FreePort;

// The whole agent on the emulated host: the runner started through xcodebuild, health through the WDA client,
// the bridge joining the gateway; stopping leaves no runner behind.
TEST_F(DeviceAgentTest, EmulatedSimulatorJoinsTheGatewayAndStopsClean) {
  testing::TempDir tmp;
  EnvGuard env;
  const std::string standins = fs::path(testing::BinDir()).parent_path() / "emulator-bin";
  ASSERT_TRUE(fs::exists(standins + "/xcodebuild")) << standins;
  env.Set("PATH", standins + ":" + base::Getenv("PATH"));
  env.Set("NOLVO_EMULATOR_HOME", tmp.path + "/emu");

  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  auto tool = [&](std::vector<std::string> args) {
    auto out = exec_->Output(ctx, testing::BinDir() + "/nolvo-emulator", args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? base::TrimSpace(*out) : std::string();
  };
  const std::string udid = tool({"create", "iPhone 15"});
  ASSERT_FALSE(udid.empty());
  tool({"boot", udid});
  ASSERT_TRUE(exec_->Output(ctx, "xcodebuild",
                            {"build-for-testing", "-project",
                             base::Getenv("NOLVO_SOURCE_DIR") + "/third_party/ios-anvil/WebDriverAgent.xcodeproj",
                             "-scheme", "WebDriverAgentRunner", "-destination", "generic/platform=iOS Simulator",
                             "-derivedDataPath", tmp.path + "/dd"}));
  const std::string xctestrun = tmp.path + "/dd/Build/Products/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun";
  ASSERT_TRUE(fs::exists(xctestrun));

  const int port = FreePort();
  const std::string wdaURL = "http://127.0.0.1:" + std::to_string(port);
  auto health = *wda::Client::New(wdaURL);
  auto runnerLog = std::make_shared<system::BufferWriter>();
  SupervisorParams sp;
  sp.UDID = udid;
  // The runner may take seconds to come up on a loaded machine: allow many failed checks before a relaunch.
  sp.Config = {100ms, 100, 100ms, 1s, 0s};
  sp.Launch = [&, j = journal_](const ContextPtr& c) -> base::Result<system::ProcessPtr> {
    auto proc = exec_->Start(c, BuildWDASpec(udid, port, xctestrun, runnerLog));
    if (proc) {
      std::lock_guard lk(j->mu);
      j->pids.push_back((*proc)->Pid());
    }
    return proc;
  };
  sp.Health = [health](const ContextPtr& c) { return health->Status(c); };

  testing::TestGateway gw;
  DeviceAgentParams p;
  p.Device = Dev(udid, "iPhone 15", system::KindSimulator);
  p.WDAURL = wdaURL;
  p.Supervisor = NewSupervisor(sp);
  p.Gateway = gw.URL();
  p.OrgKey = "org-key-1";
  p.NamePrefix = "lab-";
  p.Country = "DE";
  p.OnStop = [j = journal_] { j->Event("on stop"); };
  auto agent = NewDeviceAgent(p);

  auto actx = Context::WithCancel(ctx);
  auto run = std::async(std::launch::async, [&] { return agent->Run(actx); });
  ASSERT_TRUE(gw.WaitAccepted(1, 30s)) << runnerLog->String();
  auto headers = gw.AttemptHeaders();
  ASSERT_FALSE(headers.empty());
  auto& h = headers.back();
  EXPECT_EQ(h["x-device-name"], "lab-iPhone 15");
  EXPECT_EQ(h["x-device-kind"], "virtual");
  EXPECT_EQ(h["x-device-platform"], "ios");
  EXPECT_EQ(h["x-device-id"], udid);
  EXPECT_EQ(h["x-device-country"], "DE");
  EXPECT_EQ(h["authorization"], "Bearer org-key-1");
  EXPECT_TRUE(journal_->HasLog("[agent " + udid + "] WDA healthy; bridge joining gateway as \"lab-iPhone 15\""));

  agent->GracefulStop();
  actx->Cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  EXPECT_THAT(journal_->Events(), ElementsAre("on stop"));
  auto pids = journal_->Pids();
  ASSERT_FALSE(pids.empty());
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(health->Status(Context::WithTimeout(Context::Background(), 2s)));
}

}  // namespace
}  // namespace nolvo::agent
