// Manager reconciliation against a scripted simulator list and agents that record what is done to them; the
// manager itself runs for real on its own thread with a poll interval of milliseconds.
#include <algorithm>
#include <atomic>
#include <set>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/manager.h"
#include "base/context.h"
#include "base/log.h"
#include "system/backend.h"

namespace nolvo::agent {
namespace {

using base::Context;
using base::ContextPtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

system::Device Sim(const std::string& udid, const std::string& state = "Booted") {
  return {udid, "iPhone " + udid, state, "iOS 17.5", "com.apple.CoreSimulator.SimRuntime.iOS-17-5",
          "com.apple.CoreSimulator.SimDeviceType.iPhone-15", true, system::KindSimulator};
}

system::Device Phone(const std::string& udid) {
  return {udid, "Phone " + udid, "", "iOS 17.4", "", "", true, system::KindDevice};
}

// The simulator service: answers with the current list, fails, or hangs until the caller's context ends.
class ScriptedLister : public system::Lister {
 public:
  base::Result<std::vector<system::Device>> ListDevices(const ContextPtr& ctx) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    if (hang_) {
      lk.unlock();
      ctx->Wait();
      return base::Fail(*ctx->Err());
    }
    if (fail_) return base::Fail(*fail_);
    return devices_;
  }

  // Each setter returns the number of calls so far; the call after that one sees the change.
  int Set(std::vector<system::Device> d) {
    std::lock_guard lk(mu_);
    devices_ = std::move(d);
    fail_.reset();
    hang_ = false;
    return calls_;
  }
  int Fail(std::string msg) {
    std::lock_guard lk(mu_);
    fail_ = base::Error(std::move(msg));
    return calls_;
  }
  int Hang() {
    std::lock_guard lk(mu_);
    hang_ = true;
    return calls_;
  }
  // Waits until the pass that first saw a change made after `mark` calls has completed: that needs the call
  // after it to have started, as passes run one after the other on the manager's thread.
  bool WaitPassDone(int mark) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return calls_ >= mark + 2; });
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::vector<system::Device> devices_;
  std::optional<base::Error> fail_;
  bool hang_ = false;
  int calls_ = 0;
};

class FixedSource : public DeviceSource {
 public:
  explicit FixedSource(ReadyDevicesResult r) : r_(std::move(r)) {}
  ReadyDevicesResult ReadyDevices(const ContextPtr&) override { return r_; }

 private:
  ReadyDevicesResult r_;
};

// What happened to every agent, shared with the agents (an abandoned one may outlive the test's manager).
struct Board {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  std::vector<std::string> events;     // "start A", "graceful A", "end A", "gone A"
  std::map<std::string, int> running;  // UDID -> agents of it that are in Run
  std::map<std::string, base::Error> failNow;  // UDID -> error the running agent ends with by itself
  std::set<std::string> stuck;                 // UDIDs whose agents ignore their context until released

  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  int Count(const std::string& e) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::vector<std::string> Running() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [u, n] : running) {
      if (n > 0) out.push_back(u);
    }
    return out;
  }
  bool WaitEvent(const std::string& e, long times = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return std::count(events.begin(), events.end(), e) >= times; });
  }
  void EndOnItsOwn(const std::string& udid, std::string err) { EndOnItsOwn(udid, base::Error(std::move(err))); }
  void EndOnItsOwn(const std::string& udid, base::Error err) {
    std::lock_guard lk(mu);
    failNow.insert_or_assign(udid, std::move(err));
    cv.notify_all();
  }
  void Release(const std::string& udid) {
    std::lock_guard lk(mu);
    stuck.erase(udid);
    cv.notify_all();
  }
};

class FakeAgent : public AgentRunner {
 public:
  FakeAgent(std::string udid, std::shared_ptr<Board> b) : udid_(std::move(udid)), b_(std::move(b)) {}
  // The last one holding the agent let it go: for an abandoned agent, its thread is leaving.
  ~FakeAgent() override { b_->Add("gone " + udid_); }

  base::Status Run(const ContextPtr& ctx) override {
    base::CancelHook wake(ctx, [b = b_] {
      std::lock_guard lk(b->mu);
      b->cv.notify_all();
    });
    std::unique_lock lk(b_->mu);
    b_->events.push_back("start " + udid_);
    ++b_->running[udid_];
    b_->cv.notify_all();
    std::optional<base::Error> own;
    b_->cv.wait(lk, [&] {
      if (auto it = b_->failNow.find(udid_); it != b_->failNow.end()) {
        own = it->second;
        b_->failNow.erase(it);
        return true;
      }
      return ctx->Done() && !b_->stuck.contains(udid_);
    });
    --b_->running[udid_];
    b_->events.push_back("end " + udid_);
    b_->cv.notify_all();
    if (own) return base::Fail(*own);
    return base::Fail(*ctx->Err());
  }
  void GracefulStop() override { b_->Add("graceful " + udid_); }
  std::string UDID() const override { return udid_; }

