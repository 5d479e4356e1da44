// Viewer admission and the session registry: the real bridge, test gateway, capture stream and WDA runner
// emulator, with stand-in viewers in place of WebRTC sessions (so ThreadSanitizer sees only our own locking).
#include <atomic>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/viewer.h"
#include "emulated_device.h"
#include "emulator/state/store.h"
#include "harness.h"

using namespace std::chrono_literals;
using nolvo::base::Json;
using nolvo::bridge::Bridge;
using nolvo::bridge::Config;
using nolvo::bridge::livenessClass;
using nolvo::bridge::SessionHost;
using nolvo::bridge::Viewer;
using nolvo::testing::LogCapture;
using nolvo::testing::QuickTiming;
using nolvo::testing::BootedPhone;
using nolvo::testing::EmulatedDevice;
using nolvo::testing::RunningBridge;
using nolvo::testing::TestGateway;
using ::testing::HasSubstr;

namespace {

// Drives a bridge through its gateway and checks which viewers it admits, evicts, replaces or
// refuses, and what it reports about them. A test calls Start first, since the connection, B() and
// the capture all depend on it, then sends JSON commands and judges the outcome by the frames, log
// lines and counters that come back. The factory installed in Start keeps each viewer it makes in
// a map by session id, through which a test sets a viewer's liveness or reads what reached it.
// Reading a frame consumes it, so the order of the waits is part of what is tested.
constexpr const char* kUDID = "4E610000-0000-4000-8000-00000000AD31";

// Behaves like a session toward the registry: stops once, unsubscribes, reports "stream/stopped" (not for
// "replaced") and removes itself; its liveness class is set by the test.
class StandInViewer : public Viewer {
 public:
  StandInViewer(SessionHost& host, std::string id) : host_(host), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  const void* identity() const override { return this; }
  void HandleOffer(const std::string& sdp) override {
    std::lock_guard lk(mu);
    offers.push_back(sdp);
  }
  void HandleRemoteICE(const nolvo::proto::ICEParams& c) override {
    std::lock_guard lk(mu);
    candidates.push_back(c.candidate);
  }
  void KeepAlive() override { ++keepalives; }
  void RequestFrame() override { ++frame_requests; }
  // Ignores the time it is given: the class changes only when a test stores another one, so no
  // test has to wait for a viewer to age.
  livenessClass classify(SessionHost::Clock::time_point) override { return static_cast<livenessClass>(cls.load()); }
  bool Stop(std::string_view reason) override {
    // The atomic exchange lets one caller through. Later or concurrent calls return false and send
    // no second notification.
    if (stopped.exchange(true)) return false;
    {
      std::lock_guard lk(mu);
      stop_reason = std::string(reason);
    }
    host_.stream().Unsubscribe(id_);
    // A replaced session shares its id with its successor, so a "stream/stopped" here would read
    // as the end of the new session.
    if (reason != "replaced") {
      host_.sendNotification("stream/stopped", nolvo::base::OrderedJson{{"reason", reason}, {"sessionId", id_}});
    }
    // The pointer is not a Session. The cast only carries this object's address, the same one
    // identity() returns, so that a removal can be matched to this viewer and not to another under
    // the same id.
    host_.removeSession(id_, reinterpret_cast<const nolvo::bridge::Session*>(static_cast<const void*>(this)));
    return true;
  }
  void WriteAU(const nolvo::bridge::AccessUnit&) override { ++units; }

  // Atomic because a test changes it while the bridge may be calling classify().
  std::atomic<int> cls{nolvo::bridge::LivenessActive};
  std::atomic<bool> stopped{false};
  std::atomic<int> keepalives{0}, frame_requests{0}, units{0};
  std::mutex mu;  // guards the records below
  std::vector<std::string> offers, candidates;
  std::string stop_reason;

