/*
 * Talks to the runner over HTTP with JSON bodies. Endpoint methods build a path and body and go
 * through Do or DoRaw, which share Roundtrip for sending and then hand the parsed answer to a
 * decoder that fills the caller's local result. Do unwraps the envelope's "value", while DoRaw
 * keeps the whole envelope for session ids, which may sit beside it. Failures come back as errors
 * whose text carries the path and often part of the body, and some callers decide by that text, so
 * its wording matters.
 */
#include "wda/client.h"

#include <boost/url/parse.hpp>

#include "base/http.h"
#include "base/text.h"
#include "wda/base64.h"

namespace nolvo::wda {

using base::Context;
using base::ContextPtr;
using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

namespace {

// Error texts quote bodies trimmed and cut to this many bytes.
constexpr std::size_t kErrorBodyCut = 300;

std::string Excerpt(std::string_view text) { return base::Truncate(base::TrimSpace(text), kErrorBodyCut); }

// Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string Dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// The member named key: an exact match first, else one whose name matches ignoring ASCII case.
const OrderedJson* Member(const OrderedJson& obj, std::string_view key) {
  // The pointer returned leads into obj and is valid only while obj lives unchanged; null means no
  // such member or not an object.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  std::string want = base::ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

Result<OrderedJson> Parse(std::string_view text) { return base::ParseOrderedJson(text); }

// Ids taken from the runner or the caller go into paths escaped, so they can never change the route.
std::string Segment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    // Bytes outside the unreserved set become % and two hex digits: '/' is 0x2F and turns into
    // "%2F", so it can't split the segment.
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string SessionPath(std::string_view session, std::string_view rest) {
  return "/session/" + Segment(session) + std::string(rest);
}

std::string CapturePath(std::int64_t id, std::string_view action) {
  return fmt::format("/nolvo/screencapture/{}/{}", id, action);
}

Client::Decoder StringInto(std::string& out) {
  // The decoder keeps a reference to out, so out must outlive it; on a type mismatch out is left
  // untouched.
  return [&out](const OrderedJson& v) -> base::Status {
    if (!v.is_string()) return Fail(base::Errorf("json: cannot unmarshal {} into a string", base::JsonTypeName(Json(v))));
    out = v.get<std::string>();
    return {};
  };
}

// Decodes an object with the lenient field decoder.
Client::Decoder FieldsInto(std::function<base::Status(base::JsonFields&)> fill) {
  return [fill = std::move(fill)](const OrderedJson& v) -> base::Status {
    // JsonFields works on base::Json, so the value is converted first, into a local that lives
    // until fill returns.
    Json j(v);
    base::JsonFields f(j);
    return fill(f);
  };
}

// The session ids of /status and of session creation: the top-level one wins over the one inside "value".
struct SessionEnvelope {
  std::string top;
  std::string nested;
  std::string ID() const { return top.empty() ? nested : top; }
  // The decoder captures this, so the envelope must stay in place until the request has finished.
  Client::Decoder Decoder() {
    return FieldsInto([this](base::JsonFields& f) {
      return f.Str("sessionId", top)
          .With("value", [this](const Json& value) { return base::JsonFields(value).Str("sessionId", nested).Finish(); })
          .Finish();
    });
  }
};

// a11y_tree.boundsInScreen.right and .bottom, 0 where missing or not numbers.
void RootBounds(const OrderedJson& tree, int& width, int& height) {
  const OrderedJson* bounds = Member(tree, "boundsInScreen");
  auto num = [&](std::string_view key) {
    const OrderedJson* v = bounds != nullptr ? Member(*bounds, key) : nullptr;
    if (v == nullptr || !v->is_number()) return 0;
    double d = v->get<double>();
    // The range check comes before the cast because converting a double that doesn't fit an int is
    // undefined. Fractions are cut off, so 1170.9 gives 1170; zero, negative and huge values give
    // 0.
    return d > 0 && d < 2e9 ? static_cast<int>(d) : 0;
  };
  width = num("right");
  height = num("bottom");
}

}  // namespace

// Works on the text Roundtrip produces, where a 404 answer reads "wda: POST /session/...: HTTP
// 404: ...". Changing that format would stop callers from noticing a stale session.
bool IsInvalidSession(const Error& err) {
  std::string text = base::ToLower(err.message());
  return text.find("http 404") != std::string::npos || text.find("invalid session") != std::string::npos;
}

Result<std::shared_ptr<Client>> Client::New(std::string_view base_url) {
  std::string text(base_url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Relative references parse too, so an address without a scheme gets past this step and is
  // caught by the scheme check: "localhost:8100" parses with "localhost" as its scheme.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    Error cause(fmt::format("parse {}: {}", base::Quote(text), parsed.error().message()));
    return Fail(base::Wrapf(cause, "wda: bad base URL {}: {}", base::Quote(base_url), cause));
  }
  std::string scheme = base::ToLower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") {
    return Fail(base::Errorf("wda: base URL must be http(s), got {}", base::Quote(scheme)));
  }
  // The parse result is only a view into text, so the host has to be copied out before text is
  // moved into the client.
  std::string host = parsed->host_address();
  return std::shared_ptr<Client>(new Client(std::move(text), std::move(host)));
}

Result<std::string> Client::Roundtrip(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                      const std::optional<OrderedJson>& body) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.max_body = kMaxResponseBody;
  // For methods other than GET and HEAD a missing body becomes "{}", so the content type always
  // comes with valid JSON.
  if (method != "GET" && method != "HEAD") {
    try {
      req.body = body ? Dump(*body) : std::string("{}");
    } catch (const std::exception& e) {
      Error cause(e.what());
      return Fail(base::Wrapf(cause, "wda: marshal {} body: {}", path, cause));
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = base::HttpDo(ctx, req);
  if (!resp) {
    const Error& err = resp.error();
    // A failure while reading the answer gets its own wording and is unwrapped to its cause, which
    // tells it apart from a request that got no answer at all.
    if (base::Is(err, base::kHttpBodyRead) && err.cause() != nullptr) {
      return Fail(base::Wrapf(*err.cause(), "wda: read {} response: {}", path, *err.cause()));
    }
    return Fail(base::Wrapf(err, "wda: {} {}: {}", method, path, err));
  }
  // Anything outside 2xx is an error, redirects included. The excerpt puts the runner's own
  // message in the error text, which StopCapture and DiscoverSession search.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(base::Errorf("wda: {} {}: HTTP {}: {}", method, path, resp->status, Excerpt(resp->body)));
  }
  return std::move(resp->body);
}

base::Status Client::Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
                  const std::optional<OrderedJson>& body, const Decoder& target) {
  auto bytes = Roundtrip(ctx, method, path, body);
  if (!bytes) return Fail(bytes.error());
  // Without a target the body is not even parsed, so a 2xx status alone means success.
  if (!target) return {};
  auto whole = Parse(*bytes);
  if (whole) {
    const OrderedJson* value = Member(*whole, "value");
    // Once a non-null "value" is found, its decoding result is final; a failure there does not
    // fall back to the whole body.
    if (value != nullptr && !value->is_null()) {
      if (auto st = target(*value); !st) {
        return Fail(base::Wrapf(st.error(), "wda: decode {} value: {} ({})", path, st.error(), Excerpt(Dump(*value))));
      }
      return {};
    }
  }
  // Reached when the body isn't valid JSON, or has no "value" or a null one. For {"value": null,
  // "sessionId": "x"} the target gets the whole object. A body cut at kMaxResponseBody normally
  // ends up here as a parse error.
  base::Status st = whole ? target(*whole) : base::Status(Fail(whole.error()));
  if (!st) return Fail(base::Wrapf(st.error(), "wda: decode {} response: {} ({})", path, st.error(), Excerpt(*bytes)));
  return {};
}

