// The capture stream against the WDA runner emulator's real capture, and against a scripted capture port for the
// exact packet sequences; the bitrate controller with a test clock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timers.h"
#include "bridge/bitrate.h"
#include "bridge/stream.h"
#include "emulated_device.h"
#include "emulator/state/store.h"
#include "harness.h"
#include "scrcpy/nal.h"
#include "scrcpy/writer.h"
#include "wda/client.h"

using namespace std::chrono_literals;
using nolvo::base::Context;
using nolvo::base::Status;
using nolvo::bridge::AccessUnit;
using nolvo::bridge::BitrateClock;
using nolvo::bridge::BitrateController;
using nolvo::bridge::LossMeter;
using nolvo::bridge::Stream;
using nolvo::bridge::StreamTiming;
using nolvo::scrcpy::CodecH264;
using nolvo::scrcpy::CodecH265;
using nolvo::testing::LogCapture;
using nolvo::testing::BootedPhone;
using nolvo::testing::EmulatedDevice;
using ::testing::HasSubstr;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Bitrate controller

BitrateClock::time_point T(double seconds) {
  return BitrateClock::time_point(std::chrono::duration_cast<BitrateClock::duration>(
      std::chrono::duration<double>(seconds + 1000)));  // far from the epoch, like a real clock
}

TEST(BitrateController, LimitsFollowTheConfiguredBitrate) {
  struct Case {
    std::int64_t configured;
    int max, floor;
  } cases[] = {{6'000'000, 6'000'000, 500'000}, {10'000'000, 8'000'000, 500'000}, {400'000, 400'000, 400'000},
               {0, 6'000'000, 500'000},         {-5, 6'000'000, 500'000}};
  for (const auto& c : cases) {
    BitrateController b(c.configured);
    EXPECT_EQ(b.max(), c.max) << c.configured;
    EXPECT_EQ(b.floor(), c.floor) << c.configured;
    EXPECT_EQ(b.Current(), c.max) << c.configured;
  }
}

TEST(BitrateController, FollowsOneViewerWithDeadBandAndCooldown) {
  BitrateController b(6'000'000);
  b.Observe("a", 2'000'000, T(0));
  auto r = b.Step(T(0));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.bitrate, 2'000'000);
  EXPECT_EQ(r.viewers, 1);
  EXPECT_FALSE(r.drifting);

  b.Observe("a", 1'900'000, T(1));  // within 20 %
  EXPECT_FALSE(b.Step(T(1)).changed);

  b.Observe("a", 1'500'000, T(2));  // a real change, but 2 s after the last one
  EXPECT_FALSE(b.Step(T(2)).changed);
  EXPECT_FALSE(b.Step(T(2.999)).changed);
  r = b.Step(T(3));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.bitrate, 1'500'000);

  b.Observe("a", 0, T(3.5));   // ignored
  b.Observe("a", -1, T(3.5));  // ignored
  b.Observe("b", 0, T(3.5));   // ignored: not a viewer estimate at all
  EXPECT_EQ(b.Step(T(7)).viewers, 1);
}

TEST(BitrateController, FloorsForOneAndForSeveralViewers) {
  BitrateController two(6'000'000);
  two.Observe("a", 300'000, T(0));
  two.Observe("b", 5'000'000, T(0));
  auto r = two.Step(T(0));
  EXPECT_EQ(r.bitrate, 800'000);
  EXPECT_EQ(r.viewers, 2);

  BitrateController one(6'000'000);
  one.Observe("a", 300'000, T(0));
  EXPECT_EQ(one.Step(T(0)).bitrate, 500'000);

  // A removed viewer no longer counts.
  two.Remove("a");
  EXPECT_EQ(two.Step(T(3)).bitrate, 5'000'000);
}

TEST(BitrateController, ClimbsBackToTheCapWhileNoEstimateIsFresh) {
  BitrateController b(6'000'000);
  b.Observe("a", 2'000'000, T(0));
  ASSERT_EQ(b.Step(T(0)).bitrate, 2'000'000);
  // The estimate is stale after 5 s; then one change per cool-down, each 1.25 times the last, up to the cap.
  std::vector<int> seen;
  for (double t = 5.5; t < 40; t += 0.5) {
    auto r = b.Step(T(t));
    if (r.changed) {
      EXPECT_TRUE(r.drifting);
      EXPECT_EQ(r.viewers, 0);
      seen.push_back(r.bitrate);
    }
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(2'500'000, 3'125'000, 3'906'250, 4'882'812, 6'000'000));
}

// While one viewer's estimate sits within the dead band, after 6 s without a change: one more than a tenth under the
// rate is followed down; one within a tenth of it gets a step above it (to the band's edge), which stays one
// cool-down later only if the estimate rose. A kept probe is followed by the next a cool-down on; an undone one
// makes the next wait 12 s, and twice as long after each more.
TEST(BitrateController, FollowsOrProbesAnEstimateThatSitsInTheDeadBand) {
  struct Event {
    double t;
    std::int64_t observe;  // > 0: the viewer reports this; 0: a step, expecting `to`
    int to;                // the step's new bitrate; 0 = no change
  };
  struct Case {
    const char* name;
    std::int64_t configured;
    std::vector<Event> events;
  } cases[] = {
      {"kept when the estimate rises in answer, and the next probe a cool-down on",
       6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {4, 1'900'000, 0}, {5.9, 0, 0}, {6, 0, 2'375'000},
        {8, 2'000'000, 0}, {8.9, 0, 0}, {9, 0, 2'500'000}, {11, 2'200'000, 0}, {11.9, 0, 0}, {12, 0, 2'750'000}}},
      {"undone when the estimate holds still; the next waits 12 s",
       6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'000'000, 0}, {6, 0, 2'500'000}, {8, 2'000'000, 0},
        {9, 0, 2'000'000}, {14, 2'000'000, 0}, {19, 2'000'000, 0}, {20.9, 0, 0}, {21, 0, 2'500'000}}},
      {"a rise of the estimate brings the wait back to 6 s",
       6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'000'000, 0}, {6, 0, 2'500'000}, {8, 2'000'000, 0},
        {9, 0, 2'000'000}, {11, 2'600'000, 0}, {12, 0, 2'600'000}, {17, 2'600'000, 0}, {17.9, 0, 0},
        {18, 0, 3'250'000}}},
      {"undone when the estimate falls; the next waits 12 s",
       6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 1'850'000, 0}, {6, 0, 2'312'500}, {7, 1'700'000, 0},
        {8.9, 0, 0}, {9, 0, 2'000'000}, {12, 1'850'000, 0}, {15, 0, 0}, {16, 1'850'000, 0}, {20.9, 0, 0},
        {21, 0, 2'312'500}}},
      {"a run of kept probes ends at the first the estimate does not follow, back to the last kept; the next waits "
       "12 s",
       6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'000'000, 0}, {6, 0, 2'500'000}, {8, 2'100'000, 0},
        {9, 0, 2'625'000}, {11, 2'100'000, 0}, {12, 0, 2'500'000}, {16, 2'100'000, 0}, {18, 0, 2'100'000},
        {21, 2'100'000, 0}, {24, 0, 0}, {26, 2'100'000, 0}, {29, 2'100'000, 0}, {29.9, 0, 0},
        {30, 0, 2'625'000}}},
      {"a fall past the dead band goes to the estimate", 6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'000'000, 0}, {6, 0, 2'500'000}, {7, 1'200'000, 0},
        {9, 0, 1'200'000}}},
      {"a kept probe after an undone one is followed by the next a cool-down on", 6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'000'000, 0}, {6, 0, 2'500'000}, {7, 1'900'000, 0},
        {9, 0, 2'000'000}, {20, 2'000'000, 0}, {21, 0, 2'500'000}, {23, 2'300'000, 0}, {23.9, 0, 0},
        {24, 0, 2'875'000}}},
      {"never above the cap", 6'000'000,
       {{0, 5'500'000, 0}, {0, 0, 0}, {10, 5'500'000, 0}, {10, 0, 0}, {12, 4'500'000, 0}, {12, 0, 4'500'000},
        {17, 4'500'000, 0}, {18, 0, 5'625'000}, {20, 5'100'000, 0}, {21, 0, 6'000'000}, {23, 5'500'000, 0},
        {24, 0, 0}, {26, 5'500'000, 0}, {27, 0, 0}, {29.9, 5'500'000, 0}, {30, 0, 0}}},
      {"also from an estimate a little above the rate", 6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'100'000, 0}, {6, 0, 2'625'000}}},
      {"not while the estimate is more than a tenth above the rate", 6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {5, 2'300'000, 0}, {6, 0, 0}, {9, 2'300'000, 0}, {10, 0, 0}}},
      {"an estimate more than a tenth under the rate for 6 s is followed down", 6'000'000,
       {{0, 2'000'000, 0}, {0, 0, 2'000'000}, {4, 1'700'000, 0}, {5.9, 0, 0}, {6, 0, 1'700'000}}},
      {"not from an estimate under the floor", 6'000'000,
       {{0, 300'000, 0}, {0, 0, 500'000}, {5, 300'000, 0}, {6, 0, 0}, {9, 300'000, 0}, {12, 0, 0}}},
  };
  for (const auto& c : cases) {
    BitrateController b(c.configured);
    for (const auto& e : c.events) {
      if (e.observe > 0) {
        b.Observe("a", e.observe, T(e.t));
        continue;
      }
      auto r = b.Step(T(e.t));
      EXPECT_EQ(r.changed, e.to != 0) << c.name << " at " << e.t;
      if (e.to != 0) {
        EXPECT_EQ(r.bitrate, e.to) << c.name << " at " << e.t;
      }
      EXPECT_FALSE(r.drifting) << c.name << " at " << e.t;
    }
  }
}