 private:
  SessionHost& host_;
  std::string id_;
};

// Holds the gateway, the emulated phone and the bridge under test. The viewer factory captures
// this fixture, so the bridge must be gone before the members below are destroyed; TearDown sees
// to that.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.Start(BootedPhone(kUDID, "Registry Phone")));
    client = dev.client;
  }
  void TearDown() override {
    // Resetting first cancels and joins Run while the emulated device is still up, so its
    // disappearance cannot show up as a lost capture.
    bridge.reset();
    dev.Stop();
  }
  void Start(int max_viewers, std::shared_ptr<nolvo::wda::CaptureController> capture = nullptr,
             std::string wda_url = "") {
    Config cfg;
    cfg.GatewayURL = gw.URL();
    cfg.DeviceID = kUDID;
    cfg.MaxViewers = max_viewers;
    cfg.Capture = std::move(capture);
    auto t = QuickTiming();
    // The janitor test counts on this interval: its 400 ms sleep spans about four sweeps.
    t.janitor_interval = 100ms;
    t.stream.backoff_unit = 20ms;
    // An empty URL means the emulated phone's own client; a test passes another address to make
    // the capture fail.
    auto wda = wda_url.empty() ? client : *nolvo::wda::Client::New(wda_url);
    auto b = *Bridge::New(wda, "", 0, cfg, t);
    b->SetViewerFactory([this](SessionHost& host, const std::string& id,
                               const std::vector<nolvo::proto::ICEServer>&) -> nolvo::base::Result<std::shared_ptr<Viewer>> {
      // Fails before anything is recorded, so Made() finds no viewer for this id.
      if (fail_create) return nolvo::base::Fail(nolvo::base::Error("no peer for you"));
      auto v = std::make_shared<StandInViewer>(host, id);
      std::lock_guard lk(mu);
      made[id].push_back(v);
      return std::shared_ptr<Viewer>(v);
    });
    bridge = std::make_unique<RunningBridge>(b);
    // The gateway's side of the upgrade completes after the bridge's: wait for both.
    ASSERT_TRUE(gw.WaitAccepted(1, 20s));
    // Polls for up to 2000 times 10 ms, 20 seconds in all.
    for (int i = 0; i < 2000 && !b->Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(b->Connected());
  }
  Bridge& B() { return *bridge->bridge; }
  // The log so far, for a failure's message.
  std::string Log() {
    std::string out;
    for (const auto& l : logs.Lines()) out += l + "\n";
    return out;
  }
  // Sends the command without waiting for its outcome. The id is pasted into the JSON unescaped,
  // so it must not contain quotes or backslashes.
  void Connect(const std::string& id, int fps = 30) {
    ASSERT_TRUE(gw.Send(R"({"method":"webrtc/connect","params":{"sessionId":")" + id +
                        R"(","width":360,"height":780,"fps":)" + std::to_string(fps) + R"(,"iceServers":[]}})"));
  }
  // The next frame the bridge sends, parsed.
  Json Next(std::chrono::milliseconds limit = 10s) {
    auto f = gw.NextFrame(limit);
    // Running out of time yields a null Json, which callers tell from a frame with is_object().
    if (!f) return Json();
    return *nolvo::base::ParseJson(*f);
  }
  // Waits for the next frame with this method, skipping others.
  Json NextOf(const std::string& method, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Passes on only the time that is left, so skipped frames do not extend the limit. Skipped
      // frames are gone: a later call cannot find a frame that arrived before the one returned
      // here.
      Json j = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (j.is_object() && j.value("method", "") == method) return j;
    }
    return Json();
  }
  std::shared_ptr<StandInViewer> Made(const std::string& id, std::size_t i = 0) {
    std::lock_guard lk(mu);
    auto it = made.find(id);
    // The index counts viewers made under the same id, oldest first: after one replacement, 0 is
    // the old viewer and 1 the new. An unknown id or an index past the end gives null.
    return it == made.end() || it->second.size() <= i ? nullptr : it->second[i];
  }
  // Connects and waits until the viewer is registered ("stream/ready").
  void Admit(const std::string& id) {
    Connect(id);
    Json ready = NextOf("stream/ready");
    ASSERT_TRUE(ready.is_object()) << id;
    EXPECT_EQ(ready["params"]["sessionId"], id);
  }

  LogCapture logs;
  TestGateway gw;
  EmulatedDevice dev;
  std::shared_ptr<nolvo::wda::Client> client;
  std::unique_ptr<RunningBridge> bridge;
  std::atomic<bool> fail_create{false};
  std::mutex mu;  // guards made
  std::map<std::string, std::vector<std::shared_ptr<StandInViewer>>> made;
};