base::Status Client::DoRaw(const ContextPtr& ctx, std::string_view method, std::string_view path,
                     const std::optional<OrderedJson>& body, const Decoder& target) {
  auto bytes = Roundtrip(ctx, method, path, body);
  if (!bytes) return Fail(bytes.error());
  if (!target) return {};
  auto whole = Parse(*bytes);
  base::Status st = whole ? target(*whole) : base::Status(Fail(whole.error()));
  if (!st) return Fail(base::Wrapf(st.error(), "wda: decode {} envelope: {} ({})", path, st.error(), Excerpt(*bytes)));
  return {};
}

base::Status Client::Status(const ContextPtr& ctx) { return Do(ctx, "GET", "/status", std::nullopt, nullptr); }

Result<CaptureSession> Client::StartCapture(const ContextPtr& ctx, const CaptureConfig& cfg) {
  CaptureSession s;
  auto st = Do(ctx, "POST", "/nolvo/screencapture/start", OrderedJson(CaptureStartBody(cfg)),
               [&s](const OrderedJson& v) -> base::Status {
                 auto r = CaptureSessionFromJson(Json(v));
                 if (!r) return Fail(r.error());
                 s = *r;
                 return {};
               });
  if (!st) return Fail(st.error());
  // Port stays 0 when the answer leaves it out, so this also catches a missing key. Without a port
  // the video can't be reached, and the start counts as failed.
  if (s.Port <= 0) return Fail(base::Errorf("wda: start returned no capture port (session {})", s));
  return s;
}

