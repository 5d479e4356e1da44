/*
 * Drives Client over HTTP against servers inside the test process and checks both directions: what
 * the requests contain, and which value or error text is made from the replies. Most client tests
 * use FakeRunner, which looks up a canned reply by request target and offers a ready client; tests
 * of timing or broken bodies write their own FakeServer handlers. DiscoverTest scripts /status and
 * /session as sequences of replies, since session discovery may ask twice. Replies have to be set
 * before the call that needs them. The last tests check JSON forms without a server.
 */
#include "wda/client.h"

#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"

using namespace std::chrono_literals;
using nolvo::base::Context;
using nolvo::base::ContextPtr;
using nolvo::base::Is;
using nolvo::base::OrderedJson;
using nolvo::testing::FakeServer;
using nolvo::wda::ActionItem;
using nolvo::wda::CaptureConfig;
using nolvo::wda::CaptureSession;
using nolvo::wda::Client;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A runner stand-in answering each request target (path as sent) with a canned status and body (200 {"value":null} by default).
class FakeRunner {
 public:
  // The catch-all handler is registered before Start, and the URL is read after it. The reply is
  // copied out under the lock, so a Reply call for the same target cannot change it while the
  // response is being written.
  FakeRunner() {
    srv_.Any(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::pair<int, std::string> reply{200, R"({"value":null})"};
      {
        std::lock_guard lk(mu_);
        if (auto it = replies_.find(req.target); it != replies_.end()) reply = it->second;
      }
      res.status = reply.first;
      res.set_content(reply.second, "application/json");
    });
    srv_.Start();
    auto c = Client::New(srv_.URL());
    EXPECT_TRUE(c) << c.error().message();
    client = *c;
  }
  // The key must be the target as the client sends it, percent escapes included, such as
  // /session/S%201/wda/getPasteboard. A reply stays until another for the same path replaces it.
  void Reply(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<nolvo::testing::SeenRequest> Seen() { return srv_.Seen(); }
  std::string URL() const { return srv_.URL(); }

  std::shared_ptr<Client> client;

 private:
  FakeServer srv_;
  std::mutex mu_;  // guards replies_
  std::map<std::string, std::pair<int, std::string>> replies_;
};

ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 10s); }

}  // namespace

TEST(WdaNew, BaseURLChecks) {
  struct Case {
    std::string in;
    std::string base;  // empty: an error is expected
    std::string host;
    std::string error_prefix;
  } cases[] = {
      {"http://127.0.0.1:8100", "http://127.0.0.1:8100", "127.0.0.1", ""},
      {"http://127.0.0.1:8100///", "http://127.0.0.1:8100", "127.0.0.1", ""},
      {"HTTPS://[::1]:8100/", "HTTPS://[::1]:8100", "::1", ""},
      {"http://device.local/wda/", "http://device.local/wda", "device.local", ""},
      {"ftp://127.0.0.1/", "", "", "wda: base URL must be http(s), got \"ftp\""},
      {"localhost:8100", "", "", "wda: base URL must be http(s), got \"localhost\""},
      {"", "", "", "wda: base URL must be http(s), got \"\""},
      {"127.0.0.1:8100", "", "", "wda: bad base URL \"127.0.0.1:8100\": parse \"127.0.0.1:8100\": "},
      {"http://a b/", "", "", "wda: bad base URL \"http://a b/\": "},
  };
  for (const auto& c : cases) {
    auto got = Client::New(c.in);
    if (c.base.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_THAT(got.error().message(), StartsWith(c.error_prefix)) << c.in;
      // A prefix ending in a space expects the parser's own reason after it; that text is not
      // fixed here, just required to be present.
      if (c.error_prefix.back() == ' ') {
        EXPECT_GT(got.error().message().size(), c.error_prefix.size());
      }
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ((*got)->BaseURL(), c.base);
      EXPECT_EQ((*got)->Host(), c.host);
    }
  }
}

TEST(WdaClient, TrailingSlashGivesTheSameRequests) {
  FakeRunner runner;
  for (std::string suffix : {"", "/", "//"}) {
    auto c = Client::New(runner.URL() + suffix);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Status(Ctx()));
  }
  for (const auto& r : runner.Seen()) EXPECT_EQ(r.path, "/status");
}