TEST(BitrateController, NothingChangesAtTheCapWithoutEstimates) {
  BitrateController b(6'000'000);
  for (double t = 0; t < 20; t += 1) EXPECT_FALSE(b.Step(T(t)).changed);
}

TEST(BitrateController, AnEstimateIsFreshForExactlyFiveSeconds) {
  BitrateController b(6'000'000);
  b.Observe("a", 1'000'000, T(0));
  auto at5 = T(0) + 5s;
  EXPECT_EQ(b.Step(at5).viewers, 1);
  b.Reset();
  EXPECT_EQ(b.Current(), 6'000'000);
  b.Observe("a", 1'000'000, T(0));
  auto r = b.Step(at5 + 1ns);
  EXPECT_EQ(r.viewers, 0);
  EXPECT_TRUE(r.drifting);
  EXPECT_FALSE(r.changed);  // already at the cap
}

// A viewer whose reports say it lost most of the stream gets the rate that still reached it (less a margin) at once,
// cool-down or not; what it reports soon after a cut is not counted, and a lighter loss only holds the rate.
TEST(BitrateController, HeavyLossCutsAtOnceAndLightLossHolds) {
  BitrateController b(10'000'000);
  ASSERT_EQ(b.Current(), 8'000'000);
  EXPECT_TRUE(b.ObserveReception("a", 1'000'000, 0.87, T(0.5)));  // asks for a step now
  auto r = b.Step(T(0.5));
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.lossy);
  EXPECT_EQ(r.viewers, 1);
  EXPECT_EQ(r.bitrate, 800'000);

  // Reported a second after the cut: packets sent before it still fill that stretch.
  b.ObserveReception("a", 400'000, 0.7, T(1.5));
  EXPECT_FALSE(b.Step(T(1.5)).changed);
  // Two seconds on the link still drops most: cut again, inside the cool-down, down to the floor.
  b.ObserveReception("a", 400'000, 0.7, T(2.6));
  r = b.Step(T(2.6));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.bitrate, 500'000);

  // A fresh estimate above the rate is held back while more than a tenth is lost, and followed once it is not.
  b.Observe("a", 2'000'000, T(10));
  EXPECT_FALSE(b.ObserveReception("a", 450'000, 0.3, T(10)));
  EXPECT_FALSE(b.Step(T(10)).changed);
  b.ObserveReception("a", 500'000, 0.02, T(11));
  r = b.Step(T(11));
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.lossy);
  EXPECT_EQ(r.bitrate, 2'000'000);

  // Without estimates the climb to the cap holds as well; a heavy loss above the current rate changes nothing.
  BitrateController c(6'000'000);
  c.Observe("a", 1'000'000, T(0));
  ASSERT_EQ(c.Step(T(0)).bitrate, 1'000'000);
  c.ObserveReception("a", 900'000, 0.2, T(7));
  EXPECT_FALSE(c.Step(T(7)).changed);
  c.ObserveReception("a", 5'000'000, 0.6, T(8));
  EXPECT_FALSE(c.Step(T(8)).changed);
  c.ObserveReception("a", 900'000, 0.0, T(9));
  r = c.Step(T(9));
  EXPECT_TRUE(r.drifting);
  EXPECT_EQ(r.bitrate, 1'250'000);
}

// The rate a viewer on a narrow link left behind is not the next viewer's: once the last one leaves, the stream
// goes back to the cap at the next step, cool-down or not.
TEST(BitrateController, GoesBackToTheCapWhenTheLastViewerLeaves) {
  BitrateController b(6'000'000);
  b.Observe("a", 1'000'000, T(0));
  b.ObserveReception("b", 1'100'000, 0.0, T(0));
  ASSERT_EQ(b.Step(T(0)).bitrate, 1'000'000);
  b.Remove("nobody");
  b.Remove("a");
  EXPECT_FALSE(b.Step(T(3.5)).vacated);  // b still watches (and, without an estimate, the climb begins)
  b.Remove("b");
  b.Observe("c", 1'000'000, T(4));  // came meanwhile, at the rate left behind
  auto r = b.Step(T(4));
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.vacated);
  EXPECT_EQ(r.bitrate, 6'000'000);
  EXPECT_FALSE(b.Step(T(5)).changed);
  EXPECT_EQ(b.Step(T(7)).bitrate, 1'000'000);  // then c's own estimate, after the cool-down

  // Leaving at the cap changes nothing.
  BitrateController at_cap(6'000'000);
  at_cap.Observe("a", 6'000'000, T(0));
  at_cap.Remove("a");
  r = at_cap.Step(T(0));
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.bitrate, 6'000'000);
}

TEST(LossMeter, TurnsReportsAndNACKsIntoWhatArrived) {
  using S = LossMeter::Sent;
  auto at = [](double s) {
    return LossMeter::Clock::time_point(std::chrono::hours(1)) + std::chrono::milliseconds(std::int64_t(s * 1000));
  };
  struct Step {
    const char* what;
    double t;
    std::uint32_t highest;
    S sent;
    std::optional<std::int64_t> arrived;  // none: no stretch closed
    double lost = 0;
  } steps[] = {
      {"the first report is the base", 0, 1000, {100, 0, 100'000, 0}, std::nullopt},
      {"too soon after it", 0.3, 1050, {150, 0, 150'000, 0}, std::nullopt},
      // 100 sent first, 60 of them asked for again: 40 of the 100 the viewer got past arrived, 1000 bytes each.
      {"a heavily lossy second", 1, 1100, {200, 0, 200'000, 60}, 320'000, 0.6},
      // Resends share the link: 120 packets went, none lost.
      {"resends count as arrived", 2, 1200, {300, 20, 320'000, 60}, 960'000, 0.0},
      {"a still screen closes nothing", 3, 1205, {305, 20, 325'000, 60}, std::nullopt},
      {"and starts over after 5 s", 8.5, 1210, {310, 20, 330'000, 60}, std::nullopt},
      {"measured from there", 9.5, 1310, {410, 20, 430'000, 70}, 720'000, 0.1},
      {"numbers running back start over", 10.5, 900, {510, 20, 530'000, 70}, std::nullopt},
      {"so do counters running back", 11.5, 1000, {10, 0, 10'000, 0}, std::nullopt},
      {"more asked for than sent is all lost", 12.5, 1100, {110, 0, 110'000, 300}, 1, 1.0},
  };
  LossMeter m;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto got = m.OnReport(s.highest, s.sent, at(s.t));
    ASSERT_EQ(got.has_value(), s.arrived.has_value());
    if (!got) continue;
    EXPECT_NEAR(double(got->arrived_bps), double(*s.arrived), 1.0);
    EXPECT_DOUBLE_EQ(got->lost, s.lost);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers for the stream

// Collects what one viewer receives.
class CollectingSink : public nolvo::bridge::Sink {
 public:
  void WriteAU(const AccessUnit& au) override {
    std::lock_guard lk(mu_);
    aus_.push_back(au);
    writers_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Waits until pred holds for the units so far.
  bool WaitUntil(const std::function<bool(const std::vector<AccessUnit>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(aus_); });
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return WaitUntil([n](const auto& v) { return v.size() >= n; }, limit);
  }
  std::vector<AccessUnit> Units() {
    std::lock_guard lk(mu_);
    return aus_;
  }
  // The units written on one thread: a replay runs on the caller's, live units on the reading thread, and the two
  // may interleave.
  std::vector<AccessUnit> UnitsFrom(std::thread::id writer) {
    std::lock_guard lk(mu_);
    std::vector<AccessUnit> out;
    for (std::size_t i = 0; i < aus_.size(); ++i) {
      if (writers_[i] == writer) out.push_back(aus_[i]);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    aus_.clear();
    writers_.clear();
  }

 private:
  std::mutex mu_;  // guards aus_, writers_
  std::condition_variable cv_;
  std::vector<AccessUnit> aus_;
  std::vector<std::thread::id> writers_;  // who wrote each unit
};

// Passes every call to a real controller and records the calls.
class RecordingController : public nolvo::wda::CaptureController {
 public:
  explicit RecordingController(std::shared_ptr<nolvo::wda::CaptureController> real) : real_(std::move(real)) {}
  Status ForceKeyframe(const nolvo::base::ContextPtr& ctx, std::int64_t id) override {
    {
      std::lock_guard lk(mu);
      keyframes.push_back(std::chrono::steady_clock::now());
    }
    return real_->ForceKeyframe(ctx, id);
  }
  std::string Host() const override { return real_->Host(); }
  Status SetBitrate(const nolvo::base::ContextPtr& ctx, std::int64_t id, int bitrate) override {
    {
      std::lock_guard lk(mu);
      bitrates.push_back(bitrate);
    }
    return real_->SetBitrate(ctx, id, bitrate);
  }
  nolvo::base::Result<nolvo::wda::CaptureSession> StartCapture(const nolvo::base::ContextPtr& ctx,
                                                               const nolvo::wda::CaptureConfig& cfg) override {
    {
      std::lock_guard lk(mu);
      starts.push_back(cfg);
      start_times.push_back(std::chrono::steady_clock::now());
    }
    return real_->StartCapture(ctx, cfg);
  }
  Status StopCapture(const nolvo::base::ContextPtr& ctx, std::int64_t id) override {
    {
      std::lock_guard lk(mu);
      stops.push_back(id);
    }
    return real_->StopCapture(ctx, id);
  }
  std::size_t Keyframes() {
    std::lock_guard lk(mu);
    return keyframes.size();
  }
  std::vector<nolvo::wda::CaptureConfig> Starts() {
    std::lock_guard lk(mu);
    return starts;
  }
  std::size_t Stops() {
    std::lock_guard lk(mu);
    return stops.size();
  }

  std::mutex mu;  // guards the records below
  std::vector<std::chrono::steady_clock::time_point> keyframes;
  std::vector<int> bitrates;
  std::vector<nolvo::wda::CaptureConfig> starts;
  std::vector<std::chrono::steady_clock::time_point> start_times;
  std::vector<std::int64_t> stops;

 private:
  std::shared_ptr<nolvo::wda::CaptureController> real_;
};

constexpr const char* kUDID = "5E7A0000-0000-4000-8000-0000000C0DEC";

StreamTiming Quick() {
  StreamTiming t;
  t.backoff_unit = 20ms;
  t.linger = 400ms;
  t.dispatch_interval = 50ms;
  return t;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Holds the process's shared timer thread in a callback of its own until released, so no timer of the stream (the
// idle linger, the key-frame window) can fire meanwhile, however slowly the test thread runs.
class TimerHold {
 public:
  TimerHold() : state_(std::make_shared<State>()) {
    nolvo::base::TimerService::Shared().After(0ns, [s = state_] {
      std::unique_lock lk(s->mu);
      s->held = true;
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->released; });
    });
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->held; });
  }
  ~TimerHold() {
    std::lock_guard lk(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  TimerHold(const TimerHold&) = delete;
  TimerHold& operator=(const TimerHold&) = delete;

 private:
  struct State {
    std::mutex mu;  // guards held, released
    std::condition_variable cv;
    bool held = false, released = false;
  };
  std::shared_ptr<State> state_;  // shared with the callback, which may outlive the hold
};

// Waits until the shared timer thread has run every timer due by `when`: it runs them in deadline order, so a
// marker due then runs after them.
bool WaitTimersDueBy(nolvo::base::Clock::time_point when, std::chrono::milliseconds limit = 20s) {
  auto fired = std::make_shared<std::promise<void>>();
  auto f = fired->get_future();
  nolvo::base::TimerService::Shared().At(when, [fired] { fired->set_value(); });
  return f.wait_until(when + limit) == std::future_status::ready;
}

class StreamOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.Start(BootedPhone(kUDID, "Stream Phone")));
    client = dev.client;
    rec = std::make_shared<RecordingController>(client);
  }
  void TearDown() override {
    if (stream) stream->Stop();
    stream.reset();
    dev.Stop();
  }
  std::shared_ptr<Stream> MakeStream(bool adaptive = false, int bitrate = 0) {
    stream = Stream::NewStream(
        rec, "", bitrate, adaptive,
        [this](const nolvo::base::Error& e) {
          std::lock_guard lk(fatal_mu);
          fatal = e.message();
        },
        Quick());
    return stream;
  }
  void Fault(const std::string& kind) { ASSERT_TRUE(dev.Fault(kind)); }
  std::string Fatal() {
    std::lock_guard lk(fatal_mu);
    return fatal;
  }

  LogCapture logs;
  EmulatedDevice dev;
  std::shared_ptr<nolvo::wda::Client> client;
  std::shared_ptr<RecordingController> rec;
  std::shared_ptr<Stream> stream;
  std::mutex fatal_mu;  // guards fatal
  std::string fatal;
};

bool HasKeyWithSPS(const std::vector<AccessUnit>& v, nolvo::scrcpy::Codec c) {
  for (const auto& au : v) {
    if (au.IsKeyFrame && au.Codec == c && nolvo::scrcpy::ContainsParameterSet(c, au.Data)) return true;
  }
  return false;
}

TEST_F(StreamOnEmulator, DeliversSharedUnitsAndGivesALateViewerTheCachedKeyFrame) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  // A second start while running asks for nothing, whatever its size.
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 1000, 2000, 60));
  ASSERT_EQ(rec->Starts().size(), 1u);
  EXPECT_EQ(rec->Starts()[0], (nolvo::wda::CaptureConfig{360, 780, 30, 0, "h264"}));

  auto a = std::make_shared<CollectingSink>();
  auto b = std::make_shared<CollectingSink>();
  s->Subscribe("a", a);
  s->Subscribe("b", b);
  ASSERT_TRUE(a->WaitUntil([](const auto& v) { return HasKeyWithSPS(v, CodecH264) && v.size() >= 10; }));
  ASSERT_TRUE(b->WaitCount(10));
  EXPECT_TRUE(logs.WaitFor("[stream] capture session started: id="));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("[stream] capture TCP connected: 127.0.0.1:")));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("[stream] CONFIG packet cached: ")));

  // Both viewers got the very same storage for the same unit: nothing is copied per sink.
  auto ua = a->Units(), ub = b->Units();
  std::size_t shared = 0, compared = 0;
  for (const auto& x : ua) {
    for (const auto& y : ub) {
      if (x.Data.data() == y.Data.data()) {
        ++compared;
        shared += x.Data.SharesStorageWith(y.Data);
      }
    }
  }
  EXPECT_GT(compared, 5u);
  EXPECT_EQ(shared, compared);
  for (const auto& u : ua) {
    EXPECT_GT(u.Duration, 0ns);
    EXPECT_LE(u.Duration, 1s);
  }

  // A late viewer gets the cached key frame at once, sharing its storage.
  auto cached = s->cachedIDR();
  ASSERT_TRUE(cached);
  auto late = std::make_shared<CollectingSink>();
  s->Subscribe("late", late);
  auto first = late->UnitsFrom(std::this_thread::get_id());  // live units may come in before the replay
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].IsKeyFrame);
  EXPECT_TRUE(nolvo::scrcpy::ContainsParameterSet(CodecH264, first[0].Data));
  EXPECT_TRUE(logs.WaitFor("[stream] cached IDR ("));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("replayed to new subscriber late")));

  // A replay for one session reaches only that session.
  std::size_t before_b = b->Units().size();
  late->Clear();
  s->ReplayCachedIDR("late", "requestFrame");
  auto replayed = late->UnitsFrom(std::this_thread::get_id());
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_TRUE(replayed[0].IsKeyFrame);
  EXPECT_TRUE(logs.WaitFor("replayed to session late (requestFrame)"));
  EXPECT_GE(b->Units().size(), before_b);
}

TEST_F(StreamOnEmulator, SwitchesCodecByRestartingTheCapture) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH264); }));

  s->RequestCodec(CodecH265);
  s->RequestCodec(CodecH265);  // the same codec again changes nothing
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH265); }, 20s));
  EXPECT_TRUE(logs.WaitFor("[stream] switching capture codec to h265 (restart)"));
  EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (codec_switch)"));
  auto starts = rec->Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Codec, "h265");
  EXPECT_EQ(starts[1].Width, 360);
  EXPECT_EQ(s->codec(), CodecH265);
  // The first start's session was stopped on the runner.
  EXPECT_TRUE(WaitFor([&] { return rec->Stops() >= 1; }));
}

