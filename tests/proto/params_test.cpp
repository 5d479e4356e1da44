/*
 * Checks the parameter records in both directions: DecodeParams reads raw JSON text into a typed
 * record or returns an error, and ToJson writes a record with its keys in a fixed order. The
 * decoding tests cover key case, missing and null members, integer ranges, and the urls value that
 * may be one string or an array. The record table joins both directions by decoding the text it
 * has just encoded. The last tests cover params that are no object and strings with ill-formed
 * text.
 */
#include "proto/params.h"

#include <gtest/gtest.h>

#include <functional>

using namespace nolvo::proto;

namespace {

// Takes the ordered JSON type, so the text shows the keys in the order ToJson gave them; the wire
// order table depends on that.
std::string Dump(const nolvo::base::OrderedJson& j) { return j.dump(); }

TEST(ConnectParams, DecodesLenientlyWithServers) {
  auto p = DecodeParams<ConnectParams>(R"({
      "SESSIONID": "s1", "Width": 1280, "height": 720, "fps": 30, "unknown": {"x": 1},
      "iceServers": [
        {"urls": "stun:stun.example.org:3478"},
        {"URLS": ["turn:t.example.org?transport=udp", "turn:t.example.org?transport=tcp"],
         "username": "u", "Credential": "c"},
        {"urls": null},
        null
      ]})");
  ASSERT_TRUE(p) << p.error().message();
  // Four entries in give four servers out: a null entry and one with null urls both stay in the
  // list as empty servers. A single url string becomes a list of one.
  ConnectParams want{"s1", 1280, 720, 30,
                     {{{"stun:stun.example.org:3478"}, "", ""},
                      {{"turn:t.example.org?transport=udp", "turn:t.example.org?transport=tcp"}, "u", "c"},
                      {{}, "", ""},
                      {{}, "", ""}}};
  EXPECT_EQ(*p, want);
}

TEST(ConnectParams, MissingAndNullKeysLeaveZeroValues) {
  for (const char* raw : {"{}", "null", R"({"sessionId":null,"width":null,"iceServers":null})"}) {
    auto p = DecodeParams<ConnectParams>(raw);
    ASSERT_TRUE(p) << raw;
    // Compares with a default-built record, so members the text does not mention are checked as
    // well.
    EXPECT_EQ(*p, ConnectParams{}) << raw;
  }
}