base::Status Client::StopCapture(const ContextPtr& ctx, std::int64_t id) {
  auto st = Do(ctx, "POST", CapturePath(id, "stop"), OrderedJson::object(), nullptr);
  // The runner's message arrives through the body excerpt in Roundtrip's error, so it is
  // recognised only within the first kErrorBodyCut bytes. Treating it as success makes a repeated
  // stop harmless.
  if (!st && st.error().message().find("no screen capture session") != std::string::npos) return {};
  return st;
}

base::Status Client::ForceKeyframe(const ContextPtr& ctx, std::int64_t id) {
  return Do(ctx, "POST", CapturePath(id, "keyframe"), OrderedJson::object(), nullptr);
}

base::Status Client::SetBitrate(const ContextPtr& ctx, std::int64_t id, int bitrate) {
  return Do(ctx, "POST", CapturePath(id, "bitrate"), OrderedJson{{"bitrate", bitrate}}, nullptr);
}

base::Status Client::PerformActions(const ContextPtr& ctx, const std::vector<ActionItem>& items) {
  return Do(ctx, "POST", "/nolvo/actions", ToJson(items), nullptr);
}

base::Status Client::PressHome(const ContextPtr& ctx) {
  return Do(ctx, "POST", "/wda/homescreen", OrderedJson::object(), nullptr);
}

base::Status Client::PressAppSwitcher(const ContextPtr& ctx) {
  return Do(ctx, "POST", "/nolvo/appswitcher", OrderedJson::object(), nullptr);
}

base::Status Client::SendKeys(const ContextPtr& ctx, std::string_view session, std::string_view text) {
  // The text goes as one array element, not split into characters.
  OrderedJson body{{"value", OrderedJson::array({std::string(text)})}};
  return Do(ctx, "POST", SessionPath(session, "/wda/keys"), body, nullptr);
}

base::Status Client::LaunchApp(const ContextPtr& ctx, std::string_view session, std::string_view bundle_id) {
  return Do(ctx, "POST", SessionPath(session, "/wda/apps/launch"), OrderedJson{{"bundleId", bundle_id}}, nullptr);
}

base::Status Client::TerminateApp(const ContextPtr& ctx, std::string_view session, std::string_view bundle_id) {
  return Do(ctx, "POST", SessionPath(session, "/wda/apps/terminate"), OrderedJson{{"bundleId", bundle_id}}, nullptr);
}