TEST_F(StreamOnEmulator, RestartsADroppedCaptureWithAKeyFrame) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  ASSERT_TRUE(v->WaitCount(5));

  Fault("drop_captures");
  ASSERT_TRUE(logs.WaitFor("[stream] capture restarted after socket error (attempt 1)"));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("[stream] capture socket error: ")));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("(subscribers=1)")));
  EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (restart)"));
  v->Clear();
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH264); }));
  EXPECT_EQ(rec->Starts().size(), 2u);
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(StreamOnEmulator, ReportsTheLossAfterFiveFailedRestarts) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  ASSERT_TRUE(v->WaitCount(3));

  Fault("exit");
  ASSERT_TRUE(WaitFor([&] { return !Fatal().empty(); }, 20s));
  EXPECT_THAT(Fatal(), HasSubstr("capture stream lost and could not be restarted: "));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(logs.Count(fmt::format("[stream] capture restart attempt {}/5 failed: start screencapture: ", i)), 1)
        << i;
  }
  EXPECT_FALSE(s->running());
  // Attempt i waits i units: the gaps between the five attempts grow by one unit each.
  std::lock_guard lk(rec->mu);
  ASSERT_EQ(rec->start_times.size(), 6u);
  for (int i = 2; i <= 5; ++i) {
    EXPECT_GE(rec->start_times[i] - rec->start_times[i - 1], i * Quick().backoff_unit) << "attempt " << i;
  }
}

