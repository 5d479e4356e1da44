/*
 * Screens JSON text for nesting depth before parsing it, then reads typed fields out of the parsed
 * objects. Field readers chain on one JsonFields: each looks its key up through Get, checks the
 * JSON type and writes the caller's variable only on a match. They share err_, which keeps the
 * first failure and turns the later calls into no-ops, so Finish has to come last to learn whether
 * the variables can be used. JsonFields holds a reference to the object, which must outlive it.
 */
#include "base/json.h"

#include "base/text.h"

namespace nolvo::base {

// Works in one pass without recursion, so deep input can't exhaust the stack here. With max_depth
// 1, "[[1]]" fails at the second bracket, where depth becomes 2.
bool JsonDepthWithin(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The escaped character is skipped, so \" doesn't end the string and brackets after it still
      // count as text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket at depth 0 is ignored: the unsigned counter would wrap to a huge
      // value, and the next opening would bring it back to 0.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {
template <class J>
Result<J> parseBounded(std::string_view text) {
  // Depth comes first because the parsed value is what later code walks recursively.
  if (!JsonDepthWithin(text, kMaxJsonDepth)) return Fail(Error("exceeded max depth"));
  // With exceptions off, a syntax error yields a discarded value, tested below.
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  return j;
}
}  // namespace

Result<Json> ParseJson(std::string_view text) { return parseBounded<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parseBounded<OrderedJson>(text); }

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Json* JsonMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Json iterates its keys in sorted order, not in document order: for key "id" in
  // {"Id":1,"ID":2}, "ID" wins.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    // Signed, unsigned and floating-point values are separate types in the library but share one
    // name here.
    default: return "number";
  }
}

JsonFields::JsonFields(const Json& obj) : obj_(obj) {
  if (!obj.is_object() && !obj.is_null()) {
    err_ = Errorf("json: cannot unmarshal {} into an object", JsonTypeName(obj));
  }
}

// Null covers three cases: an earlier error, an absent key and a JSON null. Callers treat them
// alike and leave their output untouched, so a default set beforehand survives.
const Json* JsonFields::Get(std::string_view key) {
  if (err_) return nullptr;
  const Json* v = JsonMember(obj_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void JsonFields::Mismatch(std::string_view key, const Json& v, std::string_view want) {
  if (!err_) err_ = Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v), key, want);
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (const Json* v = Get(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Mismatch(key, *v, "string");
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) {
  if (const Json* v = Get(key)) {
    if (v->is_number_integer()) {
      // Non-negative integers are parsed as unsigned, so 9223372036854775808 arrives intact and
      // has to be refused before the conversion, which would make it negative.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        Mismatch(key, *v, "int64");
      else out = v->get<std::int64_t>();
    } else {  // 3.0 or 1e3 is not an integer: a float never decodes into an integer field
      Mismatch(key, *v, "int64");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int& out) {
  // Starting from the current value means an absent or null key writes back what was there.
  std::int64_t tmp = out;
  Int(key, tmp);
  if (!err_) {
    if (tmp < INT32_MIN || tmp > INT32_MAX) {
      // 2147483648 passes the 64-bit read but ends here, reported as type int. The lookup is
      // repeated because the other overload doesn't hand back the value.
      if (const Json* v = JsonMember(obj_, key)) Mismatch(key, *v, "int");
    } else {
      out = static_cast<int>(tmp);
    }
  }
  return *this;
}

JsonFields& JsonFields::Double(std::string_view key, double& out) {
  if (const Json* v = Get(key)) {
    if (v->is_number()) out = v->get<double>();
    else Mismatch(key, *v, "float64");
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (const Json* v = Get(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else Mismatch(key, *v, "bool");
  }
  return *this;
}

JsonFields& JsonFields::Raw(std::string_view key, std::optional<Json>& out) {
  // Get would hide a null, which has to reach out here, so this checks err_ itself and looks the
  // member up directly.
  if (err_) return *this;
  if (const Json* v = JsonMember(obj_, key)) out = *v;
  return *this;
}

JsonFields& JsonFields::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = Get(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Mismatch(key, *v, "string");
  }
  return *this;
}

JsonFields& JsonFields::OptInt(std::string_view key, std::optional<std::int64_t>& out) {
  // Testing presence first keeps an absent key from storing the temporary 0 as if it had been
  // sent.
  if (Get(key)) {
    std::int64_t tmp = 0;
    Int(key, tmp);
    if (!err_) out = tmp;
  }
  return *this;
}

JsonFields& JsonFields::OptBool(std::string_view key, std::optional<bool>& out) {
  if (Get(key)) {
    bool tmp = false;
    Bool(key, tmp);
    if (!err_) out = tmp;
  }
  return *this;
}

JsonFields& JsonFields::With(std::string_view key, const std::function<Status(const Json&)>& fn) {
  if (const Json* v = Get(key)) {
    // Get returned a value, so err_ was empty and no earlier error is overwritten. The callback's
    // error is kept without the field name added.
    if (auto st = fn(*v); !st) err_ = st.error();
  }
  return *this;
}

Status JsonFields::Finish() const {
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace nolvo::base
