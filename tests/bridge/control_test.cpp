// The control channel: wire parsing and the pure gesture builders as tables, then the handler driving the WDA
// runner emulator process.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/control.h"
#include "control_messages.h"

#if NOLVO_CONTROL_WITH_EMULATOR
#include "base/json.h"
#include "bridge/bridge.h"
#include "emulated_device.h"
#include "emulator/state/store.h"
#include "harness.h"
#endif

using namespace std::chrono_literals;
using nolvo::bridge::BackOrScreenOnMessage;
using nolvo::bridge::ControlMessage;
using nolvo::bridge::KeyMessage;
using nolvo::bridge::point;
using nolvo::bridge::ScrollEvent;
using nolvo::bridge::TextMessage;
using nolvo::bridge::TouchMessage;
using nolvo::bridge::UnknownMessage;
using nolvo::testing::Key;
using nolvo::testing::Scroll;
using nolvo::testing::Text;
using nolvo::testing::Touch;
using nolvo::wda::ActionItem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
Bytes Extend(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0x55);
  return b;
}

TEST(ParseControlMessage, Table) {
  struct Case {
    const char* name;
    Bytes msg;
    ControlMessage want;
  } cases[] = {
      {"empty", {}, std::monostate{}},
      {"key", Key(0, 4), KeyMessage{0, 4}},
      {"key release and a negative code", Key(1, -7), KeyMessage{1, -7}},
      {"key one byte short", Cut(Key(0, 4), 13), std::monostate{}},
      {"key with trailing bytes", Extend(Key(0, 66), 9), KeyMessage{0, 66}},
      {"key written by hand", {0, 0, 0xBB, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, KeyMessage{0, 187}},
      {"text", Text("hé"), TextMessage{"hé"}},
      {"text bytes beyond its length", Text("abcdef", 3), TextMessage{"abc"}},
      {"text length past the end", Text("12345678", 10), std::monostate{}},
      {"text negative length", Text("abc", -1), std::monostate{}},
      {"text empty", Text(""), TextMessage{""}},
      {"text header short", Cut(Text(""), 4), std::monostate{}},
      {"text huge length", Text("x", 0x7fffffff), std::monostate{}},
      {"touch", Touch(0, 100, -2, 390, 844), TouchMessage{0, 0x0102030405060708ull, 100, -2, 390, 844}},
      {"touch written by hand",
       {2, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x2c, 0x01, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x86, 0x01, 0x4c, 0x03,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       TouchMessage{1, 9, 300, -2, 390, 844}},
      {"touch unknown action still parses", Touch(7, 1, 1, 1, 1), TouchMessage{7, 0x0102030405060708ull, 1, 1, 1, 1}},
      {"touch one byte short", Cut(Touch(0, 1, 1, 1, 1), 31), std::monostate{}},
      {"scroll", Scroll(195, 422, 390, 844, 0, -2048), ScrollEvent{195, 422, 390, 844, 0, -2048}},
      {"scroll written by hand",
       {3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 4, 0, 0x00, 0x08, 0x00, 0xf8, 0, 0, 0, 0},
       ScrollEvent{1, 2, 3, 4, 2048, -2048}},
      {"scroll one byte short", Cut(Scroll(1, 1, 1, 1, 1, 1), 20), std::monostate{}},
      {"back or screen on, any length", {4}, BackOrScreenOnMessage{}},
      {"unknown type", {9, 1, 2}, UnknownMessage{9, 3}},
      {"unknown type alone", {255}, UnknownMessage{255, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolvo::bridge::parseControlMessage(c.msg), c.want) << c.name;
  }
}

TEST(ScalePoint, Table) {
  struct Case {
    point in;
    std::uint16_t vw, vh;
    int dw, dh;
    point want;
  } cases[] = {
      {{195, 422}, 390, 844, 1170, 2532, {585, 1266}},
      {{195, 422}, 0, 844, 1170, 2532, {195, 422}},   // no video size: unscaled
      {{195, 422}, 390, 0, 1170, 2532, {195, 422}},
      {{195, 422}, 390, 844, 0, 2532, {195, 422}},    // no device size: unscaled
      {{1, 2}, 3, 3, 2, 2, {0, 1}},                   // truncated
      {{-1, -2}, 3, 3, 2, 2, {0, -1}},                // toward zero
      {{2147483647, 5}, 1, 1, 1000, 1000, {2147483647, 5000}},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolvo::bridge::scalePoint(c.in, c.vw, c.vh, c.dw, c.dh), c.want) << c.in.x << "," << c.in.y;
  }
}

TEST(IsTap, Table) {
  struct Case {
    const char* name;
    std::vector<point> path;
    bool want;
  } cases[] = {
      {"empty", {}, true},
      {"one point", {{5, 5}}, true},
      {"3 pixels", {{100, 200}, {103, 200}}, true},
      {"10 pixels on both axes", {{0, 0}, {10, -10}}, true},
      {"11 pixels in x", {{0, 0}, {11, 0}}, false},
      {"11 pixels in y", {{0, 0}, {0, -11}}, false},
      {"strayed 30 pixels and came back", {{0, 0}, {30, 0}, {2, 2}}, false},
      {"wobbles inside the slop", {{0, 0}, {5, 5}, {-10, 10}, {3, 3}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(nolvo::bridge::isTap(c.path), c.want) << c.name;
}

TEST(BuildTouchActions, TapsAndDrags) {
  using nolvo::bridge::buildTouchActions;
  EXPECT_TRUE(buildTouchActions({}, 100, 0, 0, 0, 0).empty());

  // A tap lands where the finger went down; its own duration plays no part.
  std::vector<ActionItem> tap{ActionItem::PointerDown(300, 600), ActionItem::Pause(60), ActionItem::PointerUp()};
  EXPECT_EQ(buildTouchActions({{100, 200}, {103, 201}}, 20, 390, 844, 1170, 2532), tap);
  EXPECT_EQ(buildTouchActions({{100, 200}}, 4000, 390, 844, 1170, 2532), tap);

  // A scaled drag: every point maps to device pixels.
  EXPECT_EQ(buildTouchActions({{195, 422}, {100, 200}, {0, 0}}, 200, 390, 844, 1170, 2532),
            (std::vector<ActionItem>{ActionItem::PointerDown(585, 1266), ActionItem::PointerMove(300, 600, 100),
                                     ActionItem::PointerMove(0, 0, 100), ActionItem::PointerUp()}));
  // The step is at least 1 ms.
  EXPECT_EQ(buildTouchActions({{0, 0}, {50, 0}, {100, 0}, {150, 0}}, 2, 0, 0, 1170, 2532)[1],
            ActionItem::PointerMove(50, 0, 1));

  // 100 points over a second: 24 moves of 1000 / 24 ms, sampled evenly, ending at the up point.
  std::vector<point> long_path;
  for (int i = 0; i < 100; ++i) long_path.push_back({i * 10, i});
  auto drag = buildTouchActions(long_path, 1000, 0, 0, 1170, 2532);
  ASSERT_EQ(drag.size(), 26u);
  EXPECT_EQ(drag.front(), ActionItem::PointerDown(0, 0));
  EXPECT_EQ(drag.back(), ActionItem::PointerUp());
  for (std::size_t i = 1; i + 1 < drag.size(); ++i) EXPECT_EQ(drag[i].Duration, 41) << i;
  EXPECT_EQ(drag[1], ActionItem::PointerMove(10, 1, 41));     // moves[0]
  EXPECT_EQ(drag[2], ActionItem::PointerMove(50, 5, 41));     // moves[trunc(1 * 99 / 24)] = moves[4]
  EXPECT_EQ(drag[23], ActionItem::PointerMove(910, 91, 41));  // moves[trunc(22 * 99 / 24)] = moves[90]
  EXPECT_EQ(drag[24], ActionItem::PointerMove(990, 99, 41));  // the up point

  // 10 points at the 5000 ms cap: 9 moves of 555 ms.
  long_path.resize(10);
  auto slow = buildTouchActions(long_path, 5000, 0, 0, 1170, 2532);
  ASSERT_EQ(slow.size(), 11u);
  for (std::size_t i = 1; i + 1 < slow.size(); ++i) EXPECT_EQ(slow[i], ActionItem::PointerMove(int(i) * 10, int(i), 555));
}

TEST(BuildScrollSwipe, Table) {
  auto swipe = [](int sx, int sy, int ex, int ey) {
    return std::vector<ActionItem>{ActionItem::PointerDown(sx, sy), ActionItem::PointerMove(ex, ey, 200),
                                   ActionItem::PointerUp()};
  };
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint16_t vw, vh;
    double ah, av;
    std::vector<ActionItem> want;
  } cases[] = {
      {"one step up from the centre", 195, 422, 390, 844, 0, -1, swipe(585, 1266, 585, 1166)},
      {"one step right", 195, 422, 390, 844, 1, 0, swipe(585, 1266, 685, 1266)},
      {"twenty steps up: 3/5 of the height, then the top edge", 195, 422, 390, 844, 0, -20, swipe(585, 1266, 585, 0)},
      {"limited to 1519 pixels", 195, 800, 390, 844, 0, -20, swipe(585, 2400, 585, 881)},
      {"twenty steps down stops at the last row", 195, 422, 390, 844, 0, 20, swipe(585, 1266, 585, 2531)},
      {"twenty steps left stops at 3/5 of the width", 390, 422, 390, 844, -20, 0, swipe(1170, 1266, 468, 1266)},
      {"unscaled without a video size", 100, 100, 0, 0, 0.5, 0, swipe(100, 100, 150, 100)},
      {"half a pixel rounds away from zero", 100, 100, 0, 0, 0.005, -0.005, swipe(100, 100, 101, 99)},
      {"less than half a pixel", 100, 100, 0, 0, 0.004, -0.004, {}},
      {"no amount", 195, 422, 390, 844, 0, 0, {}},
      {"already at the top", 100, 0, 0, 0, 0, -3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolvo::bridge::buildScrollSwipe(c.x, c.y, c.vw, c.vh, 1170, 2532, c.ah, c.av), c.want) << c.name;
  }
}

TEST(DebounceNavPress, Table) {
  using nolvo::bridge::ControlClock;
  struct Press {
    std::int32_t key;
    int at_ms;
    bool dropped;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
  } cases[] = {
      {"twice 100 ms apart", {{4, 0, false}, {4, 100, true}}},
      {"at exactly 300 ms", {{4, 0, false}, {4, 299, true}, {4, 300, false}}},
      {"keys apart", {{4, 0, false}, {187, 10, false}, {187, 100, true}, {4, 200, true}}},
      // Dropped presses do not move the stored time: a key repeating every 200 ms gets through every 400 ms.
      {"held down", {{187, 0, false}, {187, 200, true}, {187, 400, false}, {187, 600, true}, {187, 800, false}}},
  };
  const auto t0 = ControlClock::now();
  for (const auto& c : cases) {
    std::map<std::int32_t, ControlClock::time_point> last;
    for (const auto& p : c.presses) {
      EXPECT_EQ(nolvo::bridge::debounceNavPress(last, p.key, t0 + std::chrono::milliseconds(p.at_ms)), p.dropped)
          << c.name << " at " << p.at_ms;
    }
  }
}

#if NOLVO_CONTROL_WITH_EMULATOR

using nolvo::base::Json;
using nolvo::bridge::Bridge;
using nolvo::bridge::ControlHandler;
using nolvo::bridge::ControlTiming;
using nolvo::testing::LogCapture;
using nolvo::testing::BootedPhone;
using nolvo::testing::EmulatedDevice;

constexpr const char* kUDID = "0A1B2C3D-0000-4000-8000-00000C0A7A01";
constexpr const char* kSession = "viewer-1";

// The handler of one viewer against a real runner emulator of a 1170 x 2532 device; the viewer's video is
// 390 x 844, a third of it.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.Start(BootedPhone(kUDID, "Control Phone")));
    Connect(dev.runner->URL());
  }
  void TearDown() override {
    if (dev.Running()) (void)dev.Fault("release_actions");  // a test that failed while holding must not park the worker
    handler.reset();
  }

  void Connect(const std::string& url) {
    handler.reset();
    client = *nolvo::wda::Client::New(url);
    nolvo::bridge::Config cfg;
    cfg.DeviceID = kUDID;
    bridge = *Bridge::New(client, "", 0, cfg);
  }
  ControlHandler& Handler(ControlTiming t = {}) {
    handler = nolvo::bridge::newControlHandler(bridge, kSession, t);
    return *handler;
  }

  Json Records() {
    Json out = Json::array();
    for (const auto& r : dev.Actions()) {
      // Session set-up and state reads are the bridge's business; keep what the viewer caused.
      const std::string kind = r["kind"];
      if (kind == "actions" || kind == "home" || kind == "appswitcher" || kind == "keys") out.push_back(r);
    }
    return out;
  }
  Json OfKind(const std::string& kind) {
    Json out = Json::array();
    for (const auto& r : Records())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }
  // Waits until at least n records of the viewer's kinds exist and returns them.
  Json WaitRecords(std::size_t n, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    Json r = Records();
    while (r.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      r = Records();
    }
    return r;
  }
  static Json Events(const Json& record) {
    Json out = Json::array();
    for (const auto& e : record["events"])
      out.push_back({e["type"], e["x"], e["y"], e["at_ms"]});
    return out;
  }

  ::testing::AssertionResult Fault(const std::string& kind) { return dev.Fault(kind); }
  // A tap the runner records and then holds: the worker stays inside it until Release.
  void BusyWorker(ControlHandler& h) {
    std::size_t before = Records().size();
    ASSERT_TRUE(Fault("hold_actions"));
    h.Handle(Touch(0, 10, 10, 390, 844));
    h.Handle(Touch(1, 10, 10, 390, 844));
    ASSERT_EQ(WaitRecords(before + 1).size(), before + 1);  // the runner has it and holds it
  }
  void Release() { ASSERT_TRUE(Fault("release_actions")); }

  EmulatedDevice dev;
  std::shared_ptr<nolvo::wda::Client> client;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<ControlHandler> handler;
};

TEST_F(Control, TapAndDragArriveInDevicePixels) {
  auto& h = Handler();
  h.Handle(Touch(0, 100, 200, 390, 844));
  h.Handle(Touch(1, 102, 201, 390, 844));
  // A move or an up without a touch-down is ignored; so is an unknown action.
  h.Handle(Touch(2, 5, 5, 390, 844));
  h.Handle(Touch(1, 5, 5, 390, 844));
  h.Handle(Touch(9, 5, 5, 390, 844));
  // A gesture left open is replaced by the next touch-down.
  h.Handle(Touch(0, 380, 800, 390, 844));
  h.Handle(Touch(2, 10, 10, 390, 844));
  h.Handle(Touch(0, 100, 200, 390, 844));
  h.Handle(Touch(2, 150, 300, 390, 844));
  h.Handle(Touch(2, 200, 400, 390, 844));
  h.Handle(Touch(1, 250, 500, 390, 844));

  auto r = WaitRecords(2);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(Events(r[0]), Json::parse(R"([["down",300,600,0],["up",300,600,60]])"));
  auto drag = Events(r[1]);
  ASSERT_EQ(drag.size(), 5u) << drag.dump();
  const int step = drag[1][3];  // the gesture's duration (at least 50 ms) shared by its three moves
  EXPECT_GE(step, 16);
  EXPECT_EQ(drag, Json::array({{"down", 300, 600, 0},
                               {"move", 450, 900, step},
                               {"move", 600, 1200, 2 * step},
                               {"move", 750, 1500, 3 * step},
                               {"up", 750, 1500, 3 * step}}));
}

TEST_F(Control, WheelBurstsBecomeSwipes) {
  {
    // A burst window long enough that the three events surely fall into one burst.
    auto& h = Handler({.scroll_burst = 500ms});
    for (int i = 0; i < 3; ++i) h.Handle(Scroll(195, 422, 390, 844, 0, -2048));
    auto r = WaitRecords(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Events(r[0]), Json::parse(R"([["down",585,1266,0],["move",585,966,200],["up",585,966,200]])"));
    EXPECT_EQ(r[0]["duration_ms"], 200);
  }
  {
    // A window that never ends within the test: only the 50-pixel jump can flush the first burst, and the
    // second one is dropped with the handler.
    auto& h = Handler({.scroll_burst = 600s});
    h.Handle(Scroll(195, 422, 390, 844, 0, -2048));
    h.Handle(Scroll(195 + 40, 422 - 40, 390, 844, 2048, -2048));  // 40 pixels still belongs to the burst
    h.Handle(Scroll(195, 472, 390, 844, 0, 2048));
    auto r = WaitRecords(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(Events(r[1]), Json::parse(R"([["down",585,1266,0],["move",685,1066,200],["up",685,1066,200]])"));
    handler.reset();
    EXPECT_EQ(Records().size(), 2u);
  }
  {
    // The real window.
    auto& h = Handler();
    h.Handle(Scroll(195, 422, 390, 844, 0, 2048));
    auto r = WaitRecords(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(Events(r[2])[1], Json::parse(R"(["move",585,1366,200])"));
  }
}

TEST_F(Control, KeysAndNavigation) {
  LogCapture log;
  auto& h = Handler();
  h.Handle(Key(0, 4));
  h.Handle(Key(0, 4));    // within 300 ms: dropped
  h.Handle(Key(0, 3));
  h.Handle(Key(0, 3));    // home is never debounced
  h.Handle(Key(1, 3));    // not a press
  h.Handle(Key(0, 999));
  h.Handle(Bytes{4});
  h.Handle(Bytes{9, 1, 2});
  h.Handle(Cut(Key(0, 3), 13));  // short: silently dropped
  h.Handle(Key(0, 187));

  auto r = WaitRecords(4);
  ASSERT_EQ(r.size(), 4u) << r.dump();
  EXPECT_EQ(Events(r[0]), Json::parse(R"([["down",1,1266,0],["move",644,1266,250],["up",644,1266,250]])"));
  EXPECT_EQ(r[1]["kind"], "home");
  EXPECT_EQ(r[2]["kind"], "home");
  EXPECT_EQ(r[3]["kind"], "appswitcher");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Records().size(), 4u);

  const std::string tag = std::string("[session ") + kSession + "] ";
  EXPECT_EQ(log.Count(tag + "nav button keycode 4 debounced (<300ms)"), 1);
  EXPECT_EQ(log.Count(tag + "control keycode 999 — not mapped on iOS"), 1);
  EXPECT_EQ(log.Count(tag + "BACK_OR_SCREEN_ON message ignored (Back arrives as keycode 4)"), 1);
  EXPECT_EQ(log.Count(tag + "control message type=9 len=3 ignored"), 1);
  for (const auto& l : log.Lines()) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("failed"))) << l;
}

TEST_F(Control, TextTypedWhileASendIsQueuedRidesAlong) {
  auto& h = Handler();
  ASSERT_NO_FATAL_FAILURE(BusyWorker(h));
  h.Handle(Text("a"));
  h.Handle(Text("bé"));
  h.Handle(Text("12345678", 10));  // length past the end: ignored
  h.Handle(Text(""));
  h.Handle(Text("c"));
  h.Handle(Key(0, 61));
  h.Handle(Key(0, 66));
  h.Handle(Key(0, 160));
  h.Handle(Key(0, 67));
  ASSERT_NO_FATAL_FAILURE(Release());
  h.Handle(Key(0, 3));  // queued behind everything above: once it is done, the rest is too
  auto r = WaitRecords(3);
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r[1]["kind"], "keys");
  EXPECT_EQ(r[1]["text"], "abéc\t\n\n\b");
  EXPECT_EQ(r[2]["kind"], "home");
}