TEST_F(StreamOnEmulator, AReadErrorWithoutViewersStopsWithoutRestarting) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  ASSERT_TRUE(WaitFor([&] { return s->cachedIDR().has_value(); }));
  Fault("drop_captures");
  ASSERT_TRUE(logs.WaitFor("(subscribers=0)"));
  EXPECT_TRUE(WaitFor([&] { return rec->Stops() == 1; }));
  std::this_thread::sleep_for(200ms);  // ten back-off units
  EXPECT_EQ(rec->Starts().size(), 1u);
  EXPECT_EQ(logs.Count("capture restart"), 0);
  EXPECT_TRUE(Fatal().empty());
  EXPECT_FALSE(s->running());
  // The next viewer starts a new capture.
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  EXPECT_EQ(rec->Starts().size(), 2u);
}

// Stop ends the capture socket under the reading thread: the read error that follows is no loss, so nothing is
// restarted, reported or stopped twice.
TEST_F(StreamOnEmulator, TheReadErrorOfStopIsNoLoss) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  ASSERT_TRUE(v->WaitCount(3));
  s->Stop();  // returns once the reading thread and the stream's background work have ended
  EXPECT_EQ(logs.Count("[stream] capture socket error"), 0);
  EXPECT_EQ(logs.Count("capture restart"), 0);
  EXPECT_EQ(rec->Starts().size(), 1u);
  EXPECT_EQ(rec->Stops(), 1u);
  EXPECT_TRUE(Fatal().empty());
}

