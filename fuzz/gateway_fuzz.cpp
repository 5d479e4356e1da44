// Gateway frames as the agent reads them: the envelope, the params of every signal and notification record (read
// back from what they write), the command params as the device commands read them, and the error reply that
// echoes a command's id byte for byte.
//
// Input: one frame, as the gateway sends it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "proto/inbound.h"
#include "proto/json_text.h"
#include "proto/outbound.h"
#include "proto/params.h"
#include "wda/base64.h"

namespace {

using namespace nolvo;
using base::Json;

// A record that decodes is written and read back unchanged.
template <class T>
void checkParams(std::string_view raw) {
  auto p = proto::DecodeParams<T>(raw);
  if (!p) return;
  const std::string written = proto::ToJson(*p).dump();
  auto again = proto::DecodeParams<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *p);
}

// The device commands read their params leniently: anything but an object counts as no params, and each field
// they know is read on its own (a field of the wrong type leaves its zero value).
void checkCommandParams(std::string_view raw) {
  auto parsed = base::ParseJson(raw.empty() ? std::string_view("{}") : raw);
  const Json p = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  for (const char* key : {"x", "y", "startX", "startY", "endX", "endY", "duration", "action", "key_code"}) {
    std::int64_t v = 0;
    (void)base::JsonFields(p).Int(key, v).Finish();
  }
  for (const char* key : {"text", "package"}) {
    std::string v;
    (void)base::JsonFields(p).Str(key, v).Finish();
  }
  bool clear = false;
  (void)base::JsonFields(p).Bool("clear", clear).Finish();
  std::string b64;
  (void)base::JsonFields(p).Str("base64_text", b64).Finish();
  if (auto text = wda::Base64Decode(b64)) {
    auto again = wda::Base64Decode(wda::Base64Encode(*text));
    FUZZ_CHECK(again && *again == *text);
  }
  std::vector<std::string> urls;
  if (const Json* u = base::JsonMember(p, "urls"); u && u->is_array()) {
    for (const auto& v : *u) {
      if (!v.is_string()) break;
      urls.push_back(v.get<std::string>());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = fuzz::AsText(data, size);
  auto in = proto::DecodeInbound(frame);
  if (!in) return 0;
  FUZZ_CHECK(in->IsCommand() == (!in->id.empty() && in->id != "null"));

  // Every params record, whatever the method: the method picks one, and each must survive any text.
  checkParams<proto::ConnectParams>(in->params);
  checkParams<proto::SessionParams>(in->params);
  checkParams<proto::OfferParams>(in->params);
  checkParams<proto::AnswerParams>(in->params);
  checkParams<proto::ICEParams>(in->params);
  checkParams<proto::OutICEParams>(in->params);
  checkParams<proto::StreamErrorParams>(in->params);
  checkParams<proto::StreamStoppedParams>(in->params);
  checkParams<proto::ICEServer>(in->params);
  (void)proto::DecodeURLList(std::string_view(in->params));
  checkCommandParams(in->params);

  if (in->IsCommand()) {
    // The reply carries the id exactly as it came and the message as a valid string.
    const std::string message = proto::UnsupportedMethodMessage(in->method);
    auto reply = proto::EncodeErrorReply(in->id, message);
    FUZZ_CHECK(reply.has_value());
    auto members = proto::ObjectMembersText(*reply);
    FUZZ_CHECK(members.has_value());
    const auto* id = proto::FindMemberText(*members, "id");
    FUZZ_CHECK(id != nullptr && id->value == in->id);
    const auto* err = proto::FindMemberText(*members, "error");
    FUZZ_CHECK(err != nullptr && proto::UnquoteJsonString(err->value) == message);
    // A runner's JSON passes through as a raw result; the params text stands in for one.
    if (in->HasParams()) {
      auto raw = proto::EncodeRawResultReply(in->id, in->params);
      FUZZ_CHECK(raw.has_value());
      FUZZ_CHECK(proto::ObjectMembersText(*raw).has_value());
    }
  }
  return 0;
}