TEST_F(Control, FullQueueDropsAndLogs) {
  LogCapture log;
  auto& h = Handler();
  ASSERT_NO_FATAL_FAILURE(BusyWorker(h));
  for (int i = 0; i < 16; ++i) h.Handle(Key(0, 3));
  const std::string tag = std::string("[session ") + kSession + "] ";
  EXPECT_EQ(log.Count(tag + "control queue full;"), 0);
  h.Handle(Key(0, 3));
  EXPECT_EQ(log.Count(tag + "control queue full; home dropped"), 1);
  // Text that finds the queue full stays buffered and leaves with the next text typed.
  h.Handle(Text("x"));
  EXPECT_EQ(log.Count(tag + "control queue full; text dropped"), 1);

  ASSERT_NO_FATAL_FAILURE(Release());
  auto r = WaitRecords(17);
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(OfKind("home").size(), 16u);
  h.Handle(Text("y"));
  r = WaitRecords(18);
  ASSERT_EQ(r.size(), 18u);
  EXPECT_EQ(r[17]["kind"], "keys");
  EXPECT_EQ(r[17]["text"], "xy");
}

TEST_F(Control, QuitAbandonsQueuedWorkAndEndsTheTasks) {
  LogCapture log;
  auto& h = Handler({.scroll_burst = 600s});
  ASSERT_NO_FATAL_FAILURE(BusyWorker(h));
  for (int i = 0; i < 5; ++i) h.Handle(Key(0, 3));
  h.Handle(Scroll(195, 422, 390, 844, 0, -2048));  // a burst still open
  h.Quit();  // the tap under way finishes once released; the work behind it is abandoned
  h.Quit();
  for (int i = 0; i < 20; ++i) h.Handle(Key(0, 3));
  for (int i = 0; i < 70; ++i) h.Handle(Scroll(195, 422, 390, 844, 0, -2048));
  h.Handle(Text("late"));
  handler.reset();
  ASSERT_NO_FATAL_FAILURE(Release());
  bridge->Shutdown();  // waits for the handler's tasks to end
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(log.Count("queue full"), 0);
}