// The StopCapture for a capture lost to a read error keeps its own limit when the stream stops meanwhile, so the
// runner's encoder is still told to stop. Here that request goes to a runner that never answers: it ends at its
// limit, not when Stop begins.
TEST_F(StreamOnEmulator, StopCaptureAfterAReadErrorOutlivesStop) {
  nolvo::testing::HungRunner hung;
  class StopsElsewhere : public RecordingController {
   public:
    StopsElsewhere(std::shared_ptr<nolvo::wda::CaptureController> real,
                   std::shared_ptr<nolvo::wda::CaptureController> stopper)
        : RecordingController(std::move(real)), stopper_(std::move(stopper)) {}
    Status StopCapture(const nolvo::base::ContextPtr& ctx, std::int64_t id) override {
      // What the request itself ended with: the context's own timer may fire a moment after the transfer gave up
      // at the same deadline.
      Status st = stopper_->StopCapture(ctx, id);
      std::lock_guard lk(mu);
      if (!st) ended_by = st.error();
      return {};
    }
    std::optional<nolvo::base::Error> EndedBy() {
      std::lock_guard lk(mu);
      return ended_by;
    }

   private:
    std::shared_ptr<nolvo::wda::CaptureController> stopper_;
    std::optional<nolvo::base::Error> ended_by;  // guarded by mu
  };
  auto ctl = std::make_shared<StopsElsewhere>(client, *nolvo::wda::Client::New(hung.URL()));
  StreamTiming t = Quick();
  t.stop_after_error = 1500ms;
  stream = Stream::NewStream(ctl, "", 0, false, nullptr, t);
  ASSERT_TRUE(stream->EnsureStarted(Context::Background(), 360, 780, 30));
  ASSERT_TRUE(WaitFor([&] { return stream->cachedIDR().has_value(); }));
  Fault("drop_captures");
  ASSERT_TRUE(hung.WaitConnections(1, 10s));  // the StopCapture is under way
  stream->Stop();
  auto why = ctl->EndedBy();
  ASSERT_TRUE(why);
  EXPECT_TRUE(nolvo::base::Is(*why, nolvo::base::kDeadlineExceeded)) << why->message();
}

TEST_F(StreamOnEmulator, LingersAfterTheLastViewerThenStops) {
  auto s = MakeStream();
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH264); }));

  // Leaving and coming back inside the linger keeps the capture; the returning viewer gets a picture at once. The
  // timer thread is held meanwhile, so the return is inside the linger however slowly this thread runs.
  auto hold = std::make_unique<TimerHold>();
  s->Unsubscribe("v");
  auto linger_due = nolvo::base::Clock::now() + Quick().linger;  // not before the linger armed just now
  s->Unsubscribe("v");  // not subscribed any more: nothing
  EXPECT_EQ(logs.Count("[stream] no subscribers; capture will stop in 400ms unless a viewer returns"), 1);
  auto back = std::make_shared<CollectingSink>();
  s->Subscribe("back", back);
  auto replayed = back->UnitsFrom(std::this_thread::get_id());
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_TRUE(replayed[0].IsKeyFrame);
  EXPECT_TRUE(nolvo::scrcpy::ContainsParameterSet(CodecH264, replayed[0].Data));
  hold.reset();
  // Past the deadline of the linger the return cancelled, the viewer keeps receiving live units: the capture runs on.
  ASSERT_TRUE(WaitTimersDueBy(linger_due));
  back->Clear();
  ASSERT_TRUE(back->WaitCount(10));
  EXPECT_TRUE(s->running());
  EXPECT_EQ(logs.Count("idle linger expired"), 0);

  // Gone for longer than the linger: the capture stops and its session is ended on the runner.
  s->Unsubscribe("back");
  ASSERT_TRUE(logs.WaitFor("[stream] idle linger expired; stopping capture", 5s));
  EXPECT_TRUE(WaitFor([&] { return rec->Stops() == 1; }));
  EXPECT_TRUE(logs.WaitFor("[stream] capture session 1 stopped"));
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(s->cachedIDR());
  EXPECT_EQ(rec->Starts().size(), 1u);
}

TEST_F(StreamOnEmulator, CoalescesKeyFrameRequestsInsideTheWindow) {
  StreamTiming t = Quick();
  t.keyframe_window = 1000ms;  // wide, so the requests below fall inside it even on a loaded machine
  stream = Stream::NewStream(rec, "", 0, false, nullptr, t);
  stream->RequestKeyframe("before_start");  // no session yet: nothing
  ASSERT_TRUE(stream->EnsureStarted(Context::Background(), 360, 780, 30));
  // Back to back, so the later two fall inside the first one's window without the test racing it.
  auto before_first = std::chrono::steady_clock::now();
  stream->RequestKeyframe("first");
  stream->RequestKeyframe("second");
  stream->RequestKeyframe("third");
  ASSERT_TRUE(logs.WaitFor("[stream] forced keyframe (coalesced)", 10s));
  // Every key-frame timer due by now has fired, and Stop waits for the requests they made.
  ASSERT_TRUE(WaitTimersDueBy(nolvo::base::Clock::now()));
  stream->Stop();
  ASSERT_EQ(rec->Keyframes(), 2u);
  EXPECT_EQ(logs.Count("[stream] forced keyframe (first)"), 1);
  EXPECT_EQ(logs.Count("forced keyframe (second)") + logs.Count("forced keyframe (third)"), 0);
  // The coalesced request left a whole window after the first one was made, which was after before_first.
  std::lock_guard lk(rec->mu);
  EXPECT_GE(rec->keyframes[1] - before_first, t.keyframe_window);
}

