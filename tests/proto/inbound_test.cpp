/*
 * Checks how DecodeInbound turns the text of one frame into an Inbound record: what counts as a
 * command, which parts stay raw text, and which message an undecodable frame gives. The two tables
 * run frames through it and compare fields or error text. The nesting test runs on a thread with a
 * small stack and also covers ParseJson, which takes the raw params in a second step. The last
 * test passes the decoded id on to the reply encoders and expects the same bytes in the reply.
 */
#include "proto/inbound.h"

#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

#include "proto/outbound.h"

using nolvo::proto::DecodeInbound;
using nolvo::proto::EncodeErrorReply;
using nolvo::proto::EncodeResultReply;
using nolvo::proto::Inbound;

namespace {

// One row of the envelope table: a frame and what must come out of it. Raw text keeps its quotes
// and inner blanks, so a string id is expected with the quotes around it. An id given as null is
// the text null, which differs from the empty text of an absent id.
struct FrameCase {
  std::string frame;
  bool command;
  std::string id;      // raw id text, "" when absent
  std::string method;
  std::string params;  // raw params text, "" when absent
};

// Duplicate keys follow two rules. Among exact keys the last wins: ids 1 then 2 give 2. Without an
// exact key the first folded match wins: iD 2 then Id 3 give 2. An exact key beats a folded one
// even when its value is null, so Id 1 with id null is no command.
TEST(DecodeInbound, EnvelopeTable) {
  const FrameCase cases[] = {
      // What makes a command: any present id except the literal null.
      {R"({"id":null,"method":"webrtc/ice","params":{"sessionId":"s"}})", false, "null", "webrtc/ice",
       R"({"sessionId":"s"})"},
      {R"({"method":"webrtc/keepAlive","params":{"sessionId":"s"}})", false, "", "webrtc/keepAlive",
       R"({"sessionId":"s"})"},
      {R"({"id":0,"method":"tap"})", true, "0", "tap", ""},
      {R"({"id":"","method":"tap"})", true, R"("")", "tap", ""},
      {R"({"id":"null","method":"tap"})", true, R"("null")", "tap", ""},
      {R"({"id":false})", true, "false", "", ""},
      {R"({"id":3,"method":"webrtc/ice","params":{}})", true, "3", "webrtc/ice", "{}"},
      // Ids keep their exact text, whatever the number format.
      {R"({"id":1.0,"method":"time"})", true, "1.0", "time", ""},
      {R"({"id":1e3,"method":"time"})", true, "1e3", "time", ""},
      {R"({"id":-0.50E+02})", true, "-0.50E+02", "", ""},
      {R"({"id":123456789012345678901234567890})", true, "123456789012345678901234567890", "", ""},
      {R"({"id":1e400})", true, "1e400", "", ""},
      {R"({"id":"x"})", true, R"("x")", "", ""},
      {R"({"id":"\u0078\/"})", true, R"("\u0078\/")", "", ""},
      {R"({"id":{"a":1}})", true, R"({"a":1})", "", ""},
      {"{ \"id\" :\t{ \"a\" : [1, 2] } ,\n\"method\":\"state\" }", true, R"({ "a" : [1, 2] })", "state", ""},
      // A command without a method is still a command, with an empty method.
      {R"({"id":7})", true, "7", "", ""},
      {R"({"id":7,"method":null})", true, "7", "", ""},
      // Params: absent, null, any value, malformed inner content is caught by the frame scan (below).
      {R"({"method":"stream/stop","params":null})", false, "", "stream/stop", "null"},
      {R"({"method":"stream/stop","params":[1, 2]})", false, "", "stream/stop", "[1, 2]"},
      {R"({"method":"stream/stop","params":"text"})", false, "", "stream/stop", R"("text")"},
      // Keys match without regard to case; an exact key wins; unknown keys are ignored.
      {R"({"ID":5,"METHOD":"tap","Params":{}})", true, "5", "tap", "{}"},
      {R"({"Id":1,"id":null,"method":"webrtc/ice"})", false, "null", "webrtc/ice", ""},
      {R"({"iD":2,"Id":3})", true, "2", "", ""},
      {R"({"id":1,"id":2})", true, "2", "", ""},
      {R"({"jsonrpc":"2.0","extra":{"id":9},"method":"x"})", false, "", "x", ""},
      // Escapes in keys and in the method are decoded.
      {R"({"\u0069d":4,"meth\u006fd":"webrtc\/ice"})", true, "4", "webrtc/ice", ""},
      // Bytes that are not UTF-8 do not make a frame undecodable.
      {"{\"id\":\"\xff\",\"method\":\"a\xffz\"}", true, "\"\xff\"", "a\xEF\xBF\xBDz", ""},
      {"  {}\r\n", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto in = DecodeInbound(c.frame);
    // Stops the test at a frame that fails to decode, since there is then no record for the checks
    // below to read.
    ASSERT_TRUE(in) << c.frame << ": " << in.error().message();
    // Checked apart from the id text, because a non-empty id does not make a command: the text
    // null is present, yet IsCommand must be false.
    EXPECT_EQ(in->IsCommand(), c.command) << c.frame;
    EXPECT_EQ(in->id, c.id) << c.frame;
    EXPECT_EQ(in->method, c.method) << c.frame;
    EXPECT_EQ(in->params, c.params) << c.frame;
    // Params given as a literal null count as present, since their text is four characters long;
    // an absent key leaves the text empty.
    EXPECT_EQ(in->HasParams(), !c.params.empty()) << c.frame;
  }
}

// Two kinds of failure are pinned by their full message: broken syntax, and valid JSON of the
// wrong type. In the number 01 the zero already ends the value, so the 1 is reported as a stray
// character after the pair. Params are kept as raw text but their syntax is still checked, as the
// trailing comma inside them shows. A wrong type under the key Method is reported under the field
// name method.
TEST(DecodeInbound, UndecodableFrames) {
  const struct {
    std::string frame;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"null", "json: cannot unmarshal null into an object"},
      {"[]", "json: cannot unmarshal array into an object"},
      {"42", "json: cannot unmarshal number into an object"},
      {R"("frame")", "json: cannot unmarshal string into an object"},
      {R"({"id":1)", "unexpected end of JSON input"},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id":01})", "invalid character '1' after object key:value pair"},
      {R"({"id":1} {})", "invalid character '{' after top-level value"},
      {R"({id:1})", "invalid character 'i' looking for beginning of object key string"},
      {R"({"id" 1})", "invalid character '1' after object key"},
      {"{\"id\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"id":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"id":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"id":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"id":-})", "invalid character '}' in numeric literal"},
      {R"({"id":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"id":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"params":{"a":1,}})", "invalid character '}' looking for beginning of object key string"},
      {R"({"params":[1 2]})", "invalid character '2' after array element"},
      {R"({"params":'x'})", R"(invalid character '\'' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {R"({"method":5})", "json: cannot unmarshal number into field method of type string"},
      {R"({"Method":{"a":1}})", "json: cannot unmarshal object into field method of type string"},
      {R"({"method":["a"]})", "json: cannot unmarshal array into field method of type string"},
  };
  for (const auto& c : cases) {
    auto in = DecodeInbound(c.frame);
    ASSERT_FALSE(in) << c.frame;
    EXPECT_EQ(in.error().message(), c.error) << c.frame;
  }
}

// Runs fn on a thread with the stack a secondary thread gets on macOS.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 512 KiB; it must be set before pthread_create, because a thread's stack size is fixed when it
  // starts.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // fn has to travel through the void pointer instead.
  auto call = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The thread gets the address of the caller's fn, not a copy, so the join below must come before
  // this function returns. The cast drops const for the void pointer, and call puts it back before
  // use.
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(DecodeInbound, NestingIsBoundedAndWhatPassesIsSafeOnASmallStack) {
  // The depth includes the outer object, so nested(512) is one object around 511 arrays, and its
  // params taken alone are 511 deep.
  auto nested = [](std::size_t depth) {
    return R"({"method":"tap","id":1,"params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  OnSmallStack([&] {
    // At the limit: decoded, and its params parsed, moved and dropped as a command's handling does.
    auto in = DecodeInbound(nested(512));
    ASSERT_TRUE(in) << in.error().message();
    auto params = nolvo::base::ParseJson(in->params);
    ASSERT_TRUE(params) << params.error().message();
    nolvo::base::Json moved = std::move(*params);
    std::size_t depth = 0;
    // Follows the first element downwards. A level is counted before the empty check, so the
    // innermost array is included and the total is 511. The break has to come before the step, as
    // the innermost array has no element 0.
    for (const nolvo::base::Json* j = &moved; j->is_array(); j = &(*j)[0]) {
      ++depth;
      if (j->empty()) break;
    }
    EXPECT_EQ(depth, 511u);

    // One level too deep, far too deep, and about a million brackets that are never closed. The
    // last must give the depth error and not the one for unexpected end of input, so the limit has
    // to act during the scan.
    for (const std::string& frame : {nested(513), nested(20000), std::string(1 << 20, '[')}) {
      auto deep = DecodeInbound(frame);
      ASSERT_FALSE(deep);
      EXPECT_EQ(deep.error().message(), "exceeded max depth");
    }
    // The same bound where JSON from a runner or a server is read.
    auto raw = nolvo::base::ParseJson(std::string(20000, '[') + std::string(20000, ']'));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "exceeded max depth");
    // Brackets inside strings are plain text. If the escaped quote were taken for the end of its
    // string, the bracket and brace after it would break the parse.
    EXPECT_TRUE(nolvo::base::ParseJson(R"({"a":"[[[[[[","b":[{"c":"\"[{"}]})"));
  });
}

// The reply to a command carries the command's id exactly as it arrived.
TEST(DecodeInbound, ReplyEchoesTheIdByteForByte) {
  // Ids that would change if they were parsed and written again: 1.0 and 1e3 could lose their
  // spelling, 18446744073709551616 is one more than a 64-bit unsigned integer holds, and the array
  // has blanks between its tokens.
  const char* ids[] = {"0", "1.0", "1e3", "-0.0", "18446744073709551616", R"("")", R"("x")", R"("\u00e9")",
                       R"({"a":1})", R"([ 1 , {"b" : null} ])", "true"};
  for (const char* id : ids) {
    const std::string frame = std::string(R"({"method":"nope","id":)") + id + "}";
    auto in = DecodeInbound(frame);
    ASSERT_TRUE(in) << frame;
    ASSERT_TRUE(in->IsCommand()) << frame;
    auto err = EncodeErrorReply(in->id, "boom");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, std::string(R"({"id":)") + id + R"(,"status":"error","error":"boom"})");
    auto ok = EncodeResultReply(in->id, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::string(R"({"id":)") + id + R"(,"status":"success","result":null})");
  }
}

}  // namespace
