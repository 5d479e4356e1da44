/*
 * Converts between the parameters of protocol messages and the structs that hold them. Raw text
 * passes through ParseParamsJson, which validates, repairs and then parses it. A FromJson overload
 * binds keys to struct members through a JsonFields chain, and the chain's Finish supplies the
 * status. ToJson goes the other way into ordered JSON, adding members in the sequence they are to
 * be written, so reordering its assignments changes the frame.
 */
#include "proto/params.h"

#include "proto/json_text.h"

namespace nolvo::proto {

using base::Error;
using base::Fail;
using base::Json;
using base::JsonFields;
using base::OrderedJson;
using base::Result;
using base::Status;

namespace {

// Puts the accepted forms in front and keeps the underlying cause at the end, so the different
// ways a list can fail share one wording.
Error URLListError(const Error& cause) {
  return base::Wrapf(cause, "iceServers urls must be a string or array of strings: {}", cause.message());
}

// A field of type uint16: integers from 0 to 65535 (a float such as 1.0 is not one).
std::function<Status(const Json&)> Uint16Field(std::string_view key, std::uint16_t& out) {
  // Captures the key as a view and the target by reference, so both must outlive the returned
  // function. The callers here pass string literals and use the function within the same FromJson
  // call.
  return [key, &out](const Json& v) -> Status {
    std::optional<std::int64_t> n;
    // Unsigned numbers are tested first because the library also reports them as integers, and a
    // huge one read as int64 could turn negative. A value of 65536 leaves n empty and so ends in
    // the error below.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() <= 0xFFFF) n = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      n = v.get<std::int64_t>();
    }
    if (!n || *n < 0 || *n > 0xFFFF) {
      // Numbers are quoted in the message, so 70000, -1 and 1.0 can be told apart; other values
      // are named by type only.
      if (v.is_number()) return Fail(base::Errorf("json: cannot unmarshal number {} into field {} of type uint16", v.dump(), key));
      return Fail(base::Errorf("json: cannot unmarshal {} into field {} of type uint16", base::JsonTypeName(v), key));
    }
    out = static_cast<std::uint16_t>(*n);
    return {};
  };
}

}  // namespace

// Accepts the forms a sender may use: null gives an empty list, a single string a list of one, and
// an array one entry for each element. One element of another type fails the whole list.
Result<URLList> DecodeURLList(const Json& value) {
  URLList urls;
  if (value.is_null()) return urls;
  if (value.is_string()) {
    urls.push_back(value.get<std::string>());
    return urls;
  }
  if (!value.is_array()) {
    return Fail(URLListError(base::Errorf("json: cannot unmarshal {} into a list of strings", base::JsonTypeName(value))));
  }
  for (const auto& e : value) {
    if (e.is_string()) urls.push_back(e.get<std::string>());
    else if (e.is_null()) urls.emplace_back();  // lenient: a null element is the zero string
    else return Fail(URLListError(base::Errorf("json: cannot unmarshal {} into a list element of type string", base::JsonTypeName(e))));
  }
  return urls;
}

Result<URLList> DecodeURLList(std::string_view raw) noexcept {
  try {
    auto j = ParseParamsJson(raw);
    // Text that does not parse is reported with the same wording as a value of the wrong type.
    if (!j) return Fail(URLListError(j.error()));
    return DecodeURLList(*j);
  } catch (const std::exception& e) {
    return Fail(base::Errorf("decode urls: {}", e.what()));
  }
}