TEST_F(StreamOnEmulator, AdaptiveBitrateReachesTheEncoderAndSurvivesARestart) {
  auto s = MakeStream(true, 6'000'000);
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  s->Subscribe("v", v);
  s->ObserveBitrate("v", 2'000'000);
  ASSERT_TRUE(logs.WaitFor("[stream] bitrate: 6.0→2.0 Mbps (REMB min across 1 viewer)"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(rec->mu);
    return !rec->bitrates.empty();
  }));
  EXPECT_EQ(rec->bitrates[0], 2'000'000);

  // A restarted capture starts at the configured rate; the adapted one is put back.
  Fault("drop_captures");
  ASSERT_TRUE(logs.WaitFor("[stream] re-applying adaptive bitrate 2.0 Mbps to restarted session 2"));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(rec->mu);
    return rec->bitrates.size() == 2 && rec->bitrates[1] == 2'000'000;
  }));
}

// A viewer's report of heavy loss is acted on when it comes, from the thread that reports it, not at the next
// tick; a lighter loss waits for the tick like an estimate.
TEST_F(StreamOnEmulator, HeavyLossIsActedOnWithoutWaitingForTheTick) {
  StreamTiming t = Quick();
  t.dispatch_interval = std::chrono::hours(1);
  stream = Stream::NewStream(rec, "", 6'000'000, true, nullptr, t);
  ASSERT_TRUE(stream->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  stream->Subscribe("v", v);
  std::thread([&] { stream->ObserveReception("v", 2'000'000, 0.3); }).join();
  std::thread([&] { stream->ObserveReception("v", 1'000'000, 0.8); }).join();
  ASSERT_TRUE(logs.WaitFor("[stream] bitrate: 6.0→0.8 Mbps (heavy loss at a viewer)"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(rec->mu);
    return !rec->bitrates.empty();
  }));
  stream->Stop();
  std::lock_guard lk(rec->mu);
  EXPECT_THAT(rec->bitrates, ::testing::ElementsAre(800'000));
}

// A TCP socket bound to a free loopback port, not yet listening (connections to it are refused until listen()).
int BoundLoopbackSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that refuses connections until Open(), then relays one connection to another loopback port.
class LatePort {
 public:
  LatePort() {
    lfd_ = BoundLoopbackSocket(port_);
  }
  ~LatePort() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      for (int fd : ends_) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
    }
    ::shutdown(lfd_, SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    for (int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(lfd_);
  }
  int port() const { return port_; }
  void Open(int target) {
    ::listen(lfd_, 4);
    relay_ = std::thread([this, target] {
      int in = ::accept(lfd_, nullptr, nullptr);
      if (in < 0) return;
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      {
        std::lock_guard lk(mu_);
        ends_ = {in, out};
        if (closing_) return;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[16384];
      for (;;) {
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
          if (!fds[i].revents) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) return;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
            if (w <= 0) return;
            off += w;
          }
        }
      }
    });
  }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread relay_;
  std::mutex mu_;  // guards ends_, closing_
  std::array<int, 2> ends_ = {-1, -1};
  bool closing_ = false;
};

// A viewer's codec arrives while a lost capture is being restarted and the restarted session's port does not answer
// yet: the next attempt replaces that session by one of the viewer's codec instead of dialling the old encoder.
TEST_F(StreamOnEmulator, ARestartReplacesAKeptSessionOfAnotherCodec) {
  // The second session (the first restart's) is announced at a port that answers late.
  class SecondPortLate : public RecordingController {
   public:
    SecondPortLate(std::shared_ptr<nolvo::wda::CaptureController> real, int late)
        : RecordingController(std::move(real)), late_(late) {}
    nolvo::base::Result<nolvo::wda::CaptureSession> StartCapture(const nolvo::base::ContextPtr& ctx,
                                                                 const nolvo::wda::CaptureConfig& cfg) override {
      auto r = RecordingController::StartCapture(ctx, cfg);
      if (r && Starts().size() == 2) {
        real_port_ = r->Port;
        r->Port = late_;
      }
      return r;
    }
    int RealPort() const { return real_port_; }

   private:
    const int late_;
    std::atomic<int> real_port_{0};
  };
  LatePort late;
  auto ctl = std::make_shared<SecondPortLate>(client, late.port());
  StreamTiming t = Quick();
  t.backoff_unit = 500ms;  // room for the codec request between the first and the second attempt
  stream = Stream::NewStream(
      ctl, "", 0, false,
      [this](const nolvo::base::Error& e) {
        std::lock_guard lk(fatal_mu);
        fatal = e.message();
      },
      t);
  ASSERT_TRUE(stream->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  stream->Subscribe("v", v);
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH264); }));

  Fault("drop_captures");
  ASSERT_TRUE(logs.WaitFor("[stream] capture restart attempt 1/5 failed: connect capture socket", 10s));
  stream->RequestCodec(CodecH265);
  late.Open(ctl->RealPort());  // from now on, dialling the kept session would reach its H.264 encoder
  ASSERT_TRUE(v->WaitUntil([](const auto& u) { return HasKeyWithSPS(u, CodecH265); }, 20s));
  EXPECT_TRUE(logs.WaitFor("[stream] capture restarted after socket error (attempt 2)"));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("[stream] switching capture codec to h265 (restart)")));
  EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (codec_switch)"));
  auto starts = ctl->Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1], (nolvo::wda::CaptureConfig{360, 780, 30, 0, "h264"}));
  EXPECT_EQ(starts[2], (nolvo::wda::CaptureConfig{360, 780, 30, 0, "h265"}));
  // The lost session and the replaced one are both stopped on the runner.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(ctl->mu);
    return ctl->stops.size() == 2;
  }));
  EXPECT_TRUE(logs.WaitFor("[stream] capture session 2 stopped"));
  EXPECT_TRUE(Fatal().empty());
}

