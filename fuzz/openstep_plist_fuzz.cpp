// The old-style (OpenStep) property list reader, the form `simctl listapps` prints. What it reads is written back
// as OpenStep text by a writer of our own and must read back the same, which holds the reader's escapes, data and
// nesting to one another.
//
// Input: the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "system/openstep_plist.h"

namespace {

using nolvo::base::Json;

// Every byte that could end or bend the literal goes as a three-digit octal escape.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write(std::string& out, const Json& v) {
  static const char* kHex = "0123456789abcdef";
  if (v.is_object()) {
    out += "{\n";
    for (auto it = v.begin(); it != v.end(); ++it) {
      writeString(out, it.key());
      out += " = ";
      write(out, it.value());
      out += ";\n";
    }
    out += "}";
  } else if (v.is_array()) {
    out += "(";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write(out, v[i]);
    }
    out += ")";
  } else if (v.is_binary()) {
    out += "<";
    for (std::uint8_t b : v.get_binary()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += ">";
  } else {
    FUZZ_CHECK(v.is_string());
    writeString(out, v.get_ref<const std::string&>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = nolvo::system::ParseOpenStepPlist(nolvo::fuzz::AsText(data, size));
  if (!v) {
    FUZZ_CHECK(v.error().message().starts_with("openstep plist: "));
    return 0;
  }
  std::string text;
  write(text, *v);
  auto again = nolvo::system::ParseOpenStepPlist(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *v);
  return 0;
}
