// The agent's WDA client against the runner emulator process: one contract test per endpoint family.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "child.h"
#include "emulator/runner/base64.h"
#include "emulator/state/store.h"
#include "wda/client.h"

namespace nolvo::emulator {
namespace {

using base::Context;
using base::ContextPtr;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using nolvo::testing::RunnerProcess;
using nolvo::testing::TempDir;
using wda::ActionItem;

// The outcome of a call without its value.
template <class T>
base::Status Outcome(const base::Result<T>& r) {
  // The empty status is success. Dropping the value lets calls with different result types share
  // one vector of statuses, as the session tests need.
  if (r) return {};
  return base::Fail(r.error());
}

// Each call starts a new 20 s deadline, so the limit applies to one request and not to a whole
// test.
ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 20s); }

// One id ties three things together: the stored device record, the runner started for it and the
// name of its action log. They must stay equal or the runner finds no record.
constexpr const char* kUDID = "5B1D3C2A-0000-4000-8000-00000000C0DE";

// gtest builds a new fixture object for every test, so each one gets its own state directory,
// runner process and client. Sessions, recorded actions and injected faults therefore never carry
// over from one test to the next.
class WdaContract : public ::testing::Test {
 protected:
  // The record is written before the runner starts, because the runner takes its device data from
  // the store under the same directory. A failed assertion in here keeps the test body from
  // running.
  void SetUp() override {
    // A simulator record the runner reads its size, zone and apps from.
    ASSERT_TRUE(Store(home.path).Update([](std::vector<EmuDevice>& devs) -> base::Status {
      EmuDevice d;
      d.udid = kUDID;
      d.name = "Contract Phone";
      d.state = "Booted";
      d.width = 1080;
      d.height = 1920;
      d.time_zone = "Europe/Berlin";
      // The assignment replaces the whole list, so the user app has to be appended after it. The
      // tests launch one app of each sort.
      d.apps = DefaultSystemApps();
      d.apps.push_back({"com.example.notes", "Notes Example", "User"});
      devs.push_back(d);
      return {};
    }));
    runner = std::make_unique<RunnerProcess>(kUDID, home.path);
    // A runner that did not come up has no positive port; its stderr is then the only clue, so it
    // goes into the failure message.
    ASSERT_GT(runner->port, 0) << runner->child.Stderr();
    // The base URL gets a trailing slash here, while the racing test passes it without one, so
    // both forms are exercised.
    auto c = wda::Client::New(runner->URL() + "/");
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }

  // Reads the runner's own log of performed actions, which lets a test check an effect
  // independently of the reply to the call. A failed request is reported and then parsed as "{}",
  // which has no "value", so the caller gets a null value instead of a dereferenced error.
  base::Json Actions() {
    auto body = client->Roundtrip(Ctx(), "GET", "/emulator/actions", std::nullopt);
    EXPECT_TRUE(body) << body.error().message();
    auto j = base::ParseJson(body ? *body : "{}");
    return j ? (*j)["value"] : base::Json();
  }
  // back() must not be called on an empty array, so an empty log gives a null value, which matches
  // no expected text.
  base::Json LastAction() {
    auto a = Actions();
    return a.empty() ? base::Json() : a.back();
  }
  // Sends only a kind. A fault with a further parameter, such as the slow session creation in the
  // racing test, has to be posted directly.
  base::Status Fault(const std::string& kind) {
    return Outcome(client->Roundtrip(Ctx(), "POST", "/emulator/fault", base::OrderedJson{{"kind", kind}}));
  }

  // Members are destroyed in reverse order: the client goes first, then the runner, and the
  // directory last. Declaring home later would remove the state directory while the runner may
  // still write to it.
  TempDir home;
  std::unique_ptr<RunnerProcess> runner;
  std::shared_ptr<wda::Client> client;
};

TEST_F(WdaContract, StatusAndSessionDiscovery) {
  ASSERT_TRUE(client->Status(Ctx()));
  auto s1 = client->DiscoverSession(Ctx());
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_FALSE(s1->empty());
  // The runner's current session is reused, not replaced.
  auto s2 = client->DiscoverSession(Ctx());
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s1, *s2);
}

