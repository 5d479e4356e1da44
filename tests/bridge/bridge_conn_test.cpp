// The bridge's connection loop against a real WebSocket gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "bridge/control.h"
#include "bridge/stream.h"
#include "harness.h"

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
  // A count and not a duration, so it cannot sit in the table above.
  EXPECT_EQ(t.max_commands, 16);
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

// With the runner hung, commands pile up to the device's limit; one more is answered at once with an error, and
// once the running ones have ended (at their own limit) commands are taken again.
TEST(BridgeCommands, CommandsBeyondTheRunningLimitAreRefusedAtOnce) {
  TestGateway gw;
  HungRunner runner;
  auto t = QuickTiming();
  t.max_commands = 2;
  // Long enough for the third command to arrive while the first two hang, and short enough for
  // those two to end within the 10s that next allows.
  t.command_limit = 2s;
  Config cfg;
  cfg.GatewayURL = gw.URL();
  auto b = *Bridge::New(*nolvo::wda::Client::New(runner.URL()), "", 0, cfg, t);
  RunningBridge rb(b);
  ASSERT_TRUE(WaitConnected(*b));
  ASSERT_TRUE(gw.WaitAccepted(1, 10s));  // the gateway's side completes after the bridge's
  // ASSERT_TRUE can only be used where nothing is returned. On failure it leaves this lambda, not
  // the test.
  auto command = [&](int id) { ASSERT_TRUE(gw.Send(R"({"id":)" + std::to_string(id) + R"(,"method":"screenshot"})")); };
  // A missing frame is recorded as a failure, and an empty object takes its place so that the
  // reads that follow have something to work on.
  auto next = [&] {
    auto frame = gw.NextFrame(10s);
    EXPECT_TRUE(frame);
    return *nolvo::base::ParseJson(frame ? *frame : "{}");
  };
  command(1);
  command(2);
  command(3);
  // The refusal overtakes the two commands sent before it, because it does not wait for the
  // runner.
  auto refused = next();
  EXPECT_EQ(refused["id"], 3) << refused.dump();
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["error"], "device busy: 2 commands already running");
  // Commands 1 and 2 may end in either order, so their replies are collected by id. Two different
  // keys show that each of them got its answer.
  std::map<int, std::string> ended;
  for (int i = 0; i < 2; ++i) {
    auto r = next();
    ended[r.value("id", 0)] = r.value("error", "");
  }
  ASSERT_EQ(ended.size(), 2u);
  for (auto& [id, err] : ended) EXPECT_THAT(err, HasSubstr("screenshot")) << id;
  // Sent only after both replies, so it must find a free place. The runner still hangs, so an
  // error is allowed here as long as it is not the busy one.
  command(4);
  auto taken = next();
  EXPECT_EQ(taken["id"], 4);
  EXPECT_THAT(taken.value("error", ""), ::testing::Not(HasSubstr("device busy")));
}