Result<Json> ParseParamsJson(std::string_view raw) noexcept {
  try {
    // Our own scanner first: it names the offending character the way the frame decoder does.
    if (auto st = ValidateJsonText(raw); !st) return Fail(st.error());
    // Repair comes between the two checks: it expects text already known to be valid, and the
    // strict parser after it would throw on ill-formed UTF-8 or a lone surrogate.
    const std::string text = WellFormedJsonText(raw);
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {  // numbers out of range, ill-formed UTF-8, allocation
    return Fail(base::Errorf("invalid JSON: {}", e.what()));
  }
}

Status FromJson(const Json& j, ICEServer& out) {
  return JsonFields(j)
      .With("urls",
            [&](const Json& v) -> Status {
              // Decoded into a local first, so a refused list leaves out.urls as it was.
              auto urls = DecodeURLList(v);
              if (!urls) return Fail(urls.error());
              out.urls = std::move(*urls);
              return {};
            })
      .Str("username", out.username)
      .Str("credential", out.credential)
      .Finish();
}

Status FromJson(const Json& j, ConnectParams& out) {
  return JsonFields(j)
      .Str("sessionId", out.sessionId)
      .Int("width", out.width)
      .Int("height", out.height)
      .Int("fps", out.fps)
      .With("iceServers",
            [&](const Json& v) -> Status {
              if (!v.is_array()) {
                return Fail(base::Errorf("json: cannot unmarshal {} into field iceServers of type array",
                                         base::JsonTypeName(v)));
              }
              // Collected apart from out, so one bad entry fails the message without leaving a
              // partly filled server list behind.
              std::vector<ICEServer> servers;
              for (const auto& e : v) {
                // A new object for each entry keeps the username or credential of one server from
                // carrying over to the next.
                ICEServer s;
                if (auto st = FromJson(e, s); !st) return st;
                servers.push_back(std::move(s));
              }
              out.iceServers = std::move(servers);
              return {};
            })
      .Finish();
}

Status FromJson(const Json& j, SessionParams& out) { return JsonFields(j).Str("sessionId", out.sessionId).Finish(); }

Status FromJson(const Json& j, OfferParams& out) {
  return JsonFields(j).Str("sessionId", out.sessionId).Str("sdp", out.sdp).Finish();
}

Status FromJson(const Json& j, AnswerParams& out) {
  return JsonFields(j).Str("sessionId", out.sessionId).Str("sdp", out.sdp).Finish();
}

Status FromJson(const Json& j, ICEParams& out) {
  // A plain number for the field to write into, since the target is optional. The flag beside it
  // is needed because 0 is a valid index and cannot stand for a missing one.
  std::uint16_t index = 0;
  bool hasIndex = false;
  auto st = JsonFields(j)
                .Str("sessionId", out.sessionId)
                .Str("candidate", out.candidate)
                .OptStr("sdpMid", out.sdpMid)
                .With("sdpMLineIndex",
                      [&, field = Uint16Field("sdpMLineIndex", index)](const Json& v) -> Status {
                        // Set before the value is checked, which does no harm: the index is copied
                        // out only when the whole decode has succeeded too.
                        hasIndex = true;
                        return field(v);
                      })
                .Finish();
  if (st && hasIndex) out.sdpMLineIndex = index;
  return st;
}

// Here the index is a plain number rather than an optional one, so the field writes straight into
// out, and only after the range check has passed.
Status FromJson(const Json& j, OutICEParams& out) {
  return JsonFields(j)
      .Str("candidate", out.candidate)
      .Str("sdpMid", out.sdpMid)
      .With("sdpMLineIndex", Uint16Field("sdpMLineIndex", out.sdpMLineIndex))
      .Str("sessionId", out.sessionId)
      .Finish();
}

Status FromJson(const Json& j, StreamErrorParams& out) {
  return JsonFields(j)
      .Str("error", out.error)
      .Str("message", out.message)
      .Str("sessionId", out.sessionId)
      .Int("viewers", out.viewers)
      .Int("max", out.max)
      .Finish();
}

Status FromJson(const Json& j, StreamStoppedParams& out) {
  return JsonFields(j).Str("reason", out.reason).Str("sessionId", out.sessionId).Finish();
}

OrderedJson ToJson(const ICEServer& p) {
  OrderedJson j = OrderedJson::object();
  // Written in list form even if it arrived as a single string: "urls":"a" comes back as
  // "urls":["a"].
  j["urls"] = p.urls;
  // Empty credentials are left out, so a server that needs none carries just its urls.
  if (!p.username.empty()) j["username"] = p.username;
  if (!p.credential.empty()) j["credential"] = p.credential;
  return j;
}

OrderedJson ToJson(const ConnectParams& p) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = p.sessionId;
  j["width"] = p.width;
  j["height"] = p.height;
  j["fps"] = p.fps;
  OrderedJson servers = OrderedJson::array();
  for (const auto& s : p.iceServers) servers.push_back(ToJson(s));
  j["iceServers"] = std::move(servers);
  return j;
}

OrderedJson ToJson(const SessionParams& p) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = p.sessionId;
  return j;
}

OrderedJson ToJson(const OfferParams& p) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = p.sessionId;
  j["sdp"] = p.sdp;
  return j;
}

OrderedJson ToJson(const AnswerParams& p) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = p.sessionId;
  j["sdp"] = p.sdp;
  return j;
}

OrderedJson ToJson(const ICEParams& p) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = p.sessionId;
  j["candidate"] = p.candidate;
  // Tests whether a value is set, not whether it is empty: an empty sdpMid or an index of 0 is
  // still written.
  if (p.sdpMid) j["sdpMid"] = *p.sdpMid;
  if (p.sdpMLineIndex) j["sdpMLineIndex"] = *p.sdpMLineIndex;
  return j;
}

OrderedJson ToJson(const OutICEParams& p) {
  OrderedJson j = OrderedJson::object();
  // All four members are written unconditionally, unlike in ICEParams, where the two sdp members
  // may be missing.
  j["candidate"] = p.candidate;
  j["sdpMid"] = p.sdpMid;
  j["sdpMLineIndex"] = p.sdpMLineIndex;
  j["sessionId"] = p.sessionId;
  return j;
}

OrderedJson ToJson(const StreamErrorParams& p) {
  OrderedJson j = OrderedJson::object();
  j["error"] = p.error;
  j["message"] = p.message;
  // Empty and zero values are dropped, so a reader cannot tell a count of 0 from one that was not
  // given. The error and message members are there in either case.
  if (!p.sessionId.empty()) j["sessionId"] = p.sessionId;
  if (p.viewers != 0) j["viewers"] = p.viewers;
  if (p.max != 0) j["max"] = p.max;
  return j;
}

OrderedJson ToJson(const StreamStoppedParams& p) {
  OrderedJson j = OrderedJson::object();
  // With both members empty the result is still an object, "{}", and not null.
  if (!p.reason.empty()) j["reason"] = p.reason;
  if (!p.sessionId.empty()) j["sessionId"] = p.sessionId;
  return j;
}

}  // namespace nolvo::proto
