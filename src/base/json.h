// Lenient JSON decoding (keys matched without regard to letter case, missing or null keys leave zero values,
// raw deferred values) over nlohmann::json; ordered_json is used wherever the written key order is fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nolvo::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Nesting deeper than this is refused wherever JSON from outside is read: copying, comparing or writing a value
// recurses once per level, and a secondary thread on macOS has a 512 KiB stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// False when text opens more than max_depth arrays and objects at once (strings are skipped; the text is not
// otherwise checked).
bool JsonDepthWithin(std::string_view text, std::size_t max_depth);

// "exceeded max depth" beyond kMaxJsonDepth, "invalid JSON" for any other fault.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The member of obj named key: an exact match first, else the first whose name matches ignoring ASCII case.
// Null when obj is not an object or has no such member.
const Json* JsonMember(const Json& obj, std::string_view key);

// Decodes the fields of one JSON object. The first type mismatch is kept and reported by Finish; later
// calls still run but change nothing once an error is kept.
class JsonFields {
 public:
  // A null value decodes as an empty object; any other non-object is an error.
  explicit JsonFields(const Json& obj);

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, std::int64_t& out);
  JsonFields& Int(std::string_view key, int& out);
  JsonFields& Double(std::string_view key, double& out);
  JsonFields& Bool(std::string_view key, bool& out);
  // Present (null included) sets out to the raw value; absent leaves it unset.
  JsonFields& Raw(std::string_view key, std::optional<Json>& out);
  // Present and not null: decoded; otherwise nullopt.
  JsonFields& OptStr(std::string_view key, std::optional<std::string>& out);
  JsonFields& OptInt(std::string_view key, std::optional<std::int64_t>& out);
  JsonFields& OptBool(std::string_view key, std::optional<bool>& out);
  // Custom decoder for a present, non-null value.
  JsonFields& With(std::string_view key, const std::function<Status(const Json&)>& fn);

  Status Finish() const;

 private:
  const Json* Get(std::string_view key);
  void Mismatch(std::string_view key, const Json& v, std::string_view want);

  const Json& obj_;
  std::optional<Error> err_;
};

// The JSON type name used in decode errors ("string", "number", "object", …).
std::string JsonTypeName(const Json& v);

}  // namespace nolvo::base