TEST_F(Registry, RejectsAtTheLimitWhenEveryViewerIsActive) {
  Start(2);
  // Both viewers keep the default active class, which leaves nobody to evict when the third one
  // connects.
  Admit("a");
  Admit("b");
  EXPECT_TRUE(logs.WaitFor("[bridge] session b armed (viewers=2); waiting for the browser offer"));
  Connect("c");
  Json err = NextOf("stream/error");
  ASSERT_TRUE(err.is_object());
  EXPECT_EQ(err["params"]["error"], "too_many_sessions");
  EXPECT_EQ(err["params"]["message"], "concurrent viewer limit reached");
  EXPECT_EQ(err["params"]["sessionId"], "c");
  EXPECT_EQ(err["params"]["viewers"], 2);
  EXPECT_EQ(err["params"]["max"], 2);
  EXPECT_TRUE(logs.WaitFor("[bridge] at capacity (2/2), every viewer active; rejecting c"));
  EXPECT_EQ(B().counters().rejected, 1);
  EXPECT_EQ(B().counters().armed, 2);
  EXPECT_EQ(B().sessionCount(), 2u);
  // No viewer was made for c, so the refusal comes before the factory is called.
  EXPECT_EQ(Made("c"), nullptr);
  // Admitted viewers are subscribed: they receive the capture.
  EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (new_session)"));
  // Units arrive asynchronously after admission, so this waits up to 5 seconds for the first.
  for (int i = 0; i < 500 && Made("a")->units == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(Made("a")->units, 0);
}

TEST_F(Registry, EvictsTheLeastLiveViewerToAdmitANewOne) {
  Start(2);
  Admit("a");
  Admit("b");
  Made("b")->cls = nolvo::bridge::LivenessPassive;
  Connect("c");
  // Waiting for "stream/stopped" before "stream/ready" also checks the order: had c been announced
  // first, this wait would have discarded that frame and the next one would fail.
  Json stopped = NextOf("stream/stopped");
  ASSERT_TRUE(stopped.is_object());
  EXPECT_EQ(stopped["params"]["reason"], "evicted_for_capacity");
  EXPECT_EQ(stopped["params"]["sessionId"], "b");
  ASSERT_TRUE(NextOf("stream/ready").is_object()) << Log();
  EXPECT_TRUE(logs.WaitFor("[bridge] at capacity (2); evicting passive viewer b to admit c"));
  EXPECT_FALSE(Made("a")->stopped);

  // Among a stale and a dead viewer, the dead one goes.
  Made("a")->cls = nolvo::bridge::LivenessStale;
  // After the first eviction the registry holds a and c. With a stale and c dead, d must take the
  // place of c, which brings evictedCapacity to 2.
  Made("c")->cls = nolvo::bridge::LivenessDead;
  Connect("d");
  stopped = NextOf("stream/stopped");
  EXPECT_EQ(stopped["params"]["sessionId"], "c");
  ASSERT_TRUE(NextOf("stream/ready").is_object()) << Log();
  EXPECT_EQ(B().counters().evictedCapacity, 2);
  EXPECT_EQ(B().sessionCount(), 2u);
  EXPECT_NE(B().session("d"), nullptr);
  EXPECT_NE(B().session("a"), nullptr);
}

TEST_F(Registry, AConnectWithARegisteredIdReplacesItSilently) {
  Start(1);
  Admit("a");
  Connect("a");  // at the limit only because of the old session
  // Every frame up to the reply to a command sent after the new session's "stream/ready".
  std::vector<Json> frames;
  // Keeps every frame instead of using NextOf, which would silently drop the "stream/stopped" this
  // test looks for. A timeout gives a null Json and ends the loop.
  for (Json f = Next(); f.is_object(); f = Next()) {
    frames.push_back(f);
    if (f.value("method", "") == "stream/ready") break;
  }
  ASSERT_TRUE(!frames.empty() && frames.back().value("method", "") == "stream/ready") << Json(frames).dump();
  // Serves as a marker: its reply, recognised by the id "after", bounds the stretch of frames
  // searched for a late "stream/stopped".
  ASSERT_TRUE(gw.Send(R"({"id":"after","method":"nope"})"));
  for (Json f = Next(); f.is_object(); f = Next()) {
    frames.push_back(f);
    if (f.value("id", Json()) == "after") break;
  }
  ASSERT_EQ(frames.back().value("id", Json()), "after") << Json(frames).dump();
  // No "stream/stopped" went out for the replaced session.
  for (const auto& f : frames) EXPECT_NE(f.value("method", ""), "stream/stopped") << f.dump();
  EXPECT_TRUE(Made("a", 0)->stopped);
  EXPECT_EQ(Made("a", 0)->stop_reason, "replaced");
  ASSERT_NE(Made("a", 1), nullptr);
  EXPECT_FALSE(Made("a", 1)->stopped);
  EXPECT_EQ(B().session("a").get(), Made("a", 1).get());
  EXPECT_EQ(B().counters().replaced, 1);
  EXPECT_EQ(B().counters().rejected, 0);
  EXPECT_TRUE(logs.WaitFor("[bridge] replacing existing session a"));
  EXPECT_FALSE(Made("a", 0)->Stop("stopped"));  // stopped once only
  // The old session removing itself later does not remove the new one under the same id.
  auto old_identity = reinterpret_cast<const nolvo::bridge::Session*>(static_cast<const void*>(Made("a", 0).get()));
  B().removeSession("a", old_identity);
  EXPECT_EQ(B().sessionCount(), 1u);
  EXPECT_EQ(B().session("a").get(), Made("a", 1).get());
  EXPECT_FALSE(Made("a", 1)->stopped);
}

TEST_F(Registry, RoutesSignalsToTheirViewerAndDropsUnknownOnes) {
  Start(4);
  // Sent before any connect, so it must be dropped and not held for later: the viewer's offers
  // contain only "v=0 real" below.
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/offer","params":{"sessionId":"a","sdp":"v=0 early"}})"));
  EXPECT_TRUE(logs.WaitFor("[gateway] offer for unknown session a dropped (no webrtc/connect seen)"));
  Admit("a");
  auto a = Made("a");
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/offer","params":{"sessionId":"a","sdp":"v=0 real"}})"));
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/ice","params":{"sessionId":"a","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}})"));
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/ice","params":{"sessionId":"zz","candidate":"candidate:2"}})"));
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/keepAlive","params":{"sessionId":"a"}})"));
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/requestFrame","params":{"sessionId":"a"}})"));
  ASSERT_TRUE(gw.Send(R"({"method":"webrtc/keepAlive","params":{"sessionId":"zz"}})"));
  ASSERT_TRUE(logs.WaitFor("[gateway] ICE for unknown session zz dropped"));
  // This is the last signal sent to a, so once it is counted the earlier ones should have arrived
  // too; the test relies on signals being handled in the order sent.
  for (int i = 0; i < 200 && a->frame_requests == 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(a->mu);
    EXPECT_THAT(a->offers, ::testing::ElementsAre("v=0 real"));
    EXPECT_THAT(a->candidates, ::testing::ElementsAre("candidate:1 1 udp 1 127.0.0.1 9 typ host"));
  }
  // Stays at 1 because the keepAlive for zz must not reach a.
  EXPECT_EQ(a->keepalives, 1);
  EXPECT_EQ(a->frame_requests, 1);

  // The reason "stopped" is handed to the viewer's Stop, which copies it into the notification
  // read next.
  ASSERT_TRUE(gw.Send(R"({"method":"stream/stop","params":{"sessionId":"a"}})"));
  Json stopped = NextOf("stream/stopped");
  EXPECT_EQ(stopped["params"]["reason"], "stopped");
  EXPECT_TRUE(logs.WaitFor("[bridge] session a removed (viewers=0)"));
}