// The steps build on each other within one session, and most are confirmed through a second
// channel: the action log or the reported device state, not just the call's own success.
TEST_F(WdaContract, SessionEndpointsChangeTheDevice) {
  auto sid = client->DiscoverSession(Ctx());
  ASSERT_TRUE(sid);

  // The umlaut makes the text longer in bytes than in characters, so a wrong encoding on the way
  // there or back would show in the comparisons below.
  ASSERT_TRUE(client->SendKeys(Ctx(), *sid, "hello wörld"));
  EXPECT_EQ(LastAction()["text"], "hello wörld");
  auto state = client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->A11yTree["children"][0]["value"], "hello wörld");

  // Clearing needs an element id, and the runner hands one out for the element that has the focus.
  auto el = client->ActiveElement(Ctx(), *sid);
  ASSERT_TRUE(el);
  ASSERT_FALSE(el->empty());
  ASSERT_TRUE(client->ClearElement(Ctx(), *sid, *el));
  // The state is a snapshot, so it has to be fetched again after each change.
  state = client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->A11yTree["children"][0]["value"], "");
  // The session is valid here, so only the unknown element can be the reason for the failure.
  EXPECT_FALSE(client->ClearElement(Ctx(), *sid, "no-such-element"));

  // Pasteboard: empty first, then what was set, through base64 both ways.
  auto pb = client->GetPasteboard(Ctx(), *sid);
  ASSERT_TRUE(pb) << pb.error().message();
  EXPECT_EQ(*pb, "");
  // The lengths cover all base64 paddings: "x" is 1 byte and needs two pad characters, "two words"
  // is 9 bytes and needs none, and 5000 bytes leave a remainder of 2 and need one.
  for (const std::string& text : std::vector<std::string>{"x", "two words", "ünïcødé ✓", std::string(5000, 'p')}) {
    ASSERT_TRUE(client->SetPasteboard(Ctx(), *sid, text));
    pb = client->GetPasteboard(Ctx(), *sid);
    ASSERT_TRUE(pb);
    EXPECT_EQ(*pb, text);
  }

  // Apps: installed ones (system and user) launch and terminate; anything else is an error status.
  ASSERT_TRUE(client->LaunchApp(Ctx(), *sid, "com.example.notes"));
  state = client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->PhoneState["foregroundApp"], "com.example.notes");
  ASSERT_TRUE(client->TerminateApp(Ctx(), *sid, "com.example.notes"));
  ASSERT_TRUE(client->LaunchApp(Ctx(), *sid, "com.apple.Preferences"));
  auto bad = client->LaunchApp(Ctx(), *sid, "com.example.missing");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("not installed"));
  // A missing app must not look like a lost session, or a caller would drop a session that still
  // works.
  EXPECT_FALSE(wda::IsInvalidSession(bad.error()));
  EXPECT_FALSE(client->TerminateApp(Ctx(), *sid, "com.example.missing"));

  ASSERT_TRUE(client->PressHome(Ctx()));
  EXPECT_EQ(LastAction()["kind"], "home");
  ASSERT_TRUE(client->PressAppSwitcher(Ctx()));
  EXPECT_EQ(LastAction()["kind"], "appswitcher");
}

TEST_F(WdaContract, UnknownAndForgottenSessionsAre404) {
  auto sid = client->DiscoverSession(Ctx());
  ASSERT_TRUE(sid);
  // Runs every session-bound call with the given id and keeps all outcomes, so one loop can check
  // them. The app is an installed one, and the element id "e" is made up, which means the session
  // has to be checked before the element.
  auto calls = [&](const std::string& s) {
    std::vector<base::Status> out;
    out.push_back(client->SendKeys(Ctx(), s, "a"));
    out.push_back(client->SetPasteboard(Ctx(), s, "a"));
    out.push_back(Outcome(client->GetPasteboard(Ctx(), s)));
    out.push_back(Outcome(client->ActiveElement(Ctx(), s)));
    out.push_back(client->ClearElement(Ctx(), s, "e"));
    out.push_back(client->LaunchApp(Ctx(), s, "com.apple.Preferences"));
    out.push_back(client->TerminateApp(Ctx(), s, "com.apple.Preferences"));
    return out;
  };
  for (const auto& st : calls("not-a-session")) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(wda::IsInvalidSession(st.error())) << st.error().message();
    EXPECT_THAT(st.error().message(), HasSubstr("HTTP 404"));
  }
  // The refused calls must have left the real session usable.
  ASSERT_TRUE(client->SendKeys(Ctx(), *sid, "a"));

  // After the runner forgets its sessions, the old id is refused and discovery makes a new one.
  ASSERT_TRUE(Fault("forget_sessions"));
  // The id that worked a moment ago now has to fail in the same recognisable way as one that never
  // existed.
  for (const auto& st : calls(*sid)) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(wda::IsInvalidSession(st.error())) << st.error().message();
  }
  auto fresh = client->DiscoverSession(Ctx());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *sid);
  EXPECT_TRUE(client->SendKeys(Ctx(), *fresh, "b"));
}

