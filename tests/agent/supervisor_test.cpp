// Supervisor against real child processes (sleep, sh) with scripted health checks and intervals of milliseconds,
// and against the emulated host's runner launched through the xcodebuild stand-in and checked through the WDA
// client.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "child.h"
#include "agent/device_agent.h"
#include "agent/supervisor.h"
#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "emulator/state/store.h"
#include "env_guard.h"
#include "system/exec.h"
#include "wda/client.h"

namespace nolvo::agent {
namespace {

using nolvo::testing::EnvGuard;

using base::Context;
using base::ContextPtr;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using ms = std::chrono::milliseconds;

// Everything a supervisor reported, in order; filled on the supervisor's thread, read by the test.
struct Recorder {
  std::mutex mu;  // guards every field below
  std::vector<SupervisorState> states;
  std::vector<std::pair<int, Duration>> backoffs;
  std::vector<std::string> logs;
  std::vector<int> pids;

  std::vector<SupervisorState> States() {
    std::lock_guard lk(mu);
    return states;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }
  std::vector<std::pair<int, Duration>> Backoffs() {
    std::lock_guard lk(mu);
    return backoffs;
  }
  std::vector<int> Pids() {
    std::lock_guard lk(mu);
    return pids;
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::LogSetSink([this](std::string_view line) {
      std::lock_guard lk(rec.mu);
      rec.logs.emplace_back(line);
    });
    ctx = Context::WithCancel(Context::Background());
  }
  void TearDown() override {
    ctx->Cancel();
    base::LogSetSink({});
  }

  // A real runner stand-in: a process that lives until killed.
  base::Result<system::ProcessPtr> StartSleeper() { return Start("sleep", {"30"}); }
  base::Result<system::ProcessPtr> Start(const std::string& name, std::vector<std::string> args) {
    auto p = exec->Start(ctx, {name, std::move(args)});
    if (p) {
      std::lock_guard lk(rec.mu);
      rec.pids.push_back((*p)->Pid());
    }
    return p;
  }

  SupervisorParams Params(SupervisorConfig cfg) {
    SupervisorParams p;
    p.UDID = "UDID-1";
    p.Config = cfg;
    p.OnState = [this](SupervisorState s) {
      std::lock_guard lk(rec.mu);
      rec.states.push_back(s);
    };
    p.OnBackoff = [this](int attempt, Duration wait) {
      std::lock_guard lk(rec.mu);
      rec.backoffs.emplace_back(attempt, wait);
    };
    return p;
  }

  // Runs the supervisor on a thread of its own, as the device agent does.
  std::future<base::Status> RunAsync(const std::shared_ptr<Supervisor>& s) {
    return std::async(std::launch::async, [s, c = ctx] { return s->Run(c); });
  }

  // The supervisor's log so far, for a failure's message.
  std::string LogText() {
    std::string out;
    for (const auto& l : rec.Logs()) out += l + "\n";
    return out;
  }
  long CountLogs(const std::string& needle) {
    auto logs = rec.Logs();
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

  // A process that has been killed and reaped is gone; a zombie would still take signal 0.
  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  Recorder rec;
  ContextPtr ctx;
  std::shared_ptr<system::OSExec> exec = system::NewOSExec();
};

TEST(SupervisorValues, NamesAndBackoffSteps) {
  struct {
    int value;
    const char* state;
    const char* outcome;
  } names[] = {{0, "idle", "context done"},      {1, "starting", "process exited"}, {2, "healthy", "health failures"},
               {3, "unhealthy", "context done"}, {4, "backoff", "context done"},    {5, "stopped", "context done"},
               {6, "idle", "context done"},      {-1, "idle", "context done"}};
  for (const auto& n : names) {
    EXPECT_EQ(String(static_cast<SupervisorState>(n.value)), n.state) << n.value;
    EXPECT_EQ(String(static_cast<superviseOutcome>(n.value)), n.outcome) << n.value;
  }
  Duration w = 1s;
  std::vector<long> seen;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    w = NextBackoff(w, 60s);
  }
  EXPECT_THAT(seen, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
}

TEST(SupervisorValues, UnsetTunablesTakeDefaultsButResetStaysAsGiven) {
  auto zero = NewSupervisor({});
  const auto& c = zero->params().Config;
  EXPECT_EQ(c.HealthEvery, 10s);
  EXPECT_EQ(c.FailThreshold, 3);
  EXPECT_EQ(c.BackoffBase, 1s);
  EXPECT_EQ(c.BackoffMax, 60s);
  EXPECT_EQ(c.HealthyResetAfter, Duration::zero());

  auto neg = NewSupervisor({.Config = {-1s, -2, -1s, -1s, -5s}});
  EXPECT_EQ(neg->params().Config.HealthEvery, 10s);
  EXPECT_EQ(neg->params().Config.FailThreshold, 3);
  EXPECT_EQ(neg->params().Config.HealthyResetAfter, -5s);

  auto def = DefaultSupervisorConfig();
  EXPECT_EQ(def.HealthEvery, 10s);
  EXPECT_EQ(def.HealthyResetAfter, 300s);
}

TEST_F(SupervisorTest, FailedLaunchesBackOffDoublingToTheCeilingWithoutBackoffState) {
  auto p = Params({1h, 3, 1ms, 60ms, 300s});
  p.Launch = [](const ContextPtr&) -> base::Result<system::ProcessPtr> { return base::Fail(base::Error("no xcodebuild")); };
  auto inner = p.OnBackoff;
  p.OnBackoff = [this, inner](int attempt, Duration wait) {
    inner(attempt, wait);
    if (attempt == 8) ctx->Cancel();
  };
  auto st = NewSupervisor(p)->Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));