TEST_F(Registry, ConfiguredCaptureControllersRunAtSixtyFramesPerSecond) {
  Start(4, client);  // a configured controller (the same runner, reached through the Capture setting)
  Admit("a");
  auto s = B().stream().session();
  ASSERT_TRUE(s);
  // The viewer asked for 30, Connect's default, so 60 shows that the configured controller
  // overrides the viewer's rate.
  EXPECT_EQ(s->FPS, 60);
}

TEST_F(Registry, WithoutAConfiguredControllerTheViewersRateIsUsed) {
  Start(4);
  Admit("a");
  auto s = B().stream().session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FPS, 30);
}

TEST_F(Registry, RefusalsLeaveTheRegistryUnchanged) {
  // Capture start failure.
  Start(4, nullptr, "http://127.0.0.1:9");
  Connect("a");
  Json err = NextOf("stream/error");
  EXPECT_EQ(err["params"]["error"], "capture_start_failed");
  EXPECT_THAT(err["params"]["message"].get<std::string>(), HasSubstr("start screencapture: "));
  EXPECT_TRUE(logs.WaitFor("[bridge] capture start failed: start screencapture: "));
  EXPECT_EQ(B().sessionCount(), 0u);
  // The factory was never called, so the capture has to start before a viewer is made.
  EXPECT_EQ(Made("a"), nullptr);
}