TEST(WdaClient, GetSendsNoBodyAndPostWithoutBodySendsEmptyObject) {
  FakeRunner runner;
  // The body given here must be dropped: a GET goes out without body, content type or
  // Content-Length.
  ASSERT_TRUE(runner.client->Do(Ctx(), "GET", "/x", OrderedJson{{"ignored", 1}}, nullptr));
  ASSERT_TRUE(runner.client->Do(Ctx(), "POST", "/y", std::nullopt, nullptr));
  auto seen = runner.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_FALSE(seen[0].has_content_length);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].content_type, "application/json");
}

TEST(WdaClient, EveryOperationSendsItsRequest) {
  FakeRunner runner;
  // Canned values for operations that decode their reply. StartCapture fails without a port and
  // Screenshot without a string, so the default null value would not do for them.
  runner.Reply("/nolvo/screencapture/start", 200, R"({"value":{"id":3,"port":7000}})");
  runner.Reply("/session/S%201/wda/getPasteboard", 200, R"({"value":""})");
  runner.Reply("/screenshot", 200, R"({"value":"iVBO"})");
  runner.Reply("/session/S%201/element/active", 200, R"({"value":{"ELEMENT":"E"}})");
  runner.Reply("/wda/device/info", 200, R"({"value":{"timeZone":"UTC"}})");
  auto& c = *runner.client;
  std::vector<ActionItem> tap = {ActionItem::PointerDown(10, 20), ActionItem::Pause(60), ActionItem::PointerUp()};

  // Wrapping the calls as bool lets operations with different result types share a table. In the
  // rows, fps and bitrate of 0 are left out of the start request; session S 1 is sent as S%201 and
  // element E/1 as E%2F1, so that the slash does not split the path; the typed text is sent as one
  // string in an array; pasteboard text travels as base64, where the bytes 68 C3 A9 become aMOp.
  struct Case {
    std::function<bool()> call;
    std::string method, path, body;
  } cases[] = {
      {[&] { return bool(c.Status(Ctx())); }, "GET", "/status", ""},
      {[&] { return bool(c.StartCapture(Ctx(), CaptureConfig{100, 200, 0, 0, ""})); }, "POST",
       "/nolvo/screencapture/start", R"({"codec":"h264","framing":"scrcpy","height":200,"width":100})"},
      {[&] { return bool(c.StartCapture(Ctx(), CaptureConfig{100, 200, 60, 8000000, "h265"})); }, "POST",
       "/nolvo/screencapture/start",
       R"({"bitrate":8000000,"codec":"h265","fps":60,"framing":"scrcpy","height":200,"width":100})"},
      {[&] { return bool(c.StopCapture(Ctx(), 7)); }, "POST", "/nolvo/screencapture/7/stop", "{}"},
      {[&] { return bool(c.ForceKeyframe(Ctx(), 7)); }, "POST", "/nolvo/screencapture/7/keyframe", "{}"},
      {[&] { return bool(c.SetBitrate(Ctx(), 7, 2000000)); }, "POST", "/nolvo/screencapture/7/bitrate",
       R"({"bitrate":2000000})"},
      {[&] { return bool(c.PerformActions(Ctx(), tap)); }, "POST", "/nolvo/actions",
       R"([{"type":"pointerDown","x":10,"y":20,"pointerId":1},{"type":"pause","duration":60,"pointerId":1},)"
       R"({"type":"pointerUp","pointerId":1}])"},
      {[&] { return bool(c.PressHome(Ctx())); }, "POST", "/wda/homescreen", "{}"},
      {[&] { return bool(c.PressAppSwitcher(Ctx())); }, "POST", "/nolvo/appswitcher", "{}"},
      {[&] { return bool(c.SendKeys(Ctx(), "S 1", "hi \"x\"")); }, "POST", "/session/S%201/wda/keys",
       R"({"value":["hi \"x\""]})"},
      {[&] { return bool(c.LaunchApp(Ctx(), "S 1", "com.example.app")); }, "POST", "/session/S%201/wda/apps/launch",
       R"({"bundleId":"com.example.app"})"},
      {[&] { return bool(c.TerminateApp(Ctx(), "S 1", "com.example.app")); }, "POST",
       "/session/S%201/wda/apps/terminate", R"({"bundleId":"com.example.app"})"},
      {[&] { return bool(c.NolvoState(Ctx())); }, "GET", "/nolvo/state", ""},
      {[&] { return bool(c.Screenshot(Ctx())); }, "GET", "/screenshot", ""},
      {[&] { return bool(c.GetPasteboard(Ctx(), "S 1")); }, "POST", "/session/S%201/wda/getPasteboard",
       R"({"contentType":"plaintext"})"},
      {[&] { return bool(c.SetPasteboard(Ctx(), "S 1", "h\xC3\xA9llo")); }, "POST",
       "/session/S%201/wda/setPasteboard", R"({"content":"aMOpbGxv","contentType":"plaintext"})"},
      {[&] { return bool(c.ActiveElement(Ctx(), "S 1")); }, "GET", "/session/S%201/element/active", ""},
      {[&] { return bool(c.ClearElement(Ctx(), "S 1", "E/1")); }, "POST", "/session/S%201/element/E%2F1/clear", "{}"},
      {[&] { return bool(c.DeviceTimeZone(Ctx())); }, "GET", "/wda/device/info", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    EXPECT_TRUE(tc.call()) << tc.path;
    auto seen = runner.Seen();
    // One more request per row proves that an operation sends exactly one, and keeps seen[i]
    // within range.
    ASSERT_EQ(seen.size(), i + 1) << tc.path;
    EXPECT_EQ(seen[i].method, tc.method) << tc.path;
    EXPECT_EQ(seen[i].target, tc.path);
    EXPECT_EQ(seen[i].body, tc.body) << tc.path;
    EXPECT_EQ(seen[i].content_type, tc.method == "POST" ? "application/json" : "") << tc.path;
  }
}