// Null means different things by place: as the whole value it gives an empty list, but inside an
// array it becomes an empty string that keeps its position. One element of a wrong type fails the
// list, even after a good one.
TEST(URLList, StringArrayNullAndWrongTypes) {
  const struct {
    const char* urls;
    bool ok;
    URLList want;
  } cases[] = {
      {R"("stun:a")", true, {"stun:a"}},
      {R"(["stun:a"])", true, {"stun:a"}},
      {R"(["stun:a","turn:b"])", true, {"stun:a", "turn:b"}},
      {R"([])", true, {}},
      {"null", true, {}},
      {R"(["stun:a",null])", true, {"stun:a", ""}},
      {"5", false, {}},
      {"true", false, {}},
      {R"({"url":"stun:a"})", false, {}},
      {R"(["stun:a",5])", false, {}},
      {R"([["stun:a"]])", false, {}},
  };
  for (const auto& c : cases) {
    // Through the whole connect params: a bad urls value fails the whole record.
    const std::string raw = std::string(R"({"sessionId":"s","iceServers":[{"urls":)") + c.urls + "}]}";
    auto p = DecodeParams<ConnectParams>(raw);
    // The branches below read either the value or the error, so the test must stop here if the
    // outcome is not the expected one.
    ASSERT_EQ(p.has_value(), c.ok) << raw;
    if (c.ok) {
      ASSERT_EQ(p->iceServers.size(), 1u);
      EXPECT_EQ(p->iceServers[0].urls, c.want) << raw;
    } else {
      EXPECT_TRUE(p.error().message().starts_with("iceServers urls must be a string or array of strings: "))
          << p.error().message();
      // The message puts a prefix before an inner error, and that inner error must stay reachable
      // through cause().
      ASSERT_NE(p.error().cause(), nullptr);
    }
    // The same text given straight to DecodeURLList must have the same outcome as it had inside
    // the whole record.
    auto direct = DecodeURLList(std::string_view(c.urls));
    ASSERT_EQ(direct.has_value(), c.ok) << c.urls;
    if (c.ok) {
      EXPECT_EQ(*direct, c.want);
    }
  }
  // The loop compares just the prefix, because the rest varies with the wrong type found; here one
  // message is pinned in full.
  auto bad = DecodeURLList(std::string_view("5"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "iceServers urls must be a string or array of strings: json: cannot unmarshal number into a list of strings");
}

// An integer must be written as one: 7e2 equals 700 and still fails. 4294967296 is 2 to the power
// 32, which no 32-bit integer holds. A wrong type deep inside, such as a numeric username in one
// server, fails the whole record. The last rows are broken or empty text rather than wrong types.
TEST(ConnectParams, MalformedRecordsFail) {
  const char* cases[] = {
      R"({"sessionId":5})",
      R"({"width":"wide"})",
      R"({"fps":29.97})",
      R"({"sessionId":"s","width":1.0})",  // a float, integral or not, is no integer
      R"({"sessionId":"s","height":7e2})",
      R"({"height":4294967296})",
      R"({"iceServers":{"urls":"stun:a"}})",
      R"({"iceServers":["stun:a"]})",
      R"({"iceServers":[{"username":1}]})",
      R"([{"sessionId":"s"}])",
      R"("s")",
      R"({"sessionId":"s",})",
      R"({"sessionId":"s")",
      "",
  };
  for (const char* raw : cases) EXPECT_FALSE(DecodeParams<ConnectParams>(raw)) << raw;
}

// Absent and null both read as nullopt, while an empty string and 0 are real values. The
// difference matters because index 0 names the first media section: a missing index read as 0
// would tie the candidate to that section.
TEST(ICEParams, NullAndAbsentAreToldApartFromEmptyAndZero) {
  using Mid = std::optional<std::string>;
  using Index = std::optional<std::uint16_t>;
  const struct {
    const char* raw;
    Mid mid;
    Index index;
  } cases[] = {
      {R"({"sessionId":"s","candidate":"c"})", std::nullopt, std::nullopt},
      {R"({"sessionId":"s","candidate":"c","sdpMid":null,"sdpMLineIndex":null})", std::nullopt, std::nullopt},
      {R"({"sessionId":"s","candidate":"c","sdpMid":"","sdpMLineIndex":0})", "", 0},
      {R"({"sessionId":"s","candidate":"c","sdpMid":"0","sdpMLineIndex":1})", "0", 1},
      {R"({"SessionID":"s","CANDIDATE":"c","sdpmid":"video","SDPMLINEINDEX":65535})", "video", 65535},
  };
  for (const auto& c : cases) {
    auto p = DecodeParams<ICEParams>(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().message();
    EXPECT_EQ(p->sessionId, "s");
    EXPECT_EQ(p->candidate, "c");
    EXPECT_EQ(p->sdpMid, c.mid) << c.raw;
    EXPECT_EQ(p->sdpMLineIndex, c.index) << c.raw;
  }
  // The edges of a 16-bit unsigned index: 65535 decodes in the table above, while 65536 and -1
  // fail. 2.0 is refused although it is a whole number, because it is written as a float.
  for (const char* raw : {R"({"sdpMLineIndex":65536})", R"({"sdpMLineIndex":-1})", R"({"sdpMLineIndex":"1"})",
                          R"({"sdpMLineIndex":1.5})", R"({"sdpMLineIndex":2.0})", R"({"sdpMid":0})"}) {
    EXPECT_FALSE(DecodeParams<ICEParams>(raw)) << raw;
  }
  // Cut down to 16 bits, 70000 would turn into the plausible index 4464, so the range must be
  // checked on the full number. The message names the number, the field and the type.
  auto big = DecodeParams<ICEParams>(R"({"sdpMLineIndex":70000})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "json: cannot unmarshal number 70000 into field sdpMLineIndex of type uint16");
}

TEST(SessionRecords, DecodeCaseInsensitively) {
  // The key sessionIdx merely starts like sessionId. Folding case must still compare whole names,
  // or b would replace a.
  auto s = DecodeParams<SessionParams>(R"({"sessionid":"a","sessionIdx":"b"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessionId, "a");
  auto o = DecodeParams<OfferParams>(R"({"SDP":"v=0\r\n","sessionId":"a"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (OfferParams{"a", "v=0\r\n"}));
  EXPECT_FALSE(DecodeParams<OfferParams>(R"({"sdp":{"type":"offer"}})"));
}

// Each record is written with its keys in wire order, with the documented omissions, and reads back equal.
TEST(Records, WireOrderOmissionsAndRoundTrip) {
  // The records have different types, so each row hides its own behind two functions that deal in
  // text. Omission depends on the record: an incoming candidate leaves out sdpMid and
  // sdpMLineIndex when they are nullopt, whereas an outgoing one writes them even when empty and
  // 0.
  const struct {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
    std::function<bool(const std::string&)> roundTrip;
  } cases[] = {
      {"connect", [] { return Dump(ToJson(ConnectParams{"s", 1, 2, 3, {{{"stun:a"}, "", ""}, {{"turn:b", "turn:c"}, "u", "p"}}})); },
       R"({"sessionId":"s","width":1,"height":2,"fps":3,"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b","turn:c"],"username":"u","credential":"p"}]})",
       [](const std::string& t) {
         // A single url is written as an array, not as a bare string, and an empty username and
         // credential are left out. Reading the text back fills them with empty strings again, so
         // the records compare equal.
         return *DecodeParams<ConnectParams>(t) ==
                ConnectParams{"s", 1, 2, 3, {{{"stun:a"}, "", ""}, {{"turn:b", "turn:c"}, "u", "p"}}};
       }},
      {"connect zero", [] { return Dump(ToJson(ConnectParams{})); },
       R"({"sessionId":"","width":0,"height":0,"fps":0,"iceServers":[]})",
       [](const std::string& t) { return *DecodeParams<ConnectParams>(t) == ConnectParams{}; }},
      {"session", [] { return Dump(ToJson(SessionParams{"s"})); }, R"({"sessionId":"s"})",
       [](const std::string& t) { return *DecodeParams<SessionParams>(t) == SessionParams{"s"}; }},
      {"offer", [] { return Dump(ToJson(OfferParams{"s", "v=0"})); }, R"({"sessionId":"s","sdp":"v=0"})",
       [](const std::string& t) { return *DecodeParams<OfferParams>(t) == OfferParams{"s", "v=0"}; }},
      {"answer", [] { return Dump(ToJson(AnswerParams{"s", "v=0"})); }, R"({"sessionId":"s","sdp":"v=0"})",
       [](const std::string& t) { return *DecodeParams<AnswerParams>(t) == AnswerParams{"s", "v=0"}; }},
      {"ice in", [] { return Dump(ToJson(ICEParams{"s", "c", "", 0})); },
       R"({"sessionId":"s","candidate":"c","sdpMid":"","sdpMLineIndex":0})",
       [](const std::string& t) { return *DecodeParams<ICEParams>(t) == ICEParams{"s", "c", "", 0}; }},
      {"ice in, not given", [] { return Dump(ToJson(ICEParams{"s", "c", std::nullopt, std::nullopt})); },
       R"({"sessionId":"s","candidate":"c"})",
       [](const std::string& t) { return *DecodeParams<ICEParams>(t) == ICEParams{"s", "c", std::nullopt, std::nullopt}; }},
      {"ice out", [] { return Dump(ToJson(OutICEParams{"candidate:1", "0", 3, "s"})); },
       R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":3,"sessionId":"s"})",
       [](const std::string& t) { return *DecodeParams<OutICEParams>(t) == OutICEParams{"candidate:1", "0", 3, "s"}; }},
      {"ice out, no media id", [] { return Dump(ToJson(OutICEParams{"c", "", 0, "s"})); },
       R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0,"sessionId":"s"})",
       [](const std::string& t) { return *DecodeParams<OutICEParams>(t) == OutICEParams{"c", "", 0, "s"}; }},
      {"error full", [] { return Dump(ToJson(StreamErrorParams{"too_many_sessions", "concurrent viewer limit reached", "s", 2, 2})); },
       R"({"error":"too_many_sessions","message":"concurrent viewer limit reached","sessionId":"s","viewers":2,"max":2})",
       [](const std::string& t) {
         // With counts and a session id set, all five keys appear. The bare row below drops
         // viewers, max and sessionId at their zero values but keeps the empty message.
         return *DecodeParams<StreamErrorParams>(t) ==
                StreamErrorParams{"too_many_sessions", "concurrent viewer limit reached", "s", 2, 2};
       }},
      {"error bare", [] { return Dump(ToJson(StreamErrorParams{"capture_lost", "", "", 0, 0})); },
       R"({"error":"capture_lost","message":""})",
       [](const std::string& t) { return *DecodeParams<StreamErrorParams>(t) == StreamErrorParams{"capture_lost", "", "", 0, 0}; }},
      {"stopped", [] { return Dump(ToJson(StreamStoppedParams{"stopped", "s"})); }, R"({"reason":"stopped","sessionId":"s"})",
       [](const std::string& t) { return *DecodeParams<StreamStoppedParams>(t) == StreamStoppedParams{"stopped", "s"}; }},
      {"stopped empty", [] { return Dump(ToJson(StreamStoppedParams{})); }, "{}",
       [](const std::string& t) { return *DecodeParams<StreamStoppedParams>(t) == StreamStoppedParams{}; }},
  };
  for (const auto& c : cases) {
    const std::string text = c.encode();
    EXPECT_EQ(text, c.want) << c.name;
    // Decodes the text just produced and not the expected one, so this checks what ToJson really
    // wrote even if the comparison above has failed.
    EXPECT_TRUE(c.roundTrip(text)) << c.name;
  }
}

TEST(Params, NullOrNonObjectParams) {
  auto s = DecodeParams<SessionParams>("null");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessionId, "");
  // The first four are valid JSON but no object; the last two are malformed, one unclosed and one
  // with a bad escape. Unlike null, none of them may pass as an empty record.
  for (const char* raw : {"[]", "1", R"("s")", "true", "{", R"({"sessionId":"\uZZZZ"})"}) {
    EXPECT_FALSE(DecodeParams<SessionParams>(raw)) << raw;
  }
  // Text our scanner accepts but the value decoder cannot represent is an error, never an exception.
  EXPECT_FALSE(DecodeParams<SessionParams>(R"({"sessionId":"s","n":1e400})"));
  auto illFormed = DecodeParams<SessionParams>("{\"sessionId\":\"\xff\"}");
  ASSERT_TRUE(illFormed);
  EXPECT_EQ(illFormed->sessionId, "\uFFFD");
}

}  // namespace

// Ill-formed UTF-8 and lone surrogates in a string read as U+FFFD; they fail neither the field nor the record.
TEST(Params, IllFormedTextReadsAsReplacementCharacters) {
  // In the second row the byte C3 needs a continuation byte and finds a bracket, so C3 alone is
  // replaced and the bracket stays. In the fourth, dc00 is a lone low surrogate and is replaced,
  // while the pair after it joins into U+1F600. The last row has its bad bytes under an unknown
  // key, where they must not disturb sdp.
  const struct {
    std::string raw, sdp;
  } cases[] = {
      {"{\"sessionId\":\"s\",\"sdp\":\"a\xff" "b\"}", "a\uFFFD" "b"},
      {"{\"sessionId\":\"s\",\"sdp\":\"\xc3(\\u00e9\"}", "\uFFFD(\u00e9"},
      {R"({"sessionId":"s","sdp":"x\ud800y"})", "x\uFFFDy"},
      {R"({"sessionId":"s","sdp":"\udc00\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {"{\"sessionId\":\"s\",\"junk\":\"\xed\xa0\x80\",\"sdp\":\"v=0\"}", "v=0"},
  };
  for (const auto& c : cases) {
    auto p = DecodeParams<OfferParams>(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().message();
    EXPECT_EQ(p->sessionId, "s");
    EXPECT_EQ(p->sdp, c.sdp) << c.raw;
  }
}