  std::vector<std::pair<int, Duration>> want;
  int attempt = 0;
  for (long m : {1, 2, 4, 8, 16, 32, 60, 60}) want.emplace_back(++attempt, ms(m));
  EXPECT_THAT(rec.Backoffs(), ElementsAreArray(want));
  auto states = rec.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), StateStarting), 8);
  EXPECT_EQ(std::count(states.begin(), states.end(), StateBackoff), 0);
  EXPECT_EQ(states.back(), StateStopped);
  EXPECT_EQ(std::count(states.begin(), states.end(), StateStopped), 1);
  EXPECT_EQ(CountLogs("[wda UDID-1] launch failed: no xcodebuild"), 8);
}

TEST_F(SupervisorTest, ExitedRunnerIsRelaunchedAfterBackoff) {
  auto p = Params({1h, 3, 1ms, 60ms, 300s});
  p.Launch = [this](const ContextPtr&) { return Start("sh", {"-c", "exit 3"}); };
  auto inner = p.OnBackoff;
  p.OnBackoff = [this, inner](int attempt, Duration wait) {
    inner(attempt, wait);
    if (attempt == 3) ctx->Cancel();
  };
  ASSERT_FALSE(NewSupervisor(p)->Run(ctx));

  EXPECT_THAT(rec.Backoffs(), ElementsAre(std::pair{1, Duration(1ms)}, std::pair{2, Duration(2ms)},
                                          std::pair{3, Duration(4ms)}));
  EXPECT_THAT(rec.States(), ElementsAre(StateStarting, StateBackoff, StateStarting, StateBackoff, StateStarting,
                                        StateBackoff, StateStopped));
  EXPECT_EQ(CountLogs("[wda UDID-1] process exited"), 3);
  EXPECT_EQ(CountLogs("[wda UDID-1] needs relaunch (process exited); backing off 1ms"), 1);
  EXPECT_EQ(CountLogs("[wda UDID-1] needs relaunch (process exited); backing off 4ms"), 1);
  for (int pid : rec.Pids()) {
    EXPECT_EQ(CountLogs("[wda UDID-1] launched (pid=" + std::to_string(pid) + ")"), 1);
    EXPECT_TRUE(Gone(pid)) << pid;
  }
}

TEST_F(SupervisorTest, ThreeFailedChecksKillTheRunnerAndRelaunch) {
  auto p = Params({2ms, 3, 1ms, 60ms, 300s});
  p.Launch = [this](const ContextPtr&) { return StartSleeper(); };
  std::atomic<int> checks{0};
  std::atomic<bool> limitSeen{true};
  p.Health = [&](const ContextPtr& hc) -> base::Status {
    ++checks;
    // Each check gets its own 8 s limit under the supervisor's context.
    auto left = hc->Remaining();
    if (!left || *left > 8s || *left < 7s) limitSeen = false;
    return base::Fail(base::Error("connection refused"));
  };
  auto inner = p.OnBackoff;
  p.OnBackoff = [this, inner](int attempt, Duration wait) {
    inner(attempt, wait);
    if (attempt == 2) ctx->Cancel();
  };
  ASSERT_FALSE(NewSupervisor(p)->Run(ctx));

  EXPECT_EQ(checks.load(), 6);
  EXPECT_TRUE(limitSeen.load());
  EXPECT_THAT(rec.States(),
              ElementsAre(StateStarting, StateUnhealthy, StateUnhealthy, StateUnhealthy, StateBackoff, StateStarting,
                          StateUnhealthy, StateUnhealthy, StateUnhealthy, StateBackoff, StateStopped));
  struct {
    const char* line;
    long count;
  } lines[] = {{"[wda UDID-1] health check failed (1/3): connection refused", 2},
               {"[wda UDID-1] health check failed (3/3): connection refused", 2},
               {"[wda UDID-1] needs relaunch (health failures); backing off 1ms", 1},
               {"[wda UDID-1] needs relaunch (health failures); backing off 2ms", 1}};
  for (const auto& l : lines) EXPECT_EQ(CountLogs(l.line), l.count) << l.line;
  auto pids = rec.Pids();
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << "runner " << pid << " left behind";
}