TEST(WdaClient, RunnerErrorsCarryTheCutBodyAndMarkInvalidSessions) {
  FakeRunner runner;
  std::string body(500, 'x');
  // Cycling letters make the place of the cut visible: with a uniform body, a cut that started
  // late would look the same. The last character kept, at index 299, is n.
  for (int i = 0; i < 500; ++i) body[i] = static_cast<char>('a' + i % 26);
  // The blanks around the body are removed before the cut, so the 300 characters counted start at
  // its first letter.
  runner.Reply("/session/gone/wda/keys", 404, "  " + body + "\n");
  auto st = runner.client->SendKeys(Ctx(), "gone", "hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wda: POST /session/gone/wda/keys: HTTP 404: " + body.substr(0, 300) + "...");
  EXPECT_TRUE(nolvo::wda::IsInvalidSession(st.error()));

  runner.Reply("/wda/homescreen", 500, R"({"value":{"error":"unknown error","message":"boom"}})");
  st = runner.client->PressHome(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(wda: POST /wda/homescreen: HTTP 500: {"value":{"error":"unknown error","message":"boom"}})");
  EXPECT_FALSE(nolvo::wda::IsInvalidSession(st.error()));

  // IsInvalidSession goes by the text of the error, as these errors carry nothing else. HTTP 404
  // is matched as a substring, which is why HTTP 4040 counts too.
  struct Case {
    const char* text;
    bool invalid;
  } cases[] = {{"wda: GET /x: HTTP 404: nope", true},
               {"wda: POST /x: HTTP 400: {\"error\":\"Invalid Session Id\"}", true},
               {"wda: POST /x: HTTP 500: boom", false},
               {"HTTP 4040", true}};
  for (const auto& c : cases) EXPECT_EQ(nolvo::wda::IsInvalidSession(nolvo::base::Error(c.text)), c.invalid) << c.text;
}

TEST(WdaClient, NullValueDecodesTheWholeEnvelope) {
  FakeRunner runner;
  // With a null or absent value the result is decoded from the whole envelope, so a runner that
  // puts timeZone at the top level works as well. A value that is present wins over its
  // neighbours, as the last reply shows.
  runner.Reply("/wda/device/info", 200, R"({"value":null,"timeZone":"Europe/Paris"})");
  auto zone = runner.client->DeviceTimeZone(Ctx());
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(*zone, "Europe/Paris");

  runner.Reply("/wda/device/info", 200, R"({"timeZone":"Asia/Tokyo"})");
  EXPECT_EQ(runner.client->DeviceTimeZone(Ctx()).value(), "Asia/Tokyo");
  runner.Reply("/wda/device/info", 200, R"({"value":{"timeZone":"America/New_York"},"timeZone":"x"})");
  EXPECT_EQ(runner.client->DeviceTimeZone(Ctx()).value(), "America/New_York");
}

TEST(WdaClient, DecodeFailuresNameThePathAndQuoteTheText) {
  FakeRunner runner;
  // The word after the path tells what was being decoded: value for the inner member, response
  // once a null value sent the decoder to the whole body. The offending text follows in brackets,
  // trimmed of surrounding blanks.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"value":5})", "wda: decode /screenshot value: json: cannot unmarshal number into a string (5)"},
      {R"({"value":null})",
       "wda: decode /screenshot response: json: cannot unmarshal object into a string ({\"value\":null})"},
      {"  not json  ", "wda: decode /screenshot response: invalid JSON (not json)"},
  };
  for (const auto& c : cases) {
    runner.Reply("/screenshot", 200, c.body);
    auto got = runner.client->Screenshot(Ctx());
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The envelope decoder reports its own word.
  runner.Reply("/status", 200, R"({"sessionId":5})");
  auto id = runner.client->DiscoverSession(Ctx());
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), StartsWith("wda: decode /status envelope: json: cannot unmarshal number"));
  EXPECT_THAT(id.error().message(), HasSubstr("({\"sessionId\":5})"));
}

