/*
 * Assembles outgoing frames as text instead of one JSON tree, which is what allows a command id or
 * a raw result to be placed in a frame without being reparsed. The reply encoders share a head
 * that checks the id and leaves the object open, so each adds its own member and the closing
 * brace. Exceptions become error results, because one escaping a noexcept function would end the
 * process.
 */
#include "proto/outbound.h"

#include <exception>

#include "base/text.h"
#include "proto/json_text.h"
#include "proto/methods.h"

namespace nolvo::proto {

using base::Fail;
using base::Result;

namespace {

// An indent of -1 gives one line without blanks. The replace handler substitutes U+FFFD for
// ill-formed UTF-8, where the library's default handler would throw.
template <class J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string QuoteJson(std::string_view s) { return Dump(base::Json(std::string(s))); }

Result<std::string> ReplyHead(std::string_view id, std::string_view status) {
  if (id.empty()) return Fail(base::Error("reply id is empty"));
  // The id goes into the frame unquoted, so text that is not exactly one JSON value would corrupt
  // the whole reply.
  if (auto st = ValidateJsonText(id); !st) return Fail(base::Wrapf(st.error(), "reply id: {}", st.error()));
  std::string out;
  out.reserve(id.size() + 48);
  out += "{\"id\":";
  out += id;
  out += ",\"status\":";
  out += QuoteJson(status);
  return out;
}

Result<std::string> Caught(std::string_view what, const std::exception& e) {
  return Fail(base::Errorf("encode {}: {}", what, e.what()));
}

}  // namespace

Result<std::string> EncodeSignal(std::uint64_t id, std::string_view method, const base::OrderedJson& params) noexcept {
  try {
    // Doubled braces are literal ones in a fmt format string; the single pairs are the
    // placeholders.
    return fmt::format("{{\"id\":{},\"method\":{},\"params\":{}}}", id, QuoteJson(method), Dump(params));
  } catch (const std::exception& e) {
    return Caught("signal", e);
  }
}

Result<std::string> EncodeNotification(std::string_view method, const base::OrderedJson& params) noexcept {
  try {
    return fmt::format("{{\"method\":{},\"params\":{}}}", QuoteJson(method), Dump(params));
  } catch (const std::exception& e) {
    return Caught("notification", e);
  }
}

Result<std::string> EncodeResultReply(std::string_view id, const base::Json& result) noexcept {
  try {
    auto out = ReplyHead(id, kStatusSuccess);
    if (!out) return out;
    *out += ",\"result\":";
    *out += Dump(result);
    *out += '}';
    return out;
  } catch (const std::exception& e) {
    return Caught("reply", e);
  }
}

Result<std::string> EncodeRawResultReply(std::string_view id, std::string_view result) noexcept {
  try {
    auto out = ReplyHead(id, kStatusSuccess);
    if (!out) return out;
    *out += ",\"result\":";
    if (result.empty()) {
      *out += "null";
    } else {
      // Compaction expects valid text, so the check comes first. On failure the half-built reply
      // is dropped and only the error is returned.
      if (auto st = ValidateJsonText(result); !st) return Fail(base::Wrapf(st.error(), "reply result: {}", st.error()));
      *out += CompactJsonText(result);
    }
    *out += '}';
    return out;
  } catch (const std::exception& e) {
    return Caught("reply", e);
  }
}

Result<std::string> EncodeErrorReply(std::string_view id, std::string_view message) noexcept {
  try {
    auto out = ReplyHead(id, kStatusError);
    if (!out) return out;
    *out += ",\"error\":";
    *out += QuoteJson(message);
    *out += '}';
    return out;
  } catch (const std::exception& e) {
    return Caught("reply", e);
  }
}

std::string UnsupportedMethodMessage(std::string_view method) {
  return fmt::format("method {} is not supported on an agent-connected iOS device", base::Quote(method));
}

}  // namespace nolvo::proto