TEST_F(SupervisorTest, AFailedCheckFollowedByAPassingOneResetsTheCount) {
  auto p = Params({2ms, 3, 1ms, 60ms, 300s});
  p.Launch = [this](const ContextPtr&) { return StartSleeper(); };
  // pass, fail, fail, pass, fail, fail, pass, ... : never three failures in a row.
  std::atomic<int> n{0};
  p.Health = [&](const ContextPtr&) -> base::Status {
    int i = n++;
    if (i == 12) ctx->Cancel();
    if (i % 3 == 0) return {};
    return base::Fail(base::Error("timeout"));
  };
  ASSERT_FALSE(NewSupervisor(p)->Run(ctx));

  EXPECT_EQ(rec.Pids().size(), 1u);
  auto states = rec.States();
  ASSERT_GE(states.size(), 4u);
  EXPECT_THAT(std::vector(states.begin(), states.begin() + 4),
              ElementsAre(StateStarting, StateHealthy, StateUnhealthy, StateUnhealthy));
  // "healthy" once per launch, although later checks pass again.
  EXPECT_EQ(std::count(states.begin(), states.end(), StateHealthy), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), StateBackoff), 0);
  EXPECT_EQ(states.back(), StateStopped);
  EXPECT_EQ(CountLogs("[wda UDID-1] healthy"), 1);
  EXPECT_EQ(CountLogs("health check failed (3/3)"), 0);
}

// Three failed launches grow the wait to 8 ms; then a runner is healthy for a while and exits. A long healthy
// stretch resets the wait to the base (and the next one doubles from there); a short one keeps doubling.
TEST_F(SupervisorTest, LongHealthyStretchResetsTheBackoff) {
  struct Case {
    Duration resetAfter;
    Duration keepHealthy;
    Duration waitAfterExit;
    Duration waitAfterThat;
  } cases[] = {
      {30ms, 60ms, 1ms, 2ms},    // healthy longer than the reset period
      {10s, 20ms, 8ms, 16ms},    // shorter: doubling goes on
      {Duration::zero(), 20ms, 8ms, 16ms},  // reset disabled
  };
  for (const auto& c : cases) {
    rec.backoffs.clear();
    rec.pids.clear();
    ctx = Context::WithCancel(Context::Background());
    auto p = Params({2ms, 3, 1ms, 1s, c.resetAfter});
    std::atomic<int> attempt{0};
    p.Launch = [&](const ContextPtr&) -> base::Result<system::ProcessPtr> {
      int a = ++attempt;
      if (a == 4) return StartSleeper();
      return base::Fail(base::Error("busy"));
    };
    std::optional<base::Clock::time_point> firstPass;
    bool killed = false;
    p.Health = [&](const ContextPtr&) -> base::Status {
      auto now = base::Clock::now();
      if (!firstPass) firstPass = now;
      if (!killed && now - *firstPass >= c.keepHealthy) {
        killed = true;
        ::kill(rec.Pids().back(), SIGKILL);
      }
      return {};
    };
    auto inner = p.OnBackoff;
    p.OnBackoff = [this, inner](int a, Duration wait) {
      inner(a, wait);
      if (a == 5) ctx->Cancel();
    };
    ASSERT_FALSE(NewSupervisor(p)->Run(ctx));
    EXPECT_THAT(rec.Backoffs(), ElementsAre(std::pair{1, Duration(1ms)}, std::pair{2, Duration(2ms)},
                                            std::pair{3, Duration(4ms)}, std::pair{4, c.waitAfterExit},
                                            std::pair{5, c.waitAfterThat}))
        << "reset after " << c.resetAfter.count() << "ns";
  }
}