TEST(WdaClient, StartCaptureNeedsAPort) {
  FakeRunner runner;
  runner.Reply("/nolvo/screencapture/start", 200,
               R"({"value":{"id":5,"codec":"h265","framing":"scrcpy","width":1170,"height":2532,"fps":60,)"
               R"("bitrate":8000000,"port":7001,"clients":0,"source":"replaykit"}})");
  auto s = runner.client->StartCapture(Ctx(), CaptureConfig{1170, 2532, 60, 8000000, "h265"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (CaptureSession{5, "h265", "scrcpy", 1170, 2532, 60, 8000000, 7001, 0, "replaykit"}));

  // HTTP 200 is not enough: a session with port 0 counts as a failure. Numbers missing from the
  // reply appear as zero in the message, here FPS, Bitrate and Clients.
  runner.Reply("/nolvo/screencapture/start", 200,
               R"({"value":{"id":5,"codec":"h264","framing":"scrcpy","width":100,"height":200,"port":0}})");
  s = runner.client->StartCapture(Ctx(), CaptureConfig{100, 200, 0, 0, ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "wda: start returned no capture port (session {ID:5 Codec:h264 Framing:scrcpy Width:100 Height:200 FPS:0 "
            "Bitrate:0 Port:0 Clients:0 Source:})");
}

TEST(WdaClient, StopOfAnUnknownCaptureSucceeds) {
  FakeRunner runner;
  // A stop that finds the session gone has reached its goal, so this 400 counts as success; the
  // 500 below, with another message, stays an error.
  runner.Reply("/nolvo/screencapture/9/stop", 400,
               R"({"value":{"error":"invalid argument","message":"There is no screen capture session with id 9"}})");
  EXPECT_TRUE(runner.client->StopCapture(Ctx(), 9));
  runner.Reply("/nolvo/screencapture/9/stop", 500, R"({"value":{"message":"encoder stuck"}})");
  auto st = runner.client->StopCapture(Ctx(), 9);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("wda: POST /nolvo/screencapture/9/stop: HTTP 500: "));
  // Other operations on an unknown id fail.
  runner.Reply("/nolvo/screencapture/9/keyframe", 400, R"({"value":{"message":"There is no screen capture session with id 9"}})");
  EXPECT_FALSE(runner.client->ForceKeyframe(Ctx(), 9));
}

TEST(WdaClient, Pasteboard) {
  FakeRunner runner;
  const std::string path = "/session/S/wda/getPasteboard";
  // Padding is required: aGk= gives hi, while aGk is refused and reported at byte 0. In a!k= the
  // reported position is that of the exclamation mark, 1.
  struct Case {
    std::string body;
    std::optional<std::string> text;  // nullopt: error
    std::string error;
  } cases[] = {
      {R"({"value":""})", "", ""},
      {R"({"value":"aMOpbGxv"})", "h\xC3\xA9llo", ""},
      {R"({"value":"aGk="})", "hi", ""},
      {R"({"value":"aGk"})", std::nullopt, "wda: decode pasteboard: illegal base64 data at input byte 0"},
      {R"({"value":"a!k="})", std::nullopt, "wda: decode pasteboard: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    runner.Reply(path, 200, c.body);
    auto got = runner.client->GetPasteboard(Ctx(), "S");
    if (c.text) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(WdaClient, StateAndScreenBounds) {
  FakeRunner runner;
  const std::string tree = R"({"type":"Application","boundsInScreen":{"left":0,"top":0,"right":390,"bottom":844},"children":[]})";
  runner.Reply("/nolvo/state", 200, R"({"value":{"a11y_tree":)" + tree + R"(,"phone_state":{"zeta":1,"alpha":2}}})");
  auto size = runner.client->ScreenPixelBounds(Ctx());
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(size->Width, 390);
  EXPECT_EQ(size->Height, 844);
  auto state = runner.client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->A11yTree.dump(), tree);  // passed on with the runner's key order
  EXPECT_EQ(state->PhoneState.dump(), R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(state->Width, 390);

  // Zero bounds are an error for ScreenPixelBounds, which has to return a usable size, but not for
  // NolvoState, which still passes on the tree and phone state and reports 0 by 0.
  runner.Reply("/nolvo/state", 200, R"({"value":{"a11y_tree":{"boundsInScreen":{"right":0,"bottom":0}},"phone_state":{}}})");
  size = runner.client->ScreenPixelBounds(Ctx());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), "wda: /nolvo/state returned no usable root bounds (0x0)");
  state = runner.client->NolvoState(Ctx());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Width, 0);
  EXPECT_EQ(state->Height, 0);

  runner.Reply("/nolvo/state", 200, R"({"value":{"phone_state":{"locked":false}}})");
  state = runner.client->NolvoState(Ctx());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->A11yTree.is_null());
  EXPECT_EQ(state->PhoneState.dump(), R"({"locked":false})");
  size = runner.client->ScreenPixelBounds(Ctx());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), "wda: /nolvo/state returned no usable root bounds (0x0)");
}