TEST_F(WdaContract, CreatingASessionWhileOneExistsIsRefused) {
  // Posts to the session endpoint directly, because DiscoverSession would find the running session
  // and never try to create another.
  auto create = [&] {
    return client->Roundtrip(Ctx(), "POST", "/session",
                             base::OrderedJson{{"capabilities", {{"alwaysMatch", base::OrderedJson::object()}}}});
  };
  auto first = client->DiscoverSession(Ctx());
  ASSERT_TRUE(first) << first.error().message();
  auto second = create();
  ASSERT_FALSE(second);
  const std::string msg = second.error().message();
  // Only the wording matters, so the message is lowered first and its capitalisation may vary.
  EXPECT_THAT(base::ToLower(msg), HasSubstr("session already exists")) << msg;
  EXPECT_THAT(msg, HasSubstr("HTTP 500"));
  // The refusal names the session that is in the way.
  EXPECT_THAT(msg, HasSubstr(*first));
  // Refusal is not an invalid session: callers holding the id keep using it.
  EXPECT_FALSE(wda::IsInvalidSession(second.error()));
  EXPECT_TRUE(client->SendKeys(Ctx(), *first, "still mine"));
  EXPECT_EQ(client->DiscoverSession(Ctx()).value_or(""), *first);

  // Once the session is ended a new one can be created.
  ASSERT_TRUE(Outcome(client->Roundtrip(Ctx(), "DELETE", "/session/" + *first, std::nullopt)));
  auto next = create();
  ASSERT_TRUE(next) << next.error().message();
  auto reborn = client->DiscoverSession(Ctx());
  ASSERT_TRUE(reborn);
  EXPECT_NE(*reborn, *first);
  // Discovery must have picked up the session just created: its id appears in the reply to the
  // creation.
  EXPECT_THAT(*next, HasSubstr(*reborn));
}

// Several agents' clients find no session at the same moment and all create one: the creations that lose the
// race are refused, each of those clients falls back to the runner's status, and every caller ends up with the
// one session, which stays valid for all of them.
TEST_F(WdaContract, RacingDiscoveriesConvergeOnOneSession) {
  // The delay keeps the first creation unfinished while the other threads look for a session.
  // Without it one caller could be done before the rest start, and nothing would race.
  ASSERT_TRUE(Outcome(
      client->Roundtrip(Ctx(), "POST", "/emulator/fault", base::OrderedJson{{"kind", "slow_sessions"}, {"ms", 800}})));
  constexpr int kCallers = 4;
  // Each slot starts as an error, so a thread that returns early for lack of a client still fails
  // the check below. The vector is never resized and each thread writes only its own slot, so no
  // lock is needed.
  std::vector<base::Result<std::string>> got(kCallers, base::Fail(base::Error("not run")));
  {
    // A jthread joins in its destructor, so the end of this block waits for all callers. Only
    // after that may the results be read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Each caller has its own client, as separate agents would, so nothing inside a shared
        // client can put the calls in order.
        auto c = wda::Client::New(runner->URL());
        if (!c) return;
        got[static_cast<std::size_t>(i)] = (*c)->DiscoverSession(Ctx());
      });
    }
  }
  for (const auto& g : got) ASSERT_TRUE(g) << g.error().message();
  for (const auto& g : got) EXPECT_EQ(*g, *got[0]);
  for (const auto& g : got) EXPECT_TRUE(client->SendKeys(Ctx(), *g, "x"));
  int created = 0;
  // The comparison adds 1 for each creation in the log. Equal ids alone would not show that no
  // extra session was made along the way.
  for (const auto& a : Actions()) created += a["kind"] == "session.create";
  EXPECT_EQ(created, 1);
}

