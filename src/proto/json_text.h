// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// A strict JSON text scanner that works on the bytes themselves: it validates a message, finds the members of
// a top-level object as exact byte ranges (so a command id can be echoed byte for byte, whatever its number
// format), decodes string literals and compacts raw values. It never converts numbers and never throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::proto {

// Nesting deeper than this is refused, so hostile frames cannot exhaust memory or the stack of later decoders.
inline constexpr std::size_t kMaxJsonDepth = base::kMaxJsonDepth;

// One member of an object: its key decoded, its value as the exact text of the message (no surrounding blanks).
struct JsonMemberText {
  std::string key;
  std::string_view value;
};

// Ok when text is exactly one JSON value, with optional white space around it.
base::Status ValidateJsonText(std::string_view text);

// The members of the JSON object that text holds, in message order; fails when text is not valid JSON or its
// value is not an object. The views point into text.
base::Result<std::vector<JsonMemberText>> ObjectMembersText(std::string_view text);

// The member of members named key: the last exact match, else the first that matches ignoring ASCII case.
const JsonMemberText* FindMemberText(const std::vector<JsonMemberText>& members, std::string_view key);

// Decodes one valid JSON string literal, quotes included. Invalid UTF-8 and lone surrogates become U+FFFD.
std::string UnquoteJsonString(std::string_view literal);

// The JSON type name of a valid value's text by its first byte ("object", "array", "string", "number", "bool",
// "null").
std::string_view JsonTextTypeName(std::string_view value);

// The valid JSON text with every string's invalid UTF-8 byte and lone surrogate escape replaced by U+FFFD, as
// UnquoteJsonString reads them; a strict parser then fails on no field of the outside text for that alone.
std::string WellFormedJsonText(std::string_view text);

// The valid JSON text with the white space between tokens removed.
std::string CompactJsonText(std::string_view text);

}  // namespace nolvo::proto