TEST(WdaClient, ActiveElementPrefersTheLegacyKey) {
  FakeRunner runner;
  const std::string path = "/session/S/element/active";
  // The long key is the element identifier of the W3C WebDriver standard. A reply may hold both
  // keys, and then ELEMENT decides: A, not B. A reply with neither is a success without an
  // element.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"value":{"ELEMENT":"A","element-6066-11e4-a52e-4f735466cecf":"B"}})", "A"},
      {R"({"value":{"ELEMENT":"","element-6066-11e4-a52e-4f735466cecf":"B"}})", "B"},
      {R"({"value":{}})", ""},
  };
  for (const auto& c : cases) {
    runner.Reply(path, 200, c.body);
    auto got = runner.client->ActiveElement(Ctx(), "S");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(WdaClient, BodiesAreCutAtFourMiB) {
  FakeRunner runner;
  // Roundtrip hands back the raw bytes, so the cut itself can be measured: 1000 bytes too many
  // come back as exactly the limit, without an error.
  runner.Reply("/big", 200, std::string(nolvo::wda::kMaxResponseBody + 1000, 'b'));
  auto bytes = runner.client->Roundtrip(Ctx(), "GET", "/big", std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), nolvo::wda::kMaxResponseBody);

  // A screenshot over the limit is cut, so it no longer decodes.
  runner.Reply("/screenshot", 200, R"({"value":")" + std::string(nolvo::wda::kMaxResponseBody, 'A') + R"("})");
  auto png = runner.client->Screenshot(Ctx());
  ASSERT_FALSE(png);
  // The cut removes the closing quote and brace, which makes the text invalid JSON. The message
  // quotes just the beginning of it, hence the dots at the end.
  EXPECT_THAT(png.error().message(), StartsWith("wda: decode /screenshot response: invalid JSON ({\"value\":\"AAAA"));
  EXPECT_THAT(png.error().message(), testing::EndsWith("AAA...)"));
}

