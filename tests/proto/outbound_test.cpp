/*
 * Pins the exact text of outbound frames: signals with a numeric id, notifications without an id,
 * and replies that carry the command's raw id and a status. Params are built with ToJson, results
 * are plain or raw JSON, and Must unwraps what the encoder returns. Whole strings are compared, so
 * a changed key order or a missing key fails the test. The last two tests cover invalid ids and
 * ill-formed UTF-8.
 */
#include "proto/outbound.h"

#include <gtest/gtest.h>

#include <limits>

#include "proto/methods.h"
#include "proto/params.h"

using namespace nolvo::proto;
using nolvo::base::Json;

namespace {

// Unwraps an encoder's result. On an error it records a failure with the message and returns an
// empty string, so the remaining checks still run and no missing value is read.
template <class R>
std::string Must(const R& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(Outbound, SignalShape) {
  EXPECT_EQ(Must(EncodeSignal(1, kMethodAnswer, ToJson(AnswerParams{"s1", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}))),
            R"({"id":1,"method":"webrtc/answer","params":{"sessionId":"s1","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}})");
  // The largest 64-bit unsigned id must keep all its digits; a double would round it up to
  // 18446744073709551616. The empty sdpMid and the index 0 are written, not left out.
  EXPECT_EQ(Must(EncodeSignal(std::numeric_limits<std::uint64_t>::max(), kMethodICE,
                              ToJson(OutICEParams{"candidate:0 1 UDP 1 10.0.0.1 5000 typ host", "", 0, "s1"}))),
            R"({"id":18446744073709551615,"method":"webrtc/ice","params":{"candidate":"candidate:0 1 UDP 1 10.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,"sessionId":"s1"}})");
}

// Zero counts and an empty reason are left out: the capture failure with 0 and 0 has neither
// viewers nor max, and the last row has just the session id.
TEST(Outbound, NotificationShapes) {
  const struct {
    std::string_view method;
    nolvo::base::OrderedJson params;
    std::string want;
  } cases[] = {
      {kMethodStreamReady, ToJson(SessionParams{"s1"}), R"({"method":"stream/ready","params":{"sessionId":"s1"}})"},
      {kMethodStreamError, ToJson(StreamErrorParams{std::string(kErrTooManySessions), std::string(kMsgTooManySessions), "s3", 2, 2}),
       R"({"method":"stream/error","params":{"error":"too_many_sessions","message":"concurrent viewer limit reached","sessionId":"s3","viewers":2,"max":2}})"},
      {kMethodStreamError, ToJson(StreamErrorParams{std::string(kErrCaptureStartFailed), "start screencapture: EOF", "s1", 0, 0}),
       R"({"method":"stream/error","params":{"error":"capture_start_failed","message":"start screencapture: EOF","sessionId":"s1"}})"},
      {kMethodStreamStopped, ToJson(StreamStoppedParams{std::string(kReasonEvictedForCapacity), "s1"}),
       R"({"method":"stream/stopped","params":{"reason":"evicted_for_capacity","sessionId":"s1"}})"},
      {kMethodStreamStopped, ToJson(StreamStoppedParams{"", "s1"}), R"({"method":"stream/stopped","params":{"sessionId":"s1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Must(EncodeNotification(c.method, c.params)), c.want);
}

TEST(Outbound, ReplyShapes) {
  // A command without a result still writes "result": null; an empty error text still writes "error".
  EXPECT_EQ(Must(EncodeResultReply("7", Json())), R"({"id":7,"status":"success","result":null})");
  EXPECT_EQ(Must(EncodeErrorReply("7", "")), R"({"id":7,"status":"error","error":""})");
  EXPECT_EQ(Must(EncodeResultReply(R"("a")", "2024-01-02T03:04:05+00:00")),
            R"({"id":"a","status":"success","result":"2024-01-02T03:04:05+00:00"})");
  // Objects the agent builds as maps come out in alphabetical key order.
  Json apps = Json::array({Json{{"packageName", "com.example"}, {"label", "Example"}}});
  EXPECT_EQ(Must(EncodeResultReply("1", apps)),
            R"({"id":1,"status":"success","result":[{"label":"Example","packageName":"com.example"}]})");
  EXPECT_EQ(Must(EncodeResultReply("1", Json::array())), R"({"id":1,"status":"success","result":[]})");
  // Raw results keep their member order and lose only the blanks between tokens.
  EXPECT_EQ(Must(EncodeRawResultReply("1.0", "{ \"phone_state\" : {\"z\": 1, \"a\": \"x y\"},\n \"a11y_tree\": [] }")),
            R"({"id":1.0,"status":"success","result":{"phone_state":{"z":1,"a":"x y"},"a11y_tree":[]}})");
  // Empty raw text means no result and becomes null, while the unclosed object below must give an
  // error, as copying it would break the whole reply.
  EXPECT_EQ(Must(EncodeRawResultReply("1", "")), R"({"id":1,"status":"success","result":null})");
  EXPECT_FALSE(EncodeRawResultReply("1", "{\"a\":"));
  // Error texts are escaped as JSON strings.
  EXPECT_EQ(Must(EncodeErrorReply("2", UnsupportedMethodMessage("x\"y"))),
            R"({"id":2,"status":"error","error":"method \"x\\\"y\" is not supported on an agent-connected iOS device"})");
  EXPECT_EQ(UnsupportedMethodMessage(""), R"(method "" is not supported on an agent-connected iOS device)");
}

// The id goes into the reply as raw text, so anything but a single JSON value would spoil the
// frame: 1 2 is two values, and 'x' has the wrong quotes.
TEST(Outbound, ReplyNeedsAValidId) {
  for (const char* id : {"", "{", "1 2", "'x'"}) {
    EXPECT_FALSE(EncodeErrorReply(id, "e")) << id;
    EXPECT_FALSE(EncodeResultReply(id, Json())) << id;
    EXPECT_FALSE(EncodeRawResultReply(id, "1")) << id;
  }
}

TEST(Outbound, IllFormedUTF8IsReplacedNotFatal) {
  EXPECT_EQ(Must(EncodeErrorReply("1", "bad \xff byte")), "{\"id\":1,\"status\":\"error\",\"error\":\"bad \xEF\xBF\xBD byte\"}");
  // The byte C3 opens a two-byte sequence that the end of the string cuts short. It becomes U+FFFD
  // inside params just as in an error text.
  EXPECT_EQ(Must(EncodeNotification(kMethodStreamReady, ToJson(SessionParams{"s\xC3"}))),
            "{\"method\":\"stream/ready\",\"params\":{\"sessionId\":\"s\xEF\xBF\xBD\"}}");
  // Valid UTF-8 is written as is, not escaped.
  EXPECT_EQ(Must(EncodeErrorReply("1", "caf\xC3\xA9")), "{\"id\":1,\"status\":\"error\",\"error\":\"caf\xC3\xA9\"}");
}

}  // namespace