TEST_F(SupervisorTest, WaitHealthyReleasesOnceForGood) {
  auto p = Params({2ms, 3, 1h, 1h, 300s});
  p.Launch = [this](const ContextPtr&) { return StartSleeper(); };
  std::atomic<int> checks{0};
  // The first check passes and brings the runner down; the relaunch then waits an hour.
  p.Health = [&](const ContextPtr&) -> base::Status {
    if (checks++ == 1) ::kill(rec.Pids().back(), SIGKILL);
    return {};
  };
  std::promise<void> inBackoff;
  p.OnState = [&, inner = p.OnState](SupervisorState s) {
    inner(s);
    if (s == StateBackoff) inBackoff.set_value();
  };
  auto s = NewSupervisor(p);

  // Nothing healthy yet: a waiter whose context ends gets the context's error.
  auto early = Context::WithCancel(Context::Background());
  early->Cancel();
  auto st = s->WaitHealthy(early);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));

  // A waiter blocked before the first success is released by it.
  auto waiter = std::async(std::launch::async, [s] { return s->WaitHealthy(Context::Background()); });
  auto run = RunAsync(s);
  EXPECT_TRUE(waiter.get());

  inBackoff.get_future().wait();
  EXPECT_FALSE(s->Healthy());
  // Released for good: at once during the back-off, even with a context that has already ended.
  EXPECT_TRUE(s->WaitHealthy(early));

  // Cancelling during the hour-long wait returns at once.
  ctx->Cancel();
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled));
  EXPECT_EQ(rec.States().back(), StateStopped);
}

TEST_F(SupervisorTest, CancelWhileRunningKillsAndReapsTheRunner) {
  auto p = Params({2ms, 3, 1ms, 60ms, 300s});
  p.Launch = [this](const ContextPtr&) { return StartSleeper(); };
  p.Health = [](const ContextPtr&) -> base::Status { return {}; };
  auto s = NewSupervisor(p);
  auto run = RunAsync(s);
  ASSERT_TRUE(s->WaitHealthy(Context::WithTimeout(Context::Background(), 60s)));
  EXPECT_TRUE(s->Healthy());
  ctx->Cancel();
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled));

  auto pids = rec.Pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(Gone(pids[0])) << "runner still exists (not killed or not reaped)";
  EXPECT_THAT(rec.States(), ElementsAre(StateStarting, StateHealthy, StateStopped));
  EXPECT_EQ(CountLogs("needs relaunch"), 0);
}

using nolvo::testing::FreePort;

// The live child processes of pid, from /proc.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = base::ReadFile(e.path() / "stat").value_or("");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// Cancels on every way out of a test, so that a failed assertion does not wait forever for a supervisor's run.
struct CancelOnExit {
  ContextPtr ctx;
  ~CancelOnExit() { ctx->Cancel(); }
};