TEST_F(WdaContract, ActionsFollowThePointerClock) {
  ASSERT_TRUE(client->PerformActions(Ctx(), {ActionItem::PointerDown(100, 200), ActionItem::Pause(30),
                                             ActionItem::PointerMove(500, 900, 120), ActionItem::PointerUp()}));
  auto a = LastAction();
  ASSERT_EQ(a["kind"], "actions");
  // Four items give three events: the pause only moves the clock forward and leaves no event of
  // its own.
  ASSERT_EQ(a["events"].size(), 3u);
  // The trace adds the event's index to a failure, since all events are checked by the same lines.
  auto ev = [&](int i, const char* type, int x, int y, int at) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a["events"][i]["type"], type);
    EXPECT_EQ(a["events"][i]["x"], x);
    EXPECT_EQ(a["events"][i]["y"], y);
    EXPECT_EQ(a["events"][i]["at_ms"], at);
  };
  ev(0, "down", 100, 200, 0);
  ev(1, "move", 500, 900, 150);  // pause 30, then 120 to get there
  ev(2, "up", 500, 900, 150);
  // The total is the clock after the last item: 0 + 30 + 120 = 150, and lifting the pointer takes
  // no time.
  EXPECT_EQ(a["duration_ms"], 150);
}

TEST_F(WdaContract, BadActionBodiesAre400) {
  struct Case {
    const char* name;
    std::string body;
  };
  // In "up of another pointer" the first item is valid and only the second is wrong. The whole
  // body must still be refused, so it has to be checked completely before anything is performed.
  const Case cases[] = {
      {"empty array", "[]"},
      {"not an array", R"({"type":"pointerDown"})"},
      {"no type", R"([{"x":1,"y":2}])"},
      {"type not a string", R"([{"type":7}])"},
      {"unknown type", R"([{"type":"pointerWiggle"}])"},
      {"up without press", R"([{"type":"pointerUp","pointerId":1}])"},
      {"up of another pointer", R"([{"type":"pointerDown","x":1,"y":1,"pointerId":1},{"type":"pointerUp","pointerId":2}])"},
      {"down without coordinates", R"([{"type":"pointerDown"}])"},
      {"not JSON", "[{"},
  };
  // The log's length is compared again after the loop; a press carried out before its body was
  // refused would make it grow.
  auto before = Actions().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bodies that are not JSON go through the raw HTTP path instead of the client.
    httplib::Client raw("127.0.0.1", runner->port);
    auto res = raw.Post("/nolvo/actions", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto reply = base::ParseJson(res->body);
    ASSERT_TRUE(reply) << res->body;
    // Errors carry their text under value.message, even when the request could not be parsed.
    EXPECT_TRUE((*reply)["value"]["message"].is_string());
  }
  EXPECT_EQ(Actions().size(), before) << "a refused body must not be performed";
  // The same refusal seen through the client: a lone lift has no press before it, and the status
  // must reach the caller in the error text.
  auto st = client->PerformActions(Ctx(), {ActionItem::PointerUp()});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("HTTP 400"));
}

TEST_F(WdaContract, DeviceStateScreenshotAndInfo) {
  auto size = client->ScreenPixelBounds(Ctx());
  ASSERT_TRUE(size) << size.error().message();
  // The sizes and the zone checked in this test are those of the record written in SetUp.
  EXPECT_EQ(size->Width, 1080);
  EXPECT_EQ(size->Height, 1920);
  auto state = client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->A11yTree["boundsInScreen"]["left"], 0);
  EXPECT_EQ(state->A11yTree["boundsInScreen"]["top"], 0);
  EXPECT_TRUE(state->PhoneState.is_object());

  auto tz = client->DeviceTimeZone(Ctx());
  ASSERT_TRUE(tz);
  EXPECT_EQ(*tz, "Europe/Berlin");

  auto shot = client->Screenshot(Ctx());
  ASSERT_TRUE(shot) << shot.error().message();
  auto png = Base64Decode(*shot);
  ASSERT_TRUE(png);
  // The width and height end at byte 24, so this has to hold before be32 reads them.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores numbers with the high byte first. The bytes must be read as unsigned: 1920 is 07
  // 80, giving 7 * 256 + 128, whereas a signed char would turn 80 into -128.
  auto be32 = [&](std::size_t off) {
    const auto* p = reinterpret_cast<const unsigned char*>(png->data() + off);
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  // The offset is 8 bytes of signature, 4 of chunk length and 4 of chunk type, which makes 16; the
  // height follows 4 bytes later.
  EXPECT_EQ(be32(16), 1080);  // IHDR width
  EXPECT_EQ(be32(20), 1920);  // IHDR height
}