// Without adaptive bitrate the viewers' estimates never reach the encoder: no bitrate call at all, and every
// start, a restart included, asks for the configured bitrate.
TEST_F(StreamOnEmulator, WithoutAdaptiveBitrateEstimatesAreIgnored) {
  StreamTiming t = Quick();
  t.dispatch_interval = 1ms;  // were estimates dispatched, a change would go out at once
  stream = Stream::NewStream(
      rec, "", 6'000'000, false,
      [this](const nolvo::base::Error& e) {
        std::lock_guard lk(fatal_mu);
        fatal = e.message();
      },
      t);
  EXPECT_EQ(stream->controller(), nullptr);
  stream->ObserveBitrate("v", 1'000'000);  // before any capture
  ASSERT_TRUE(stream->EnsureStarted(Context::Background(), 360, 780, 30));
  auto v = std::make_shared<CollectingSink>();
  auto w = std::make_shared<CollectingSink>();
  stream->Subscribe("v", v);
  stream->Subscribe("w", w);
  ASSERT_TRUE(v->WaitCount(3));
  stream->ObserveBitrate("v", 1'000'000);
  stream->ObserveBitrate("w", 700'000);
  // Many dispatch periods pass while the viewer receives these units.
  v->Clear();
  ASSERT_TRUE(v->WaitCount(10));

  Fault("drop_captures");
  ASSERT_TRUE(logs.WaitFor("[stream] capture restarted after socket error (attempt 1)", 10s));
  stream->ObserveBitrate("v", 2'000'000);
  v->Clear();
  ASSERT_TRUE(v->WaitCount(10));
  stream->Stop();  // waits for all background work, so any bitrate call made has been recorded

  std::lock_guard lk(rec->mu);
  EXPECT_THAT(rec->bitrates, ::testing::IsEmpty());
  ASSERT_EQ(rec->starts.size(), 2u);
  for (const auto& st : rec->starts) EXPECT_EQ(st.Bitrate, 6'000'000);
  EXPECT_EQ(logs.Count("[stream] bitrate: "), 0);
  EXPECT_EQ(logs.Count("re-applying adaptive bitrate"), 0);
  EXPECT_TRUE(Fatal().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// A scripted capture port: exact packet sequences on a real socket.

class ScriptedCapture : public nolvo::wda::CaptureController {
 public:
  struct Pkt {
    bool config = false, key = false;
    std::uint64_t pts = 0;
    std::vector<std::uint8_t> payload;
  };
  // Without listen_now the port refuses connections until Listen().
  ScriptedCapture(int fps, std::vector<Pkt> script, bool listen_now = true) : fps_(fps), script_(std::move(script)) {
    lfd_ = BoundLoopbackSocket(port_);
    if (listen_now) Listen();
  }
  void Listen() {
    ::listen(lfd_, 4);
    server_ = std::jthread([this] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      for (const auto& p : script_) {
        std::uint64_t flags = (p.config ? nolvo::scrcpy::kFlagConfig : 0) | (p.key ? nolvo::scrcpy::kFlagKeyFrame : 0);
        (void)nolvo::scrcpy::WritePacket(fd, flags, p.pts, p.payload);
      }
      written = true;
      // Keep the connection open until the stream closes it.
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    });
  }
  ~ScriptedCapture() override {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
  }
  Status ForceKeyframe(const nolvo::base::ContextPtr&, std::int64_t) override { return {}; }
  std::string Host() const override { return "127.0.0.1"; }
  Status SetBitrate(const nolvo::base::ContextPtr&, std::int64_t, int) override { return {}; }
  nolvo::base::Result<nolvo::wda::CaptureSession> StartCapture(const nolvo::base::ContextPtr&,
                                                               const nolvo::wda::CaptureConfig& cfg) override {
    nolvo::wda::CaptureSession s;
    s.ID = next_id_++;
    s.Codec = report_codec.empty() ? cfg.Codec : report_codec;
    s.Framing = "scrcpy";
    s.Width = cfg.Width;
    s.Height = cfg.Height;
    s.FPS = fps_;
    s.Port = port_;
    return s;
  }
  Status StopCapture(const nolvo::base::ContextPtr&, std::int64_t) override { return {}; }

  // The codec every session reports, whatever was asked; empty: the one asked. Set before the first start.
  std::string report_codec;
  // The whole script was written to the first connection.
  std::atomic<bool> written{false};

 private:
  std::atomic<std::int64_t> next_id_{1};
  int fps_;
  std::vector<Pkt> script_;
  int lfd_ = -1;
  int port_ = 0;
  std::jthread server_;
};

const std::vector<std::uint8_t> kSPSPPS = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xce};
const std::vector<std::uint8_t> kIDR = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const std::vector<std::uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9a};
const std::vector<std::uint8_t> kVPSSPSPPS = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                                              0, 0, 0, 1, 0x44, 0x01, 0xc1};
const std::vector<std::uint8_t> kIDRH265 = {0, 0, 0, 1, 0x26, 0x01, 0xaf};

std::vector<AccessUnit> RunScript(int fps, std::vector<ScriptedCapture::Pkt> script, std::size_t expect,
                                  std::shared_ptr<Stream>* keep = nullptr) {
  auto cap = std::make_shared<ScriptedCapture>(fps, std::move(script));
  auto s = Stream::NewStream(cap, "", 0, false, nullptr, Quick());
  auto sink = std::make_shared<CollectingSink>();
  s->Subscribe("v", sink);
  EXPECT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  EXPECT_TRUE(sink->WaitCount(expect));
  if (keep) {
    *keep = s;
  } else {
    s->Stop();
  }
  return sink->Units();
}

TEST(StreamScripted, DurationsComeFromPTSDifferencesUpToOneSecond) {
  using P = ScriptedCapture::Pkt;
  auto units = RunScript(60, {P{true, false, 0, kSPSPPS},
                              P{false, true, 1'000'000, kIDR},   // first: nominal
                              P{false, false, 1'033'333, kSlice},  // 33.333 ms
                              P{false, false, 2'033'333, kSlice},  // exactly 1 s
                              P{false, false, 3'033'334, kSlice},  // 1 s + 1 µs: nominal
                              P{false, false, 3'033'334, kSlice},  // equal: nominal
                              P{false, false, 3'000'000, kSlice},  // smaller: nominal
                              P{false, false, 3'010'000, kSlice}},  // 10 ms again
                         7);
  ASSERT_EQ(units.size(), 7u);
  std::vector<std::int64_t> got;
  for (const auto& u : units) got.push_back(u.Duration.count());
  EXPECT_THAT(got, ::testing::ElementsAre(16'666'666, 33'333'000, 1'000'000'000, 16'666'666, 16'666'666, 16'666'666,
                                          10'000'000));
  // The key frame got the configuration in front of it.
  std::vector<std::uint8_t> want = kSPSPPS;
  want.insert(want.end(), kIDR.begin(), kIDR.end());
  EXPECT_EQ(std::vector<std::uint8_t>(units[0].Data.begin(), units[0].Data.end()), want);
  EXPECT_TRUE(units[0].IsKeyFrame);
}

TEST(StreamScripted, ASessionWithoutFrameRateGivesThirtyFramesNominal) {
  using P = ScriptedCapture::Pkt;
  auto units = RunScript(0, {P{false, false, 5, kSlice}}, 1);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Duration.count(), 33'333'333);
}

TEST(StreamScripted, AKeyFrameWithoutSPSBeforeAnyConfigurationPassesUncached) {
  using P = ScriptedCapture::Pkt;
  std::shared_ptr<Stream> s;
  auto units = RunScript(30, {P{false, true, 100, kIDR}}, 1, &s);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(units[0].Data.begin(), units[0].Data.end()), kIDR);
  EXPECT_FALSE(s->cachedIDR());
  s->Stop();
}