// Quit only signals: it returns while the item under way still waits for the runner, and the bridge's Shutdown
// is what waits for that item.
TEST_F(Control, QuitDoesNotWaitForTheItemUnderWay) {
  nolvo::testing::HungRunner hung;
  Connect(hung.URL());
  auto& h = Handler({.item_limit = 60s});
  h.Handle(Key(0, 3));
  ASSERT_TRUE(hung.WaitConnections(1, 10s));
  h.Quit();
  handler.reset();
  EXPECT_EQ(hung.OpenConnections(), 1) << "Quit waited for the item";
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    bridge->Shutdown();
    shut = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shut.load()) << "Shutdown did not wait for the item under way";
  hung.CloseAll();  // the runner hangs up: the item fails and the worker ends
  shutdown.join();
  EXPECT_TRUE(shut.load());
}

// While the worker is stuck, typed text is held up to its bound and what goes beyond is dropped and said.
TEST_F(Control, TextHeldWhileTheWorkerIsStuckIsBounded) {
  LogCapture log;
  nolvo::testing::HungRunner hung;
  Connect(hung.URL());
  auto& h = Handler({.item_limit = 60s});
  h.Handle(Key(0, 3));
  ASSERT_TRUE(hung.WaitConnections(1, 10s));
  const std::string chunk(300 << 10, 'k');
  for (int i = 0; i < 5; ++i) h.Handle(Text(chunk));  // 3 fit in 1 MiB, the 4th and 5th do not
  const std::string tag = std::string("[session ") + kSession + "] ";
  EXPECT_EQ(log.Count(tag + "control text buffer full; 307200 bytes of text dropped"), 2);
  h.Quit();
  handler.reset();
  hung.CloseAll();
  bridge->Shutdown();
}

