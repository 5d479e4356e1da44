// The bridge's connection loop against a real WebSocket gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "base/json.h"
#include "bridge/apps.h"
#include "bridge/control.h"
#include "bridge/stream.h"
#include "harness.h"
#include "local_gateway.h"

using namespace std::chrono_literals;
using nolvo::bridge::Bridge;
using nolvo::bridge::Config;
using nolvo::testing::HungRunner;
using nolvo::testing::LogCapture;
using nolvo::testing::QuickTiming;
using nolvo::testing::RunningBridge;
using nolvo::testing::TestGateway;
using ::testing::HasSubstr;

namespace {

// Builds a bridge aimed at the given gateway, overriding any URL in cfg. The WDA client points at
// port 1 on loopback, where no runner is started, so tests that use this helper cannot rely on a
// device answering.
std::shared_ptr<Bridge> MakeBridge(const std::string& url, Config cfg = {}, nolvo::bridge::Timing t = QuickTiming()) {
  cfg.GatewayURL = url;
  auto wda = nolvo::wda::Client::New("http://127.0.0.1:1");
  auto b = Bridge::New(*wda, "", 0, cfg, t);
  return *b;
}

// Polls until n pongs have arrived in total, so callers pass a running count and not the number
// since their last call. Returns false once the limit has passed.
bool WaitPongs(TestGateway& gw, std::size_t n, std::chrono::milliseconds limit) {
  auto until = TestGateway::Clock::now() + limit;
  while (gw.Pongs().size() < n) {
    if (TestGateway::Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Polls the bridge's own view of the link for about 5s (500 times 10ms). The gateway's view is a
// separate matter, read through WaitAccepted.
bool WaitConnected(Bridge& b) {
  for (int i = 0; i < 500; ++i) {
    if (b.Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

// Every other test runs on shortened timings: the product's own are the protocol's figures.
TEST(BridgeTiming, ProductionDefaultsAreTheProtocolsFigures) {
  using std::chrono::milliseconds;
  const nolvo::bridge::Timing t;
  const struct {
    const char* what;
    milliseconds got, want;
  } cases[] = {
      {"reconnect back-off unit", t.backoff_unit, 1s},
      {"reconnect back-off cap", t.backoff_cap, 30s},
      {"dial limit", t.handshake, 15s},
      {"read deadline", t.read_deadline, 90s},
      {"write deadline", t.write_deadline, 10s},
      {"janitor interval", t.janitor_interval, 10s},
      {"command limit", t.command_limit, 30s},
      {"install limit", t.install_limit, 240s},
      {"device size kept", t.bounds_ttl, 60s},
      {"device size refresh limit", t.bounds_refresh, 10s},
      {"capture restart unit", t.stream.backoff_unit, 1s},
      {"capture linger", t.stream.linger, 60s},
      {"key-frame window", t.stream.keyframe_window, 250ms},
      {"bitrate dispatch", t.stream.dispatch_interval, 1s},
      {"stop after a read error", t.stream.stop_after_error, 5s},
      {"scroll burst", nolvo::bridge::ControlTiming{}.scroll_burst, 60ms},
      {"control item limit", nolvo::bridge::ControlTiming{}.item_limit, 20s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(t.max_commands, 16);
  EXPECT_EQ(t.max_queued_commands, 4096);
  EXPECT_EQ(t.max_queued_bytes, std::size_t{64} << 20);
}

// Compares a run that has the key and device fields filled with one on an empty Config. Empty
// name, platform, kind and country send no header, whereas the key and the device id are sent even
// when empty.
TEST(BridgeConnection, JoinHeaders) {
  TestGateway gw;
  Config full;
  full.OrgKey = "nlv_k";
  full.DeviceID = "UDID-1";
  full.DeviceName = "farm iPhone";
  full.DevicePlatform = "ios";
  full.DeviceKind = "virtual";
  full.DeviceCountry = "NL";
  {
    RunningBridge rb(MakeBridge(gw.URL(), full));
    ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  }
  {
    // The first bridge is destroyed before this one starts, which lets the header list be read by
    // index: h[0] belongs to the full Config and h[1] to the empty one.
    RunningBridge rb(MakeBridge(gw.URL(), Config{}));
    ASSERT_TRUE(gw.WaitAccepted(2, 5s));
  }
  auto h = gw.AttemptHeaders();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[0]["authorization"], "Bearer nlv_k");
  EXPECT_EQ(h[0]["x-device-id"], "UDID-1");
  EXPECT_EQ(h[0]["x-device-name"], "farm iPhone");
  EXPECT_EQ(h[0]["x-device-platform"], "ios");
  EXPECT_EQ(h[0]["x-device-kind"], "virtual");
  EXPECT_EQ(h[0]["x-device-country"], "NL");
  EXPECT_EQ(h[0].count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(h[0].count("sec-websocket-extensions"), 0u);
  // The empty key still sends the header; the HTTP parser trims the value's trailing blank.
  ASSERT_EQ(h[1].count("authorization"), 1u);
  EXPECT_EQ(h[1]["authorization"], "Bearer");
  ASSERT_EQ(h[1].count("x-device-id"), 1u);
  EXPECT_EQ(h[1]["x-device-id"], "");
  for (const char* absent : {"x-device-name", "x-device-platform", "x-device-kind", "x-device-country"})
    EXPECT_EQ(h[1].count(absent), 0u) << absent;
}

TEST(BridgeConnection, RejectionEndsRunAndOtherRefusalsBackOff) {
  TestGateway gw;
  // Both statuses are final. Run has to end by itself with the full explanation, and the number of
  // attempts may rise by only one, which shows that no retry took place.
  for (int status : {401, 403}) {
    gw.RefuseWith(status);
    int before = gw.Attempts();
    RunningBridge rb(MakeBridge(gw.URL()));
    ASSERT_TRUE(rb.WaitDone(5s));
    EXPECT_EQ(rb.Result(), "gateway rejected the connection (check the org key, the org's device limit, and that the "
                           "device is registered): dial " + gw.URL() + ": websocket: bad handshake (HTTP " +
                               std::to_string(status) + ")");
    EXPECT_EQ(gw.Attempts(), before + 1);
  }

  // A 500 is retried without end, in contrast to the two statuses above. Seven attempts are
  // awaited because the six delays checked below lie between them.
  gw.RefuseWith(500);
  LogCapture log;
  int before = gw.Attempts();
  RunningBridge rb(MakeBridge(gw.URL()));
  for (int i = 0; i < 2000 && gw.Attempts() < before + 7; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(gw.Attempts(), before + 7) << ::testing::PrintToString(log.Lines());
  // A zero wait only asks whether Run has ended by now; it must still be trying.
  EXPECT_FALSE(rb.WaitDone(0ms));
  // The gateway's list also holds the attempts of the 401 and 403 runs, so this bridge's first
  // dial is at index before and not at 0.
  auto times = gw.AttemptTimes();
  // The delays double from the unit up to the cap and stay there.
  const int want_ms[] = {50, 100, 200, 200, 200, 200};
  for (int i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[before + i + 1] - times[before + i]);
    // Only a lower bound is checked, with 5ms of slack: a busy machine can stretch a gap, but the
    // bridge must not dial before its delay is over.
    EXPECT_GE(gap.count(), want_ms[i] - 5) << "retry " << i;
  }
  EXPECT_GE(log.Count("[gateway] connection ended: dial " + gw.URL() +
                      ": websocket: bad handshake (HTTP 500) — reconnecting in 50ms"),
            1);
  EXPECT_GE(log.Count("— reconnecting in 200ms"), 2);
  rb.Stop();
  EXPECT_EQ(rb.Result(), "context canceled");
}

// Only the upgrade's status makes a rejection: a URL whose path (or port) holds "401" or "403" is retried on a 500.
TEST(BridgeConnection, ARejectionIsTheStatusNotDigitsOfTheURL) {
  TestGateway gw("/v1/providers/org-401-403/join");
  gw.RefuseWith(500);
  RunningBridge rb(MakeBridge(gw.URL()));
  // A third attempt means that two refusals were already retried, although the URL holds both
  // numbers.
  for (int i = 0; i < 1000 && gw.Attempts() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(gw.Attempts(), 3);
  EXPECT_FALSE(rb.WaitDone(0ms)) << rb.Result();
  // The URL stays the same and only the status changes, so the end of Run can come from nothing
  // but the status.
  gw.RefuseWith(401);
  ASSERT_TRUE(rb.WaitDone(5s));
  EXPECT_THAT(rb.Result(), HasSubstr("websocket: bad handshake (HTTP 401)"));
  EXPECT_THAT(rb.Result(), ::testing::StartsWith("gateway rejected the connection"));
}

// The delay keeps growing across connections: one that was up for a while and then lost waits as long as the
// refusals before it made the next wait, not the unit again.
TEST(BridgeConnection, ALastingConnectionDoesNotResetTheBackOff) {
  TestGateway gw;
  LogCapture log;
  gw.RefuseWith(500);
  RunningBridge rb(MakeBridge(gw.URL()));
  // By this line the delay has climbed from 50ms over 100ms to 200ms. That is the state the later
  // loss has to find unchanged.
  ASSERT_TRUE(log.WaitFor("— reconnecting in 200ms", 10s)) << ::testing::PrintToString(log.Lines());
  // Status 0 turns the refusals off, so the next dial is accepted.
  gw.RefuseWith(0);
  ASSERT_TRUE(gw.WaitAccepted(1, 10s));
  ASSERT_TRUE(WaitConnected(*rb.bridge));
  // Up for several times the longest delay, and answering pings all along.
  for (int i = 0; i < 5; ++i) {
    // Five rounds with a pause of 100ms keep the link up for at least 500ms, against a longest
    // delay of 200ms. WaitPongs takes a total, hence i + 1.
    ASSERT_TRUE(gw.Ping("p" + std::to_string(i)));
    ASSERT_TRUE(WaitPongs(gw, i + 1, 5s));
    std::this_thread::sleep_for(100ms);
  }
  // Cleared before the drop, so that the line found below belongs to this loss and not to the
  // earlier refusals, which logged 200ms too.
  log.Clear();
  gw.Drop();
  ASSERT_TRUE(log.WaitFor("— reconnecting in", 10s));
  std::string ended;
  // Takes the first matching line, since later ones would tell of further attempts. A back-off
  // that had been reset would show 50ms here.
  for (const auto& l : log.Lines()) {
    if (l.find("reconnecting in") != std::string::npos) {
      ended = l;
      break;
    }
  }
  EXPECT_THAT(ended, HasSubstr("— reconnecting in 200ms"));
  ASSERT_TRUE(gw.WaitAccepted(2, 10s));
}

// A gateway that takes the connection but never answers the upgrade: each dial ends at its limit and is retried;
// cancelling while one hangs ends Run.
TEST(BridgeConnection, HungUpgradesTimeOutAndCancellationEndsRun) {
  TestGateway gw;
  gw.HangUpgrades(true);
  auto t = QuickTiming();
  // Short enough for three dials to time out one after the other within the 10s or so that the
  // loop below allows.
  t.handshake = 300ms;
  LogCapture log;
  RunningBridge rb(MakeBridge(gw.URL(), {}, t));
  for (int i = 0; i < 1000 && gw.Attempts() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(gw.Attempts(), 3);
  EXPECT_GE(log.Count("[gateway] connection ended: dial " + gw.URL() +
                      ": websocket handshake: i/o timeout — reconnecting in 50ms"),
            1)
      << ::testing::PrintToString(log.Lines());
  // MakeBridge takes its timing by value, so the first bridge keeps its 300ms. With a limit of 30s
  // a hanging dial would outlast the 10s wait below, so an end within that time has to come from
  // the cancellation.
  t.handshake = 30s;
  RunningBridge patient(MakeBridge(gw.URL(), {}, t));
  const int seen = gw.Attempts();
  for (int i = 0; i < 1000 && gw.Attempts() == seen; ++i) std::this_thread::sleep_for(10ms);
  patient.Stop();
  ASSERT_TRUE(patient.WaitDone(10s));
  EXPECT_EQ(patient.Result(), "context canceled");
}

// Each ping goes out once the previous one's pong is back, so the bridge reads one every round trip while the
// connection outlives its read deadline several times over; then silence ends it at that deadline.
TEST(BridgeConnection, SilenceReconnectsWhilePingsKeepItAlive) {
  TestGateway gw;
  LogCapture log;
  auto t = QuickTiming();
  t.read_deadline = 1000ms;
  {
    RunningBridge rb(MakeBridge(gw.URL(), {}, t));
    ASSERT_TRUE(gw.WaitAccepted(1, 5s));
    const auto accepted = gw.AttemptTimes().at(0);
    std::size_t sent = 0;
    // Runs for 3s against a read deadline of 1s, so the connection can last only if incoming pings
    // push the deadline on.
    while (TestGateway::Clock::now() - accepted < 3 * t.read_deadline) {
      const std::string payload = "ka-" + std::to_string(sent);
      ASSERT_TRUE(gw.Ping(payload));
      ++sent;
      // Waiting for the running total before the next ping keeps one ping in flight at a time,
      // which makes the last pong the answer to this payload.
      ASSERT_TRUE(WaitPongs(gw, sent, 5s)) << "no pong for " << payload;
      EXPECT_EQ(gw.Pongs().back(), payload);
    }
    // A single dial and no ending in the log show that the link was held, not lost and quickly
    // made again.
    EXPECT_EQ(gw.AttemptHeaders().size(), 1u);
    EXPECT_EQ(log.Count("[gateway] connection ended: "), 0) << ::testing::PrintToString(log.Lines());
    // Now silence: the read deadline passes and the bridge dials again.
    EXPECT_TRUE(gw.WaitAccepted(2, 10s));
    // The second connection is the proof that silence ended the first, and the log must give the
    // read timeout as the reason exactly once.
    EXPECT_EQ(log.Count("[gateway] connection ended: read: i/o timeout"), 1) << ::testing::PrintToString(log.Lines());
  }
}

// The local gateway (the README's run command) keeps a quiet device connection alive with pings, as a real gateway
// does: the device's read deadline never passes and it stays joined.
TEST(BridgeConnection, TheLocalGatewaysPingsKeepAQuietConnectionUp) {
  // Pings every 400 ms of quiet; the device gives up after 2 s without a frame or a ping. The gateway closes a
  // connection whose pong has not come 400 ms after its ping: margin for a loaded machine on both sides.
  nolvo::testing::LocalGateway gw(0, {}, 400ms);
  LogCapture log;
  auto t = QuickTiming();
  t.read_deadline = 2000ms;
  Config cfg;
  cfg.DeviceID = "quiet-device";
  RunningBridge rb(MakeBridge(gw.JoinURL(), cfg, t));
  ASSERT_TRUE(gw.WaitDevices(1, 5s)) << ::testing::PrintToString(log.Lines());
  // Three read deadlines of nothing but the gateway's pings.
  std::this_thread::sleep_for(3 * t.read_deadline);
  EXPECT_EQ(log.Count("[gateway] connection ended: "), 0) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("[gateway] connected as device"), 1) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(gw.Devices().size(), 1u);
}

TEST(BridgeConnection, FramesWhileDownAreDroppedAndSignalIdsKeepRising) {
  TestGateway gw;
  LogCapture log;
  auto b = MakeBridge(gw.URL());
  std::string big(300, 'a');
  // Run has not started, so this frame is lost, yet it uses up id 1: the first frame that arrives
  // below carries id 2.
  b->sendSignal("webrtc/answer", nolvo::base::OrderedJson{{"sessionId", "s"}, {"sdp", big}});
  ASSERT_EQ(log.Count("[gateway] -> dropped frame (socket down): "), 1);
  for (const auto& l : log.Lines()) {
    auto at = l.find("(socket down): ");
    if (at != std::string::npos) {
      // The searched text is 15 characters long, so the rest is the logged frame. It comes to 203
      // bytes although the sdp alone has 300, which shows that the log keeps a shortened copy.
      EXPECT_EQ(l.substr(at + 15).size(), 203u) << l;
    }
  }
  RunningBridge rb(b);
  ASSERT_TRUE(WaitConnected(*b));
  b->sendSignal("webrtc/ice", nolvo::base::OrderedJson{{"candidate", "c"}});
  // Compared as whole text, so the order of the members counts as well as their values.
  EXPECT_EQ(gw.NextFrame(5s), R"({"id":2,"method":"webrtc/ice","params":{"candidate":"c"}})");
  gw.Drop();
  ASSERT_TRUE(gw.WaitAccepted(2, 5s));
  // Needed before sending: a frame sent while the bridge still sees its socket as down would be
  // dropped and would use up an id.
  ASSERT_TRUE(WaitConnected(*b));
  b->sendSignal("webrtc/ice", nolvo::base::OrderedJson{{"candidate", "d"}});
  // The counter belongs to the bridge and not to the connection, so it goes on to 3 after the
  // reconnect.
  EXPECT_EQ(gw.NextFrame(5s), R"({"id":3,"method":"webrtc/ice","params":{"candidate":"d"}})");
  b->sendNotification("stream/ready", nolvo::base::OrderedJson{{"sessionId", "s1"}});
  // A notification expects no answer and goes out without an id.
  EXPECT_EQ(gw.NextFrame(5s), R"({"method":"stream/ready","params":{"sessionId":"s1"}})");
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("[gateway] connection ended: ")));
}

// Sends the table over one connection, in order. A reply has to repeat the id as it was written
// (1.0e3, or an object with its odd spacing), so the bridge must keep the raw text of the id;
// parsing and printing it again would change it. The frames here whose id is null or absent get no
// reply.
TEST(BridgeConnection, DispatchAnswersCommandsAndDropsBadSignals) {
  TestGateway gw;
  LogCapture log;
  RunningBridge rb(MakeBridge(gw.URL()));
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  struct Case {
    std::string frame;
    std::string reply;  // "" = no reply
    std::string log;
  } cases[] = {
      {R"({"id":1.0e3,"method":"nope"})",
       R"({"id":1.0e3,"status":"error","error":"method \"nope\" is not supported on an agent-connected iOS device"})", ""},
      {R"({"id": {"a" : 1}})",
       R"({"id":{"a" : 1},"status":"error","error":"method \"\" is not supported on an agent-connected iOS device"})", ""},
      {R"({"id":"","method":"app"})", R"({"id":"","status":"error","error":"app: missing package"})", ""},
      {R"({"id":0,"method":"app/stop","params":"not an object"})",
       R"({"id":0,"status":"error","error":"app/stop: missing package"})", ""},
      {R"({"id":7,"method":"packages"})",
       R"({"id":7,"status":"error","error":"app listing is not available on this device"})", ""},
      {R"({"id":8,"method":"install","params":{"urls":[]}})",
       R"({"id":8,"status":"error","error":"app install is not available on this device"})", ""},
      {R"({"id":9,"method":"app/uninstall"})",
       R"({"id":9,"status":"error","error":"app uninstall is not available on this device"})", ""},
      {R"({"id":null,"method":"stream/start"})", "", "[gateway] <- stream/start (legacy device-offers path) ignored"},
      {R"([1,2])", "", "[gateway] undecodable frame (5 bytes): "},
      {R"({"method":"webrtc/offer"})", "", "[gateway] webrtc/offer frame without params dropped"},
      {R"({"method":"webrtc/connect","params":{"sessionId":"s","iceServers":[{"urls":5}]}})", "",
       "[gateway] bad webrtc/connect params: iceServers urls must be a string or array of strings: "},
      {R"({"method":"webrtc/offer","params":{"sessionId":"s9","sdp":"v=0"}})", "",
       "[gateway] offer for unknown session s9 dropped (no webrtc/connect seen)"},
      {R"({"method":"webrtc/ice","params":{"sessionId":"s9","candidate":"x"}})", "",
       "[gateway] ICE for unknown session s9 dropped"},
      {R"({"method":"something/else","params":{}})", "", "[gateway] <- notification method=something/else ignored"},
      // Outside text cannot forge a log line of its own.
      {R"({"method":"webrtc/ice","params":{"sessionId":"s9\n2026/01/01 00:00:00.000000 [agent] forged\u001b[2K","candidate":"x"}})",
       "", "[gateway] ICE for unknown session s9\\n2026/01/01 00:00:00.000000 [agent] forged\\x1b[2K dropped"},
      {R"({"method":"x\r\n[agent] forged","params":{}})", "",
       "[gateway] <- notification method=x\\r\\n[agent] forged ignored"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gw.Send(c.frame));
    if (!c.reply.empty()) {
      // Read before the next frame goes out, so that a reply cannot be taken for that of another
      // case.
      EXPECT_EQ(gw.NextFrame(5s), c.reply) << c.frame;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.WaitFor(c.log)) << c.log;
    }
  }
  // The rows without a reply come last, so an answer wrongly sent to one of them would still be
  // waiting here.
  EXPECT_EQ(gw.NextFrame(100ms), std::nullopt);
}

namespace {

// A bridge on a runner that never answers, joined to a test gateway, with helpers to send commands and read
// replies.
struct HungDevice {
  explicit HungDevice(nolvo::bridge::Timing t, Config cfg = {}) {
    cfg.GatewayURL = gw.URL();
    bridge = *Bridge::New(*nolvo::wda::Client::New(runner.URL()), "", 0, cfg, t);
    running = std::make_unique<RunningBridge>(bridge);
  }
  ::testing::AssertionResult Joined() {
    if (!WaitConnected(*bridge)) return ::testing::AssertionFailure() << "bridge not connected";
    // The gateway's side completes after the bridge's.
    if (!gw.WaitAccepted(1, 10s)) return ::testing::AssertionFailure() << "gateway saw no connection";
    return ::testing::AssertionSuccess();
  }
  void Command(int id, const std::string& method = "screenshot", const std::string& params = "") {
    ASSERT_TRUE(gw.Send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
                        (params.empty() ? "" : R"(,"params":)" + params) + "}"));
  }
  nolvo::base::Json Next(std::chrono::milliseconds limit = 20s) {
    auto frame = gw.NextFrame(limit);
    EXPECT_TRUE(frame) << "no reply";
    return *nolvo::base::ParseJson(frame ? *frame : "{}");
  }
  // Waits until the queue's state satisfies pred.
  template <class Pred>
  bool WaitStats(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred(bridge->commandStats())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool WaitRunningQueued(int running_n, int queued_n) {
    return WaitStats([&](const nolvo::bridge::CommandStats& s) { return s.running == running_n && s.queued == queued_n; });
  }

  TestGateway gw;
  HungRunner runner;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<RunningBridge> running;
};

std::string Stats(const nolvo::bridge::CommandStats& s) {
  return fmt::format("running={} queued={} refused={} abandoned={}", s.running, s.queued, s.refused, s.abandoned);
}

}  // namespace

// With the runner hung, commands fill the device's slots and the next one waits: it starts only when a slot frees
// (the runner sees its request then), and nothing is refused.
TEST(BridgeCommands, CommandsBeyondTheRunningLimitWaitForASlot) {
  auto t = QuickTiming();
  t.max_commands = 2;
  HungDevice d(t);
  ASSERT_TRUE(d.Joined());
  d.Command(1);
  d.Command(2);
  d.Command(3);
  ASSERT_TRUE(d.runner.WaitConnections(2, 20s));
  ASSERT_TRUE(d.WaitRunningQueued(2, 1)) << Stats(d.bridge->commandStats());
  EXPECT_EQ(d.runner.Accepted(), 2u);  // the third has not started

  // One request fails: its command answers and the waiting one takes the slot.
  d.runner.CloseOldest();
  auto first = d.Next();
  EXPECT_THAT(first.value("error", ""), HasSubstr("screenshot")) << first.dump();
  const int ended = first.value("id", 0);
  EXPECT_TRUE(ended == 1 || ended == 2) << ended;
  ASSERT_TRUE(d.runner.WaitConnections(3, 20s));
  ASSERT_TRUE(d.WaitRunningQueued(2, 0)) << Stats(d.bridge->commandStats());

  d.Command(4);
  ASSERT_TRUE(d.WaitRunningQueued(2, 1)) << Stats(d.bridge->commandStats());
  d.runner.CloseAll();
  std::set<int> ids{ended};
  for (int i = 0; i < 2; ++i) ids.insert(d.Next().value("id", 0));
  ASSERT_TRUE(d.runner.WaitConnections(4, 20s));
  d.runner.CloseAll();
  auto last = d.Next();
  EXPECT_EQ(last["id"], 4) << last.dump();
  EXPECT_THAT(last.value("error", ""), HasSubstr("screenshot"));
  ids.insert(4);
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(d.bridge->commandStats().refused, 0u);
}

// A command that waited gets its whole limit from the moment it starts: with one slot, a screenshot (limit 1 s)
// and then an install (limit 2 s) on a runner that never answers, the install's reply cannot come before both
// limits have run in turn. Were its limit counted from arrival it would end about a second earlier.
TEST(BridgeCommands, AWaitingCommandGetsItsWholeLimitFromItsStart) {
  struct NoApps : nolvo::bridge::AppManager {
    nolvo::base::Status InstallApp(const nolvo::base::ContextPtr&, const std::string&, const std::string&) override {
      return {};
    }
    nolvo::base::Result<std::vector<nolvo::system::InstalledApp>> ListApps(const nolvo::base::ContextPtr&,
                                                                         const std::string&) override {
      return std::vector<nolvo::system::InstalledApp>{};
    }
    nolvo::base::Status UninstallApp(const nolvo::base::ContextPtr&, const std::string&,
                                     const std::string&) override {
      return {};
    }
  };
  auto t = QuickTiming();
  t.max_commands = 1;
  t.command_limit = 1s;
  t.install_limit = 2s;
  Config cfg;
  cfg.Apps = std::make_shared<NoApps>();
  HungDevice d(t, cfg);
  ASSERT_TRUE(d.Joined());
  const auto sent = std::chrono::steady_clock::now();
  d.Command(1);
  d.Command(2, "install", R"({"urls":[")" + d.runner.URL() + R"(/app.ipa"]})");
  auto shot = d.Next();
  EXPECT_EQ(shot["id"], 1);
  EXPECT_THAT(shot.value("error", ""), HasSubstr("screenshot"));
  auto install = d.Next();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(install["id"], 2);
  EXPECT_THAT(install.value("error", ""), HasSubstr("download app artifact")) << install.dump();
  EXPECT_EQ(d.runner.Accepted(), 2u);  // the install did reach the runner
  // A lower bound only: later is always fine. The slack covers the limits' millisecond rounding.
  EXPECT_GE(answered - sent, t.command_limit + t.install_limit - 100ms);
}

// A full queue refuses at once with a clear error, and counts it; the count and the byte budget are each enough.
TEST(BridgeCommands, AFullQueueRefusesAndCountsIt) {
  const std::string pad = R"({"pad":")" + std::string(1000, 'p') + R"("})";
  const std::size_t per = 1 + std::string("screenshot").size() + pad.size();  // id, method, params
  struct Case {
    const char* what;
    int max_queued;
    std::size_t max_bytes;
  } cases[] = {
      {"by count", 3, 64u << 20},
      {"by bytes", 4096, 3 * per + per / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = QuickTiming();
    t.max_commands = 1;
    t.max_queued_commands = c.max_queued;
    t.max_queued_bytes = c.max_bytes;
    LogCapture log;
    HungDevice d(t);
    ASSERT_TRUE(d.Joined());
    d.Command(1, "screenshot", pad);
    ASSERT_TRUE(d.WaitRunningQueued(1, 0)) << Stats(d.bridge->commandStats());
    for (int id = 2; id <= 6; ++id) d.Command(id, "screenshot", pad);
    for (int id = 5; id <= 6; ++id) {
      auto r = d.Next();
      EXPECT_EQ(r["id"], id) << r.dump();
      EXPECT_EQ(r["error"], "device busy: command queue full (3 waiting, 1 running)");
    }
    auto s = d.bridge->commandStats();
    EXPECT_EQ(s.refused, 2u) << Stats(s);
    EXPECT_EQ(s.queued, 3) << Stats(s);
    EXPECT_TRUE(log.WaitFor(
        R"([gateway] command "screenshot" refused (2 so far): device busy: command queue full (3 waiting, 1 running))"))
        << ::testing::PrintToString(log.Lines());
    // Once the queue has room again, commands are taken.
    ASSERT_TRUE(d.runner.WaitConnections(1, 20s));
    d.runner.CloseAll();
    EXPECT_EQ(d.Next()["id"], 1);
    ASSERT_TRUE(d.WaitRunningQueued(1, 2)) << Stats(d.bridge->commandStats());
    d.Command(7, "screenshot", pad);
    ASSERT_TRUE(d.WaitRunningQueued(1, 3)) << Stats(d.bridge->commandStats());
    EXPECT_EQ(d.bridge->commandStats().refused, 2u);
  }
}

// The connection ends with commands waiting: they never run and get no reply, since the connection that could
// carry one is gone and its successor may reuse their ids; they are counted and logged. The running ones run to
// their end, and their replies are dropped rather than written to the new connection.
TEST(BridgeCommands, WaitingCommandsOfAnEndedConnectionAreAbandoned) {
  auto t = QuickTiming();
  t.max_commands = 2;
  LogCapture log;
  HungDevice d(t);
  ASSERT_TRUE(d.Joined());
  constexpr int kBurst = 200;
  for (int id = 1; id <= kBurst; ++id) d.Command(id);
  ASSERT_TRUE(d.WaitRunningQueued(2, kBurst - 2)) << Stats(d.bridge->commandStats());
  ASSERT_TRUE(d.runner.WaitConnections(2, 20s));
  d.gw.Drop();
  ASSERT_TRUE(log.WaitFor("[gateway] 198 queued commands not run: their connection ended", 20s))
      << ::testing::PrintToString(log.Lines());
  ASSERT_TRUE(d.gw.WaitAccepted(2, 20s));
  ASSERT_TRUE(WaitConnected(*d.bridge));
  auto s = d.bridge->commandStats();
  EXPECT_EQ(s.abandoned, 198u) << Stats(s);
  EXPECT_EQ(s.queued, 0) << Stats(s);
  EXPECT_EQ(s.running, 2) << Stats(s);

  d.runner.CloseAll();
  ASSERT_TRUE(d.WaitStats([](const nolvo::bridge::CommandStats& st) { return st.running == 0; }));
  EXPECT_TRUE(log.WaitFor("[gateway] -> dropped reply (its connection ended): ")) << ::testing::PrintToString(log.Lines());
  for (int i = 0; i < 500 && log.Count("[gateway] -> dropped reply (its connection ended): ") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.Count("[gateway] -> dropped reply (its connection ended): "), 2);
  EXPECT_EQ(d.runner.Accepted(), 2u);  // nothing waiting ever ran
  // The new connection's first frame is the answer to its own command 1, not a stale one.
  d.Command(1, "nope");
  auto r = d.Next();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["error"], R"(method "nope" is not supported on an agent-connected iOS device)");
}

// Shutdown with a full queue returns at once: what runs is cancelled, what waits is answered on the connection
// that is still up, and commands that come after are answered the same way.
// The threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); ++it) ++n;
  return n;
}

TEST(BridgeCommands, ShutdownWithAFullQueueAnswersEveryCommand) {
  auto t = QuickTiming();
  t.max_commands = 2;
  HungDevice d(t);
  ASSERT_TRUE(d.Joined());
  // Another device of the same agent, with commands of its own running.
  HungDevice other(t);
  ASSERT_TRUE(other.Joined());
  other.Command(1);
  other.Command(2);
  ASSERT_TRUE(other.runner.WaitConnections(2, 20s));
  const std::size_t threads_before = ThreadCount();
  const int total = 2 + t.max_queued_commands;
  for (int id = 1; id <= total; ++id) d.Command(id);
  ASSERT_TRUE(d.WaitRunningQueued(2, t.max_queued_commands)) << Stats(d.bridge->commandStats());
  ASSERT_TRUE(d.runner.WaitConnections(2, 20s));
  // The full queue is this device's alone: the other's commands run and the next one is taken, not refused.
  other.Command(3);
  EXPECT_TRUE(other.WaitRunningQueued(2, 1)) << Stats(other.bridge->commandStats());
  EXPECT_EQ(other.bridge->commandStats().refused, 0u);
  auto shut = std::async(std::launch::async, [&] { d.bridge->Shutdown(); });
  // A limit against hanging, not a speed figure: the commands' own limit is 30 s.
  ASSERT_EQ(shut.wait_for(20s), std::future_status::ready);
  std::map<int, std::string> replies;
  for (int i = 0; i < total; ++i) {
    auto r = d.Next();
    EXPECT_TRUE(replies.emplace(r.value("id", 0), r.value("error", "")).second) << r.dump();
  }
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(replies.begin()->first, 1);
  EXPECT_EQ(replies.rbegin()->first, total);
  for (int id = 1; id <= 2; ++id) EXPECT_THAT(replies[id], HasSubstr("screenshot")) << id;
  for (int id = 3; id <= total; ++id) EXPECT_EQ(replies[id], "command not run: the bridge is shutting down") << id;
  d.Command(total + 1);
  auto late = d.Next();
  EXPECT_EQ(late["id"], total + 1);
  EXPECT_EQ(late["error"], "command not run: the bridge is shutting down");
  EXPECT_EQ(d.runner.Accepted(), 2u);
  // The device's workers are gone with it (a thread ends just after its count does: give it a moment).
  for (int i = 0; i < 500 && ThreadCount() > threads_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadCount(), threads_before);
}