// The simulator's runner as the agent runs it: `xcodebuild test-without-building` on the emulated host, which
// takes a while before the runner serves (the start-up delay fault) and keeps the runner as its child.
class EmulatedRunnerTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    const std::string standins = std::filesystem::path(testing::BinDir()).parent_path() / "emulator-bin";
    ASSERT_TRUE(std::filesystem::exists(standins + "/xcodebuild")) << standins;
    env.Set("PATH", standins + ":" + base::Getenv("PATH"));
    env.Set("NOLVO_EMULATOR_HOME", tmp.path + "/emu");
    udid = Tool({"create", "iPhone 15"});
    ASSERT_FALSE(udid.empty());
    Tool({"boot", udid});
    xctestrun = tmp.path + "/WebDriverAgentRunner.xctestrun";
    std::ofstream(xctestrun) << "<plist/>\n";
    port = FreePort();
    client = *wda::Client::New("http://127.0.0.1:" + std::to_string(port));
  }

  std::string Tool(std::vector<std::string> args) {
    auto out = exec->Output(Context::WithTimeout(Context::Background(), 30s), testing::BinDir() + "/nolvo-emulator", args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? base::TrimSpace(*out) : std::string();
  }

  SupervisorParams EmulatedParams(SupervisorConfig cfg) {
    auto p = Params(cfg);
    p.UDID = udid;
    p.Launch = [this](const ContextPtr& c) -> base::Result<system::ProcessPtr> {
      auto proc = exec->Start(c, BuildWDASpec(udid, port, xctestrun, nullptr));
      if (proc) {
        std::lock_guard lk(rec.mu);
        rec.pids.push_back((*proc)->Pid());
      }
      return proc;
    };
    // The WDA client's check, with a limit below the product's 8 s so that a hung runner fails quickly.
    p.Health = [c = client](const ContextPtr& hc) { return c->Status(Context::WithTimeout(hc, 2s)); };
    return p;
  }

  // Blocks until the runner answers.
  bool WaitServing() {
    for (int i = 0; i < 300; ++i) {
      if (client->Status(Context::WithTimeout(Context::Background(), 1s))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::TempDir tmp;
  EnvGuard env;
  std::string udid, xctestrun;
  int port = 0;
  std::shared_ptr<wda::Client> client;
};

// Checks fail while xcodebuild prepares the run; fewer failures than the limit keep the launch, which becomes
// healthy once the runner serves. A runner that then stops answering is killed after three failed checks,
// and with it its xcodebuild: both are gone when the launch is abandoned.
TEST_F(EmulatedRunnerTest, FailedChecksAtStartThenAHungRunnerGoesWithItsXcodebuild) {
  Tool({"fault", "runner_start_delay", "600000"});
  auto p = EmulatedParams({20ms, 3, 1ms, 10ms, 0s});
  int unhealthy = 0;
  p.OnState = [&, inner = p.OnState](SupervisorState st) {
    inner(st);
    // On the supervisor's thread, so no check runs meanwhile: after two failures at start, let the runner start
    // and wait until it serves.
    if (st == StateUnhealthy && ++unhealthy == 2) {
      Tool({"fault", "clear"});
      EXPECT_TRUE(WaitServing());
    }
  };
  p.OnBackoff = [this, inner = p.OnBackoff](int attempt, Duration wait) {
    inner(attempt, wait);
    ctx->Cancel();
  };
  auto s = NewSupervisor(p);
  auto run = RunAsync(s);
  CancelOnExit stop{ctx};
  ASSERT_TRUE(s->WaitHealthy(Context::WithTimeout(Context::Background(), 60s))) << LogText();
  auto pids = rec.Pids();
  ASSERT_EQ(pids.size(), 1u);
  const int xcodebuild = pids[0];
  auto runners = ChildrenOf(xcodebuild);
  ASSERT_EQ(runners.size(), 1u) << "the runner is xcodebuild's child";

  httplib::Client runner("127.0.0.1", port);
  ASSERT_TRUE(runner.Post("/emulator/fault", R"({"kind":"hang_status"})", "application/json"));
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled));

  EXPECT_THAT(rec.States(), ElementsAre(StateStarting, StateUnhealthy, StateUnhealthy, StateHealthy, StateUnhealthy,
                                        StateUnhealthy, StateUnhealthy, StateBackoff, StateStopped));
  EXPECT_EQ(CountLogs("[wda " + udid + "] health check failed (2/3)"), 2);
  EXPECT_EQ(CountLogs("[wda " + udid + "] health check failed (3/3)"), 1);
  EXPECT_EQ(CountLogs("[wda " + udid + "] needs relaunch (health failures)"), 1);
  EXPECT_TRUE(Gone(xcodebuild));
  EXPECT_TRUE(Gone(runners[0])) << "the runner outlived its xcodebuild";
  EXPECT_FALSE(client->Status(Context::WithTimeout(Context::Background(), 2s)));
}

// A launch whose runner does not serve within three checks is killed while xcodebuild still prepares the run;
// the next launch (the fault named only one) serves.
TEST_F(EmulatedRunnerTest, ThreeFailedChecksAtStartEndTheLaunch) {
  Tool({"fault", "runner_start_delay", "600000", "1"});
  auto p = EmulatedParams({200ms, 3, 1ms, 10ms, 0s});
  // Checks begin once the first launch has taken the delay: a slow start (a sanitizer build on a loaded machine)
  // could otherwise be ended before it took it, and the second launch would take it instead.
  p.Health = [this, inner = p.Health](const ContextPtr& hc) {
    for (;;) {
      auto st = emulator::Store(tmp.path + "/emu").LoadState();
      if (!st || st->faults.runner_start_delay_ms == 0 || hc->Done()) break;
      std::this_thread::sleep_for(10ms);
    }
    return inner(hc);
  };
  auto s = NewSupervisor(p);
  auto run = RunAsync(s);
  CancelOnExit stop{ctx};
  ASSERT_TRUE(s->WaitHealthy(Context::WithTimeout(Context::Background(), 60s)));
  ctx->Cancel();
  ASSERT_FALSE(run.get());

  auto states = rec.States();
  ASSERT_GE(states.size(), 7u);
  EXPECT_THAT(std::vector(states.begin(), states.begin() + 6),
              ElementsAre(StateStarting, StateUnhealthy, StateUnhealthy, StateUnhealthy, StateBackoff, StateStarting));
  EXPECT_EQ(std::count(states.begin(), states.end(), StateHealthy), 1);
  EXPECT_EQ(states.back(), StateStopped);
  EXPECT_GE(CountLogs("[wda " + udid + "] needs relaunch (health failures); backing off 1ms"), 1);
  auto pids = rec.Pids();
  ASSERT_GE(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
}

}  // namespace
}  // namespace nolvo::agent