TEST(WdaClient, TransportFailuresAndContextEnds) {
  FakeServer srv;
  srv.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    srv.Hold();
    res.set_content("{}", "application/json");
  });
  srv.Start();
  auto client = Client::New(srv.URL()).value();

  auto ctx = Context::WithCancel(Context::Background());
  // The thread takes its own copy of the context pointer and cancels about 100 ms later, so Cancel
  // has to interrupt a call that is already waiting.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = client->Status(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), nolvo::base::kCanceled));
  EXPECT_EQ(st.error().message(), "wda: GET /status: Get \"" + srv.URL("/status") + "\": context canceled");

  // The same wait ended by a deadline yields kDeadlineExceeded in place of kCanceled, so callers
  // can tell the two apart.
  st = client->Status(Context::WithTimeout(Context::Background(), 150ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), nolvo::base::kDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "wda: GET /status: Get \"" + srv.URL("/status") + "\": context deadline exceeded");

  auto closed = Client::New("http://127.0.0.1:1").value();
  st = closed->PressHome(Ctx());
  ASSERT_FALSE(st);
  // Just the part before the system's own connect error is compared, since that text depends on
  // the platform.
  EXPECT_THAT(st.error().message(), StartsWith("wda: POST /wda/homescreen: Post \"http://127.0.0.1:1/wda/homescreen\": "));
}

TEST(WdaClient, ABodyCutShortIsAReadFailure) {
  FakeServer srv;
  srv.svr().Get("/nolvo/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // These 9 bytes are the start of an envelope, sent after the status and headers. The
      // deadline therefore strikes while the body is read, and the error says read and not GET.
      sink.write("{\"value\":", 9);
      srv.Hold();
      sink.done();
      return true;
    });
  });
  srv.Start();
  auto client = Client::New(srv.URL()).value();
  auto state = client->NolvoState(Context::WithTimeout(Context::Background(), 1s));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "wda: read /nolvo/state response: context deadline exceeded");
  EXPECT_TRUE(Is(state.error(), nolvo::base::kDeadlineExceeded));
}

// Session discovery against a runner whose /status and /session answers are scripted per call.
class DiscoverTest : public testing::Test {
 protected:
  // The handlers are registered before the server starts, but look at status_ and create_ when a
  // request arrives, so a test may fill them after SetUp and change them between calls.
  void SetUp() override {
    srv_.Get("/status", [this](const httplib::Request&, httplib::Response& res) { Answer(status_, status_calls_, res); });
    srv_.Post("/session", [this](const httplib::Request&, httplib::Response& res) {
      if (create_delay_ > 0ms) std::this_thread::sleep_for(create_delay_);
      Answer(create_, create_calls_, res);
    });
    srv_.Start();
    client_ = Client::New(srv_.URL()).value();
  }
  struct Reply {
    int status;
    std::string body;
  };
  // Replies in call order; the last one repeats.
  void Answer(const std::vector<Reply>& script, std::atomic<int>& calls, httplib::Response& res) {
    // With two replies, calls 0, 1 and 2 get entries 0, 1 and 1. The script must hold at least one
    // reply: for an empty one size() - 1 wraps around and the index is out of range.
    int n = calls++;
    const Reply& r = script[std::min<std::size_t>(n, script.size() - 1)];
    res.status = r.status;
    res.set_content(r.body, "application/json");
  }

  FakeServer srv_;
  std::shared_ptr<Client> client_;
  std::vector<Reply> status_, create_;
  // Atomic because the handlers count on server threads while the test reads and resets. Going
  // back to 0 restarts a script from its first reply.
  std::atomic<int> status_calls_{0}, create_calls_{0};
  std::chrono::milliseconds create_delay_{0};
};

TEST_F(DiscoverTest, ReusesTheRunnersSession) {
  // The top-level sessionId is preferred to the one inside value.
  status_ = {{200, R"({"sessionId":"top","value":{"sessionId":"nested","ready":true}})"}};
  EXPECT_EQ(client_->DiscoverSession(Ctx()).value(), "top");
  status_ = {{200, R"({"sessionId":"","value":{"sessionId":"nested"}})"}};
  status_calls_ = 0;
  EXPECT_EQ(client_->DiscoverSession(Ctx()).value(), "nested");
  EXPECT_EQ(create_calls_.load(), 0);
}