 private:
  std::string udid_;
  std::shared_ptr<Board> b_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::LogSetSink([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      logs_.emplace_back(line);
      log_cv_.notify_all();
    });
    ctx_ = Context::WithCancel(Context::Background());
  }
  void TearDown() override {
    ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    base::LogSetSink({});
  }
  // A fresh manager, list, board and log for the next case of a table.
  void Reset() {
    ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    mgr_.reset();
    ctx_ = Context::WithCancel(Context::Background());
    lister_ = std::make_shared<ScriptedLister>();
    board_ = std::make_shared<Board>();
    std::lock_guard lk(log_mu_);
    logs_.clear();
  }

  ManagerParams Params() {
    ManagerParams p;
    p.Simctl = lister_;
    p.NewAgent = [b = board_](const system::Device& d) -> base::Result<std::shared_ptr<AgentRunner>> {
      return std::make_shared<FakeAgent>(d.UDID, b);
    };
    p.PollEvery = 20ms;
    return p;
  }

  void Start(ManagerParams p, std::vector<std::string> udids = {}) {
    mgr_ = NewManager(std::move(p));
    mgr_->stopTimeout = stop_timeout_;
    runner_ = std::thread([this, udids = std::move(udids)] { result_ = mgr_->Run(ctx_, udids); });
  }
  base::Status Stop() {
    ctx_->Cancel();
    runner_.join();
    return result_;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lk(log_mu_);
    return logs_;
  }
  int CountLogs(const std::string& text) {
    auto l = Logs();
    return static_cast<int>(std::count_if(l.begin(), l.end(), [&](auto& s) { return s.find(text) != s.npos; }));
  }
  bool WaitLog(const std::string& text, int times = 1) {
    std::unique_lock lk(log_mu_);
    return log_cv_.wait_for(lk, kWait, [&] {
      return std::count_if(logs_.begin(), logs_.end(), [&](auto& s) { return s.find(text) != s.npos; }) >= times;
    });
  }

  std::shared_ptr<ScriptedLister> lister_ = std::make_shared<ScriptedLister>();
  std::shared_ptr<Board> board_ = std::make_shared<Board>();
  std::chrono::nanoseconds stop_timeout_ = kDefaultStopTimeout;
  ContextPtr ctx_;
  std::shared_ptr<Manager> mgr_;
  std::thread runner_;
  base::Status result_;

  std::mutex log_mu_;  // guards logs_
  std::condition_variable log_cv_;
  std::vector<std::string> logs_;
};