TEST_F(WdaContract, CaptureSessionLifecycle) {
  wda::CaptureConfig cfg{.Width = 360, .Height = 640, .FPS = 15, .Bitrate = 800000, .Codec = "h265"};
  auto cap = client->StartCapture(Ctx(), cfg);
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_GT(cap->ID, 0);
  EXPECT_GT(cap->Port, 0);
  // The reply must echo the requested values, which shows that they were taken over and not
  // replaced by defaults.
  EXPECT_EQ(cap->Codec, "h265");
  EXPECT_EQ(cap->Framing, "scrcpy");
  EXPECT_EQ(cap->Width, 360);
  EXPECT_EQ(cap->Height, 640);
  EXPECT_EQ(cap->FPS, 15);
  EXPECT_EQ(cap->Bitrate, 800000);
  EXPECT_EQ(cap->Source, "screenshot");

  EXPECT_TRUE(client->ForceKeyframe(Ctx(), cap->ID));
  EXPECT_TRUE(client->SetBitrate(Ctx(), cap->ID, 400000));
  ASSERT_TRUE(client->StopCapture(Ctx(), cap->ID));
  // Stopped ids are unknown from then on: stop again counts as stopped, everything else is a 400.
  EXPECT_TRUE(client->StopCapture(Ctx(), cap->ID));
  // The last call uses an id that this test was never given, so an id that never existed is
  // treated like a stopped one.
  for (auto st : {client->ForceKeyframe(Ctx(), cap->ID), client->SetBitrate(Ctx(), cap->ID, 1000),
                  client->ForceKeyframe(Ctx(), 987654)}) {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("HTTP 400"));
    EXPECT_THAT(st.error().message(), HasSubstr("There is no screen capture session with id"));
  }

  struct Bad {
    const char* name;
    base::OrderedJson body;
  };
  // These bodies are written as JSON because the typed configuration cannot carry a width such as
  // "wide".
  const Bad bad[] = {
      {"codec", {{"codec", "vp9"}, {"framing", "scrcpy"}, {"width", 100}, {"height", 100}}},
      {"framing", {{"codec", "h264"}, {"framing", "annexb"}, {"width", 100}, {"height", 100}}},
      {"negative size", {{"codec", "h264"}, {"framing", "scrcpy"}, {"width", -1}, {"height", 100}}},
      {"wrong type", {{"codec", "h264"}, {"framing", "scrcpy"}, {"width", "wide"}, {"height", 100}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = client->Roundtrip(Ctx(), "POST", "/nolvo/screencapture/start", b.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("HTTP 400"));
  }
}

TEST_F(WdaContract, EveryActionIsRecordedToTheStateDirectory) {
  auto sid = client->DiscoverSession(Ctx());
  ASSERT_TRUE(sid);
  ASSERT_TRUE(client->SendKeys(Ctx(), *sid, "abc"));
  ASSERT_TRUE(client->PressHome(Ctx()));
  // Fetched after the last action, so it covers the whole run, including the creation of the
  // session.
  auto served = Actions();
  std::ifstream in(home.path + "/actions-" + std::string(kUDID) + ".jsonl");
  std::vector<base::Json> lines;
  // The file holds one JSON object per line, so each line must parse by itself.
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j) << line;
    lines.push_back(*j);
  }
  // Equal lengths are required before the loop indexes both lists with the same counter.
  ASSERT_EQ(lines.size(), served.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], served[i]);
  EXPECT_EQ(lines.back()["kind"], "home");
  EXPECT_EQ(lines.back()["udid"], kUDID);
}