TEST_F(DiscoverTest, CreatesASessionWhenNoneExists) {
  // A null sessionId with no nested one means there is no session yet, so creation follows.
  status_ = {{200, R"({"sessionId":null,"value":{"ready":true}})"}};
  create_ = {{200, R"({"sessionId":"fresh","value":{"sessionId":"fresh","capabilities":{}}})"}};
  EXPECT_EQ(client_->DiscoverSession(Ctx()).value(), "fresh");
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/session");
  EXPECT_EQ(seen[1].body, R"({"capabilities":{"alwaysMatch":{}}})");

  create_ = {{200, R"({"value":{"sessionId":"inner"}})"}};
  EXPECT_EQ(client_->DiscoverSession(Ctx()).value(), "inner");

  create_ = {{200, R"({"value":{}})"}};
  auto id = client_->DiscoverSession(Ctx());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "wda: session create returned no sessionId");
}

TEST_F(DiscoverTest, SessionAlreadyExistsFallsBackToStatus) {
  // The race is played out in three steps: /status shows no session, creation is refused because
  // one has appeared, and the second look at /status finds raced.
  status_ = {{200, R"({"sessionId":null})"}, {200, R"({"sessionId":"raced"})"}};
  create_ = {{500, R"({"value":{"message":"Session Already Exists"}})"}};
  EXPECT_EQ(client_->DiscoverSession(Ctx()).value(), "raced");
  EXPECT_EQ(status_calls_.load(), 2);

  // When /status still has none, the creation error stands.
  status_ = {{200, R"({"sessionId":null})"}};
  status_calls_ = 0;
  auto id = client_->DiscoverSession(Ctx());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), R"(wda: POST /session: HTTP 500: {"value":{"message":"Session Already Exists"}})");

  // Other creation failures do not look at /status again.
  create_ = {{500, R"({"value":{"message":"no"}})"}};
  // Counts afresh: a result of 1 means that /status was asked before creation and not again after
  // it.
  status_calls_ = 0;
  EXPECT_FALSE(client_->DiscoverSession(Ctx()));
  EXPECT_EQ(status_calls_.load(), 1);
}

TEST_F(DiscoverTest, CreationHasItsOwnTimeLimit) {
  status_ = {{200, R"({"sessionId":null})"}};
  create_ = {{200, R"({"sessionId":"slow"})"}};
  // Longer than the caller's 1 s deadline, so success proves that creation is not bound by it.
  create_delay_ = 2s;
  auto id = client_->DiscoverSession(Context::WithTimeout(Context::Background(), 1s));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "slow");
}

TEST(WdaActions, ItemsKeepTheirKeyOrder) {
  // The arguments of PointerMove are x, y and duration, so 5, 600 and 300 end up under those keys;
  // a key that an item has no use for is left out.
  std::vector<ActionItem> swipe = {ActionItem::PointerDown(0, 0), ActionItem::PointerMove(5, 600, 300),
                                   ActionItem::Pause(800), ActionItem::PointerUp()};
  EXPECT_EQ(nolvo::wda::ToJson(swipe).dump(),
            R"([{"type":"pointerDown","x":0,"y":0,"pointerId":1},)"
            R"({"type":"pointerMove","x":5,"y":600,"duration":300,"pointerId":1},)"
            R"({"type":"pause","duration":800,"pointerId":1},{"type":"pointerUp","pointerId":1}])");
}

TEST(WdaCapture, SessionJsonRoundTrip) {
  CaptureSession s{9, "h264", "annexb", 640, 480, 30, 1500000, 7100, 2, "screenshot"};
  // Reading back proves that the two directions agree; the dump below pins the key names and their
  // order, which a matching mistake on both sides would hide.
  auto back = nolvo::wda::CaptureSessionFromJson(nolvo::base::Json(nolvo::wda::ToJson(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(nolvo::wda::ToJson(s).dump(),
            R"({"id":9,"codec":"h264","framing":"annexb","width":640,"height":480,"fps":30,"bitrate":1500000,)"
            R"("port":7100,"clients":2,"source":"screenshot"})");
  // A port of the wrong type is an error and is not read as 0.
  EXPECT_FALSE(nolvo::wda::CaptureSessionFromJson(nolvo::base::Json{{"port", "x"}}));
}