// Which devices get agents, and that cancelling the manager stops each of them.
TEST_F(ManagerTest, ServesTheRequestedDevicesAndStopsThemAllOnCancel) {
  struct Case {
    std::string name;
    std::vector<std::string> requested;
    std::vector<system::Device> sims;
    std::vector<system::Device> phones;
    std::vector<std::string> served;
  };
  auto unavailable = Sim("GONE");
  unavailable.Available = false;
  const std::vector<Case> cases = {
      {"requested A and B, only A booted", {"A", "B"}, {Sim("A"), Sim("C")}, {}, {"A"}},
      {"nothing requested serves all", {}, {Sim("A"), Sim("B", "Shutdown"), unavailable, Sim("C")}, {Phone("P1")},
       {"A", "C", "P1"}},
      {"empty texts request nothing", {"", ""}, {Sim("A")}, {Phone("P1")}, {"A", "P1"}},
      {"the filter applies to physical devices", {"P2", "A"}, {Sim("A"), Sim("C")}, {Phone("P1"), Phone("P2")},
       {"A", "P2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const int mark = lister_->Set(c.sims);
    auto p = Params();
    p.Devices = std::make_shared<FixedSource>(ReadyDevicesResult{c.phones, std::nullopt});
    Start(p, c.requested);
    ASSERT_TRUE(lister_->WaitPassDone(mark));
    EXPECT_THAT(board_->Running(), UnorderedElementsAreArray(c.served));
    for (const auto& u : c.served) EXPECT_EQ(CountLogs("[manager] bringing up device " + u + " ("), 1) << u;
    // A requested device that never shows up is not mentioned.
    for (const auto& l : Logs()) EXPECT_THAT(l, Not(HasSubstr(" B "))) << l;

    auto st = Stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
    EXPECT_THAT(board_->Running(), IsEmpty());
    // The agents' contexts end with the manager's; each agent is also asked to stop its bridge.
    for (const auto& u : c.served) {
      EXPECT_EQ(board_->Count("graceful " + u), 1) << u;
      EXPECT_EQ(board_->Count("end " + u), 1) << u;
    }
  }
}

// A device that leaves is torn down at the next pass; failed or hung discovery leaves the running agents alone.
TEST_F(ManagerTest, TearsDownDepartedDevicesButNotOnFailedDiscovery) {
  auto p = Params();
  p.DiscoverTimeout = 100ms;
  lister_->Set({Sim("A"), Sim("B")});
  Start(p);
  ASSERT_TRUE(board_->WaitEvent("start A"));
  ASSERT_TRUE(board_->WaitEvent("start B"));

  int mark = lister_->Set({Sim("A"), Sim("B", "Shutdown")});
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  EXPECT_THAT(board_->Running(), ElementsAre("A"));
  EXPECT_EQ(CountLogs("[manager] device B no longer booted; tearing down"), 1);
  EXPECT_EQ(board_->Count("graceful B"), 1);
  EXPECT_EQ(CountLogs("no longer booted"), 1);

  mark = lister_->Fail("xcrun: exit status 1");
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  EXPECT_TRUE(WaitLog("[manager] discovery FAILED: simctl list: xcrun: exit status 1"));

  mark = lister_->Hang();
  ASSERT_TRUE(WaitLog("[manager] discovery FAILED: simctl list did not return within 100ms (CoreSimulator wedged?): "
                      "context deadline exceeded"));
  EXPECT_THAT(board_->Running(), ElementsAre("A"));
  EXPECT_EQ(board_->Count("start A"), 1);
  EXPECT_EQ(board_->Count("graceful A"), 0);

  // Back to normal: nothing restarts, nothing more is torn down.
  mark = lister_->Set({Sim("A")});
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  EXPECT_EQ(board_->Count("start A"), 1);
  EXPECT_EQ(CountLogs("no longer booted"), 1);

  // Nothing is logged about a discovery cut short by the manager's own end.
  mark = lister_->Hang();
  ASSERT_TRUE(lister_->WaitPassDone(mark - 1));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(CountLogs("context canceled"), 0);
}

// An agent that ends by itself is reported once and not restarted while its simulator stays booted; after the
// simulator is shut down and booted again it gets a new agent.
TEST_F(ManagerTest, AgentEndingOnItsOwnIsNotRestartedUntilItsDeviceReturns) {
  std::mutex exits_mu;  // guards exits
  std::vector<std::string> exits;
  auto p = Params();
  p.OnAgentExit = [&](const std::string& udid, const base::Error& e) {
    std::lock_guard lk(exits_mu);
    exits.push_back(udid + ": " + e.message());
  };
  lister_->Set({Sim("A"), Sim("B")});
  Start(p);
  ASSERT_TRUE(board_->WaitEvent("start A"));

  board_->EndOnItsOwn("A", "gateway rejected the connection");
  ASSERT_TRUE(WaitLog("[manager] device A agent exited on its own: gateway rejected the connection"));
  int mark = lister_->Set({Sim("A"), Sim("B")});
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  ASSERT_TRUE(lister_->WaitPassDone(mark + 2));
  EXPECT_EQ(board_->Count("start A"), 1);
  EXPECT_THAT(board_->Running(), ElementsAre("B"));
  {
    std::lock_guard lk(exits_mu);
    EXPECT_THAT(exits, ElementsAre("A: gateway rejected the connection"));
  }

  mark = lister_->Set({Sim("A", "Shutdown"), Sim("B")});
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  EXPECT_EQ(CountLogs("[manager] device A no longer booted; tearing down"), 1);
  EXPECT_EQ(board_->Count("start A"), 1);

  mark = lister_->Set({Sim("A"), Sim("B")});
  ASSERT_TRUE(lister_->WaitPassDone(mark));
  EXPECT_EQ(board_->Count("start A"), 2);
  EXPECT_THAT(board_->Running(), UnorderedElementsAre("A", "B"));

  ASSERT_FALSE(Stop());
  // Agents stopped by the manager are not reported as ending on their own.
  EXPECT_EQ(CountLogs("exited on its own"), 1);
}

// A device plugged out and back in between two passes stays discovered, but its agent ended because what was set
// up for it went stale: the next pass brings it up anew. Other errors still keep it down (above).
TEST_F(ManagerTest, AgentEndingBecauseItsDeviceWasPluggedOutIsBroughtUpAgain) {
  std::atomic<int> exits{0};
  auto p = Params();
  p.OnAgentExit = [&](const std::string&, const base::Error&) { ++exits; };
  lister_->Set({Sim("A"), Sim("B")});
  Start(p);
  ASSERT_TRUE(board_->WaitEvent("start A"));

  board_->EndOnItsOwn("A", base::Error(system::kDeviceDetached, "device A was detached and attached again"));
  ASSERT_TRUE(WaitLog("[manager] device A agent exited on its own: device A was detached and attached again"));
  ASSERT_TRUE(WaitLog("[manager] device A was plugged out since its agent started; bringing it up again"));
  ASSERT_TRUE(board_->WaitEvent("start A", 2));
  EXPECT_THAT(board_->Running(), UnorderedElementsAre("A", "B"));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(board_->Count("start B"), 1);
  EXPECT_EQ(CountLogs("no longer booted"), 0);

  ASSERT_FALSE(Stop());
  EXPECT_EQ(CountLogs("exited on its own"), 1);
}

TEST_F(ManagerTest, DiscoveryLineCountsEntriesAndReadyDevices) {
  struct Case {
    std::vector<system::Device> sims;
    std::optional<ReadyDevicesResult> phones;
    std::string line;
    std::vector<std::string> served;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "found 0 booted iOS sim(s) + 0 ready device(s) (scanned 0 simulator entries)", {}},
      {{Sim("A")}, std::nullopt, "found 1 booted iOS sim(s) + 0 ready device(s) (scanned 1 simulator entry)", {"A"}},
      {{Sim("A"), Sim("B", "Shutdown")}, ReadyDevicesResult{{Phone("P1")}, std::nullopt},
       "found 1 booted iOS sim(s) + 1 ready device(s) (scanned 2 simulator entries)", {"A", "P1"}},
      // A failed scan still hands over what it found, and never hides the simulators.
      {{Sim("A")}, ReadyDevicesResult{{Phone("P1")}, base::Error("usbmuxd: connection refused")},
       "found 1 booted iOS sim(s) + 1 ready device(s) (scanned 1 simulator entry)", {"A", "P1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Reset();
    const int mark = lister_->Set(c.sims);
    auto p = Params();
    if (c.phones) p.Devices = std::make_shared<FixedSource>(*c.phones);
    Start(p);
    ASSERT_TRUE(lister_->WaitPassDone(mark));
    EXPECT_GE(CountLogs("[manager] discovery: " + c.line), 1);
    EXPECT_THAT(board_->Running(), UnorderedElementsAreArray(c.served));
    const bool scanFailed = c.phones && c.phones->Err;
    EXPECT_EQ(CountLogs("[manager] discovery: real-device scan failed (continuing with sims): usbmuxd: connection "
                        "refused") > 0,
              scanFailed);
    ASSERT_FALSE(Stop());
  }
}

TEST_F(ManagerTest, FactoryErrorIsLoggedAtEveryPassUntilItSucceeds) {
  std::atomic<int> attempts{0};
  auto p = Params();
  p.NewAgent = [&, b = board_](const system::Device& d) -> base::Result<std::shared_ptr<AgentRunner>> {
    if (++attempts <= 3) return base::Fail(base::Error("no free WDA port"));
    return std::make_shared<FakeAgent>(d.UDID, b);
  };
  lister_->Set({Sim("A")});
  Start(p);
  ASSERT_TRUE(board_->WaitEvent("start A"));
  EXPECT_EQ(CountLogs("[manager] cannot build agent for A: no free WDA port"), 3);
  EXPECT_EQ(CountLogs("[manager] bringing up device A (iPhone A)"), 1);
  ASSERT_FALSE(Stop());
  EXPECT_EQ(attempts.load(), 4);
}

// An agent that ignores its stop is abandoned after the stop limit; the manager still returns.
TEST_F(ManagerTest, AgentThatDoesNotStopIsAbandonedAfterTheLimit) {
  stop_timeout_ = 100ms;
  {
    std::lock_guard lk(board_->mu);
    board_->stuck.insert("A");
  }
  lister_->Set({Sim("A"), Sim("B")});
  Start(Params());
  ASSERT_TRUE(board_->WaitEvent("start A"));
  ASSERT_TRUE(board_->WaitEvent("start B"));
  auto st = Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(CountLogs("[manager] device A did not tear down within 100ms"), 1);
  EXPECT_EQ(CountLogs("did not tear down"), 1);
  EXPECT_THAT(board_->Running(), ElementsAre("A"));

  mgr_.reset();
  board_->Release("A");
  ASSERT_TRUE(board_->WaitEvent("end A"));
  // The abandoned thread lets go of the agent as it leaves; the test ends only after that.
  ASSERT_TRUE(board_->WaitEvent("gone A"));
}

}  // namespace
}  // namespace nolvo::agent