// A codec requested while only the session exists (its port did not answer) restarts nothing then, but the next
// start replaces that session instead of dialling it. Units are labelled with the codec the session that made them
// reports, which a back end may choose other than asked.
TEST(StreamScripted, AStartReplacesAKeptSessionOfAnotherCodec) {
  using P = ScriptedCapture::Pkt;
  struct Case {
    std::string reports;  // what the back end's sessions report; empty: the codec asked
    std::vector<P> script;
    nolvo::scrcpy::Codec want;
  } cases[] = {{"", {P{true, false, 0, kVPSSPSPPS}, P{false, true, 100, kIDRH265}}, CodecH265},
               {"h264", {P{true, false, 0, kSPSPPS}, P{false, true, 100, kIDR}}, CodecH264}};
  for (const auto& c : cases) {
    SCOPED_TRACE("back end reports '" + c.reports + "'");
    LogCapture logs;
    auto script = std::make_shared<ScriptedCapture>(30, c.script, /*listen_now=*/false);
    script->report_codec = c.reports;
    auto cap = std::make_shared<RecordingController>(script);
    auto s = Stream::NewStream(cap, "", 0, false, nullptr, Quick());
    auto sink = std::make_shared<CollectingSink>();
    s->Subscribe("v", sink);
    ASSERT_FALSE(s->EnsureStarted(Context::Background(), 360, 780, 30));
    ASSERT_EQ(s->session()->Codec, "h264");
    s->RequestCodec(CodecH265);
    EXPECT_EQ(s->codec(), CodecH265);
    EXPECT_EQ(s->session()->ID, 1);  // nothing runs, so nothing restarts yet
    script->Listen();
    ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));

    auto starts = cap->Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], (nolvo::wda::CaptureConfig{360, 780, 30, 0, "h265"}));
    EXPECT_EQ(s->session()->ID, 2);
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lk(cap->mu);
      return cap->stops == std::vector<std::int64_t>{1};
    }));
    ASSERT_TRUE(sink->WaitCount(1));
    EXPECT_EQ(sink->Units()[0].Codec, c.want);
    EXPECT_TRUE(sink->Units()[0].IsKeyFrame);
    ASSERT_TRUE(s->cachedIDR());
    EXPECT_EQ(s->cachedIDR()->Codec, c.want);
    EXPECT_TRUE(logs.WaitFor("[stream] switching capture codec to h265 (restart)"));
    EXPECT_TRUE(logs.WaitFor("[stream] capture session 1 stopped"));
    EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (codec_switch)"));
    s->Stop();
  }
}

// A packet that the reading thread of a replaced connection still held is dropped: after a codec switch only the
// new connection feeds the viewers.
TEST(StreamScripted, APacketOfAReplacedConnectionIsDropped) {
  using P = ScriptedCapture::Pkt;
  const std::vector<std::uint8_t> stale = {0, 0, 0, 1, 0x41, 0x5a, 0x5a};
  auto cap = std::make_shared<ScriptedCapture>(
      30, std::vector<P>{P{true, false, 0, kSPSPPS}, P{false, true, 100, kIDR}, P{false, false, 200, stale}});
  // Holds the reading thread inside the first unit until released.
  struct Gate : nolvo::bridge::Sink {
    void WriteAU(const AccessUnit& au) override {
      std::unique_lock lk(mu);
      units.push_back(au);
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    std::mutex mu;  // guards units, released
    std::condition_variable cv;
    std::vector<AccessUnit> units;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  LogCapture logs;
  auto s = Stream::NewStream(cap, "", 0, false, nullptr, Quick());
  s->Subscribe("v", gate);
  ASSERT_TRUE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return !gate->units.empty(); }));
  }
  // The stale packet waits in the first connection while its reader is held; then the switch replaces it.
  ASSERT_TRUE(WaitFor([&] { return cap->written.load(); }));
  s->RequestCodec(CodecH265);
  ASSERT_TRUE(logs.WaitFor("(gen=2)"));
  {
    std::lock_guard lk(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
  s->Stop();  // joins the first reader, which has read the stale packet and met the socket's end by now
  std::lock_guard lk(gate->mu);
  ASSERT_EQ(gate->units.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(gate->units[0].Data.begin(), gate->units[0].Data.end()),
            [] {
              auto v = kSPSPPS;
              v.insert(v.end(), kIDR.begin(), kIDR.end());
              return v;
            }());
  EXPECT_EQ(logs.Count("capture socket error"), 0);
}

TEST(StreamScripted, ClampsTheRequestedSizeAndRate) {
  struct Case {
    int w, h, fps;
    nolvo::wda::CaptureConfig want;
  } cases[] = {{100, 5000, 0, {144, 3840, 1, 0, "h264"}},
               {1081, 2001, 75, {1080, 2000, 60, 0, "h264"}},
               {1170, 2532, -3, {1170, 2532, 1, 0, "h264"}}};
  for (const auto& c : cases) {
    auto cap = std::make_shared<RecordingController>(std::make_shared<ScriptedCapture>(30, std::vector<ScriptedCapture::Pkt>{}));
    auto s = Stream::NewStream(cap, "", 0, false, nullptr, Quick());
    ASSERT_TRUE(s->EnsureStarted(Context::Background(), c.w, c.h, c.fps));
    ASSERT_EQ(cap->Starts().size(), 1u);
    EXPECT_EQ(cap->Starts()[0], c.want) << c.w << "x" << c.h << "@" << c.fps;
    s->Stop();
  }
}

TEST(StreamScripted, StartAndDialFailuresAreReturned) {
  LogCapture logs;
  // Nothing listens on port 9 of the loopback: the start fails.
  auto s = Stream::NewStream(*nolvo::wda::Client::New("http://127.0.0.1:9"), "", 0, false, nullptr, Quick());
  auto st = s->EnsureStarted(Context::Background(), 360, 780, 30);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("start screencapture: "));
  s->Stop();

  // The encoder starts but its port does not answer: the session stays, the next start only dials again.
  class DeadPort : public ScriptedCapture {
   public:
    DeadPort() : ScriptedCapture(30, {}) {}
    nolvo::base::Result<nolvo::wda::CaptureSession> StartCapture(const nolvo::base::ContextPtr& ctx,
                                                                 const nolvo::wda::CaptureConfig& cfg) override {
      auto r = ScriptedCapture::StartCapture(ctx, cfg);
      r->Port = 9;
      return r;
    }
  };
  auto cap = std::make_shared<RecordingController>(std::make_shared<DeadPort>());
  s = Stream::NewStream(cap, "", 0, false, nullptr, Quick());
  st = s->EnsureStarted(Context::Background(), 360, 780, 30);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("connect capture socket 127.0.0.1:9: dial tcp 127.0.0.1:9: "));
  EXPECT_FALSE(s->EnsureStarted(Context::Background(), 360, 780, 30));
  EXPECT_EQ(cap->Starts().size(), 1u);
  EXPECT_TRUE(s->session().has_value());
  s->Stop();
}

}  // namespace