TEST(AppendTouchPoint, LongPathsAreThinnedKeepingTheirEnds) {
  std::vector<nolvo::bridge::point> path;
  for (std::int32_t i = 0; i < 100000; ++i) nolvo::bridge::appendTouchPoint(path, {i, -i});
  EXPECT_LE(path.size(), nolvo::bridge::kMaxTouchPath);
  EXPECT_GT(path.size(), nolvo::bridge::kMaxTouchPath / 2);
  EXPECT_EQ(path.front().x, 0);
  EXPECT_EQ(path.back().x, 99999);
  EXPECT_TRUE(std::is_sorted(path.begin(), path.end(), [](auto a, auto b) { return a.x < b.x; }));
  EXPECT_FALSE(nolvo::bridge::isTap(path));
}

TEST_F(Control, FailuresAreLoggedByTheWorker) {
  LogCapture log;
  dev.Stop();  // nothing answers any more, and no device size was ever cached
  auto& h = Handler();
  h.Handle(Touch(0, 100, 200, 390, 844));
  h.Handle(Touch(1, 100, 200, 390, 844));
  h.Handle(Key(0, 3));
  h.Handle(Text("z"));
  const std::string tag = std::string("[session ") + kSession + "] ";
  EXPECT_TRUE(log.WaitFor(tag + "control touch failed: wda: "));
  EXPECT_TRUE(log.WaitFor(tag + "control home failed: wda: "));
  EXPECT_TRUE(log.WaitFor(tag + "control text failed: wda: "));
}

#endif  // NOLVO_CONTROL_WITH_EMULATOR

}  // namespace