TEST_F(WdaContract, UnknownRoutesAndBadJsonNeverCrash) {
  auto r = client->Roundtrip(Ctx(), "GET", "/no/such/route", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("HTTP 404"));
  httplib::Client raw("127.0.0.1", runner->port);
  for (const char* path : {"/session", "/emulator/fault", "/nolvo/screencapture/start", "/nolvo/screencapture/1/bitrate"}) {
    auto res = raw.Post(path, "{not json", "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
  }
  // An answer here shows that the process survived all the malformed requests above.
  EXPECT_TRUE(client->Status(Ctx()));
}

TEST_F(WdaContract, HangStatusFaultLeavesOtherEndpointsServing) {
  ASSERT_TRUE(Fault("hang_status"));
  // The call is expected to hang, so it gets a short deadline of its own instead of the usual 20
  // s.
  auto st = client->Status(Context::WithTimeout(Context::Background(), 700ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(client->PressHome(Ctx()));
  // Tells a hanging endpoint from a dead process, which would also fail the status call.
  EXPECT_FALSE(runner->child.Exited());
}

// Held actions are recorded when they arrive and answered only once released; later ones are not held.
TEST_F(WdaContract, HoldActionsFaultHoldsUntilReleased) {
  ASSERT_TRUE(Fault("hold_actions"));
  // Atomic because it is read while the other thread may still be waiting. held_result is a plain
  // variable and may be read only after the join.
  std::atomic<bool> answered{false};
  base::Status held_result;
  std::thread held([&] {
    held_result = client->PerformActions(Ctx(), {ActionItem::PointerDown(10, 20), ActionItem::PointerUp()});
    answered = true;
  });
  // Waits until the held request has arrived, for at least 10 s (2000 * 5 ms) before giving up.
  // Going on earlier could record the home press first or release nothing.
  for (int i = 0; i < 2000 && LastAction().value("kind", "") != "actions"; ++i) std::this_thread::sleep_for(5ms);
  // These checks are EXPECT and not ASSERT: returning before the join would destroy a joinable
  // thread, which terminates the process.
  EXPECT_EQ(LastAction().value("kind", ""), "actions");
  EXPECT_TRUE(client->PressHome(Ctx()));  // the rest keeps serving
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(Fault("release_actions"));
  held.join();
  EXPECT_TRUE(held_result) << held_result.error().message();
  EXPECT_TRUE(client->PerformActions(Ctx(), {ActionItem::PointerDown(1, 2), ActionItem::PointerUp()}));
}

// SIGTERM at start-up, before the server runs, still ends the runner. The signal is pending (blocked, as the
// runner blocks it) from before the runner starts, so its signal thread takes it at once.
TEST(RunnerLifecycle, TermDuringStartUpEndsTheRunner) {
  // Inside namespace nolvo this is nolvo::testing; gtest's own namespace needs the leading colons.
  testing::TempDir home;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);  // the child inherits the mask and the pending signal
    testing::Child runner(testing::BinDir() + "/nolvo-wda-emulator",
                          {"--udid", kUDID, "--port", "0", "--state-dir", home.path}, {{"NOLVO_EMULATOR_HOME", home.path}});
    ::kill(runner.pid(), SIGTERM);
    // The mask is restored before any wait, so the rest of the test process receives SIGTERM
    // normally again.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    auto status = runner.WaitExit(20s);
    if (!status) ::kill(runner.pid(), SIGKILL);  // it would ignore another SIGTERM too
    ASSERT_TRUE(status.has_value()) << "the runner did not end\n" << runner.Stderr();
    // WIFEXITED is false for a process killed by the signal's default action, so only an orderly
    // exit with code 0 passes.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << runner.Stderr();
  }
}

// A runner's port may last have been served by another listener, e.g. the agent's forward to a phone in an earlier
// session, whose closed connections linger in TIME_WAIT there for a minute. The runner must listen there at once.
TEST(RunnerLifecycle, ListensOnAPortWhoseEarlierConnectionsLinger) {
  testing::TempDir home;
  int port = 0;
  {
    const int one = 1;
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    // The port stays zero, which makes the kernel choose a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so connecting before accept does
    // not block and one thread can play both sides.
    ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int sfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(sfd, 0);
    ::close(sfd);  // the serving side closes first, so its end lingers on the port
    char c;
    // A result of 0 means the other side's close has arrived. Only then is this end closed, which
    // fixes the order and leaves TIME_WAIT on the listening port.
    EXPECT_EQ(::recv(cfd, &c, 1, 0), 0);
    ::close(cfd);
    ::close(lfd);
  }
  RunnerProcess runner(kUDID, home.path, port);
  // The runner must hold exactly the requested port, not some other free one.
  ASSERT_EQ(runner.port, port) << runner.child.Stderr();
  auto c = wda::Client::New(runner.URL() + "/");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Status(Ctx()));
}

TEST_F(WdaContract, ExitFaultEndsTheProcess) {
  ASSERT_TRUE(Fault("exit"));
  // Waiting for the exit first means that the status call below cannot reach a runner that is
  // still shutting down.
  int status = runner->child.Wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  // With the process gone nothing answers on the port, and the call must report that as an error.
  EXPECT_FALSE(client->Status(Context::WithTimeout(Context::Background(), 2s)));
}

}  // namespace
}  // namespace nolvo::emulator