Result<NolvoStateResult> Client::ReadState(const ContextPtr& ctx) {
  NolvoStateResult out;
  auto st = Do(ctx, "GET", "/nolvo/state", std::nullopt, [&out](const OrderedJson& v) -> base::Status {
    // Member would treat a non-object as having no members, and the call would then succeed with
    // an empty state; this check turns that into an error.
    if (!v.is_object()) {
      return Fail(base::Errorf("json: cannot unmarshal {} into an object", base::JsonTypeName(Json(v))));
    }
    if (const OrderedJson* t = Member(v, "a11y_tree")) out.A11yTree = *t;
    if (const OrderedJson* p = Member(v, "phone_state")) out.PhoneState = *p;
    // Works even when a11y_tree was absent: the tree is then null, and both sizes come out as 0.
    RootBounds(out.A11yTree, out.Width, out.Height);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<Client::Size> Client::ScreenPixelBounds(const ContextPtr& ctx) {
  auto state = ReadState(ctx);
  if (!state) return Fail(state.error());
  // ReadState reports missing bounds as 0 without failing, so callers that need real dimensions
  // are protected here.
  if (state->Width <= 0 || state->Height <= 0) {
    return Fail(base::Errorf("wda: /nolvo/state returned no usable root bounds ({}x{})", state->Width, state->Height));
  }
  return Size{state->Width, state->Height};
}

Result<NolvoStateResult> Client::NolvoState(const ContextPtr& ctx) { return ReadState(ctx); }

Result<std::string> Client::Screenshot(const ContextPtr& ctx) {
  std::string png;
  if (auto st = Do(ctx, "GET", "/screenshot", std::nullopt, StringInto(png)); !st) return Fail(st.error());
  return png;
}

Result<std::string> Client::GetPasteboard(const ContextPtr& ctx, std::string_view session) {
  std::string encoded;
  auto st = Do(ctx, "POST", SessionPath(session, "/wda/getPasteboard"), OrderedJson{{"contentType", "plaintext"}},
               StringInto(encoded));
  if (!st) return Fail(st.error());
  if (encoded.empty()) return std::string();
  auto text = Base64Decode(encoded);
  if (!text) return Fail(base::Wrapf(text.error(), "wda: decode pasteboard: {}", text.error()));
  return std::move(*text);
}

base::Status Client::SetPasteboard(const ContextPtr& ctx, std::string_view session, std::string_view text) {
  // Base64 is plain ASCII, so text that isn't valid UTF-8 gets through Dump without replacement
  // characters.
  OrderedJson body{{"content", Base64Encode(text)}, {"contentType", "plaintext"}};
  return Do(ctx, "POST", SessionPath(session, "/wda/setPasteboard"), body, nullptr);
}

Result<std::string> Client::ActiveElement(const ContextPtr& ctx, std::string_view session) {
  std::string legacy, w3c;
  auto st = Do(ctx, "GET", SessionPath(session, "/element/active"), std::nullopt,
               FieldsInto([&](base::JsonFields& f) {
                 // The element id may come under either of two keys, the older "ELEMENT" or the
                 // W3C element identifier. Both are read, and the older one wins when it is not
                 // empty.
                 return f.Str("ELEMENT", legacy).Str("element-6066-11e4-a52e-4f735466cecf", w3c).Finish();
               }));
  if (!st) return Fail(st.error());
  return legacy.empty() ? w3c : legacy;
}

base::Status Client::ClearElement(const ContextPtr& ctx, std::string_view session, std::string_view element) {
  return Do(ctx, "POST", SessionPath(session, "/element/" + Segment(element) + "/clear"), OrderedJson::object(),
            nullptr);
}

Result<std::string> Client::DeviceTimeZone(const ContextPtr& ctx) {
  std::string zone;
  auto st = Do(ctx, "GET", "/wda/device/info", std::nullopt,
               FieldsInto([&](base::JsonFields& f) { return f.Str("timeZone", zone).Finish(); }));
  if (!st) return Fail(st.error());
  return zone;
}

Result<std::string> Client::StatusSessionID(const ContextPtr& ctx) {
  SessionEnvelope env;
  // DoRaw is needed here: Do would pass on only a non-null "value" and lose a sessionId beside it.
  // An empty id is not an error at this point; DiscoverSession takes it to mean that no session
  // exists.
  if (auto st = DoRaw(ctx, "GET", "/status", std::nullopt, env.Decoder()); !st) return Fail(st.error());
  return env.ID();
}

Result<std::string> Client::CreateSession(const ContextPtr& ctx) {
  SessionEnvelope env;
  OrderedJson body{{"capabilities", {{"alwaysMatch", OrderedJson::object()}}}};
  if (auto st = DoRaw(ctx, "POST", "/session", body, env.Decoder()); !st) return Fail(st.error());
  return env.ID();
}

Result<std::string> Client::DiscoverSession(const ContextPtr& ctx) {
  auto current = StatusSessionID(ctx);
  // Returns on a status error as well as on a found id, so a session is created only after the
  // runner has answered that it has none.
  if (!current || !current->empty()) return current;
  // Creation may take long on a busy device; it gets its own time and is not cut short by the caller.
  auto create_ctx = Context::WithTimeout(Context::Background(), kSessionCreateTimeout);
  auto created = CreateSession(create_ctx);
  if (!created) {
    // Another client may have created a session since the status check, so the id is looked up
    // once more, this time under the caller's ctx. If that brings no id, the creation error is
    // returned, not the lookup's.
    if (base::ToLower(created.error().message()).find("session already exists") != std::string::npos) {
      auto again = StatusSessionID(ctx);
      if (again && !again->empty()) return again;
    }
    return created;
  }
  // A 2xx answer without an id would otherwise pass as success and put an empty segment into later
  // session paths.
  if (created->empty()) return Fail(Error("wda: session create returned no sessionId"));
  return created;
}

}  // namespace nolvo::wda