TEST_F(Registry, APeerThatCannotBeCreatedIsReported) {
  Start(4);
  // Set after Start and before Connect, so the bridge is up and the capture can start; creating
  // the viewer is the step that fails.
  fail_create = true;
  Connect("a");
  Json err = NextOf("stream/error");
  EXPECT_EQ(err["params"]["error"], "peer_create_failed");
  EXPECT_EQ(err["params"]["message"], "no peer for you");
  EXPECT_TRUE(logs.WaitFor("[bridge] peer create failed for a: no peer for you"));
  EXPECT_EQ(B().sessionCount(), 0u);
}

TEST_F(Registry, TheJanitorReclaimsDeadViewersAndLogsOnlyChanges) {
  Start(4);
  ASSERT_TRUE(logs.WaitFor(
      "[bridge] sessions: total=0 active=0 passive=0 stale=0 dead=0 armed=0 rejected=0 replaced=0 evicted_capacity=0 "
      "evicted_dead=0"));
  std::this_thread::sleep_for(400ms);  // several sweeps, nothing changed
  // Sweeps went on during the sleep, yet the count stays at 1, as a summary equal to the last one
  // is not logged again.
  EXPECT_EQ(logs.Count("[bridge] sessions: "), 1);

  Admit("a");
  Admit("b");
  Made("b")->cls = nolvo::bridge::LivenessDead;
  Json stopped = NextOf("stream/stopped");
  EXPECT_EQ(stopped["params"]["reason"], "janitor_dead");
  EXPECT_EQ(stopped["params"]["sessionId"], "b");
  // Total is still 2 while evicted_dead is already 1: the summary counts the classes as the sweep
  // found them, with b included, but shows the eviction counter after b was reclaimed.
  EXPECT_TRUE(logs.WaitFor(
      "[bridge] sessions: total=2 active=1 passive=0 stale=0 dead=1 armed=2 rejected=0 replaced=0 evicted_capacity=0 "
      "evicted_dead=1"));
  EXPECT_EQ(B().counters().evictedDead, 1);
  EXPECT_EQ(B().sessionCount(), 1u);
}

TEST_F(Registry, ALostCaptureEndsEveryViewer) {
  Start(4);
  Admit("a");
  Admit("b");
  Admit("c");
  // Makes the emulated runner exit, which ends the capture shared by the three viewers.
  ASSERT_TRUE(client->Roundtrip(nolvo::base::Context::Background(), "POST", "/emulator/fault",
                                nolvo::base::OrderedJson{{"kind", "exit"}}));
  std::map<std::string, std::vector<std::string>> seen;  // session -> what it got, in order
  auto complete = [&] {
    for (const char* id : {"a", "b", "c"}) {
      if (seen[id].size() < 2) return false;
    }
    return true;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !complete()) {
    // The short wait lets the loop look at its 20 second deadline again even when no frame comes.
    Json j = Next(1s);
    if (!j.is_object()) continue;
    std::string m = j.value("method", "");
    if (m == "stream/error" || m == "stream/stopped") {
      auto& p = j["params"];
      // Takes the "error" field if there is one and "reason" otherwise, so a stopped frame becomes
      // "stream/stopped capture_lost".
      seen[p["sessionId"]].push_back(m + " " + p.value("error", p.value("reason", "")));
    }
  }
  for (const char* id : {"a", "b", "c"}) {
    // Frames of different viewers may interleave, but each viewer must get its error before its
    // stop.
    EXPECT_THAT(seen[id], ::testing::ElementsAre("stream/error capture_lost", "stream/stopped capture_lost")) << id;
  }
  EXPECT_TRUE(logs.WaitFor("[bridge] stream fatal: capture stream lost and could not be restarted: "));
  // Each viewer leaves the registry right after its "stream/stopped".
  for (int i = 0; i < 500 && B().sessionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(B().sessionCount(), 0u);
}

TEST_F(Registry, ShutdownStopsEveryViewerAndTheCapture) {
  Start(4);
  Admit("a");
  Admit("b");
  // Called directly while Run is still going. TearDown then stops the bridge as usual, so Shutdown
  // runs a second time and has to tolerate that.
  B().Shutdown();
  EXPECT_EQ(Made("a")->stop_reason, "bridge_shutdown");
  EXPECT_EQ(Made("b")->stop_reason, "bridge_shutdown");
  EXPECT_EQ(B().sessionCount(), 0u);
  EXPECT_FALSE(B().stream().running());
}

}  // namespace
