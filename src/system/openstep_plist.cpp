/*
 * Turns old-style property-list text into a Json value with a recursive-descent parser. Document
 * reads one value between blanks; Value picks a reader from the first character, and the
 * dictionary and array readers call back into it with a depth one greater. They share the cursor
 * pos_ and the line counter line_, which feeds the error messages. Each value reader expects the
 * cursor on its opening character and leaves it just past its last one, so callers skip blanks and
 * comments themselves. The first failure ends the parse and is passed up unchanged.
 */
#include "system/openstep_plist.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace nolvo::system {

using base::Error;
using base::Fail;
using base::Json;

namespace {

// Nesting beyond this is refused rather than recursed into.
constexpr int kMaxDepth = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsUnquotedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '/' || c == ':' || c == '.' || c == '-' || c == '+';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Serves one parse: a second Document call would go on from where the first stopped. It holds only
// a view of the text, while the strings it returns are copies.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<Json> Document() {
    if (auto st = SkipSpace(); !st) return Fail(st.error());
    if (AtEnd()) return Fail(Err("empty property list"));
    auto v = Value(0);
    if (!v) return v;
    if (auto st = SkipSpace(); !st) return Fail(st.error());
    if (!AtEnd()) return Fail(Err(fmt::format("unexpected {} after the top-level value", Describe())));
    return v;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  // Needed wherever the character may be a newline, since this is what keeps line_ right. It reads
  // s_ unchecked, so callers make sure that input is left.
  void Advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }

  Error Err(std::string_view what) const { return base::Errorf("openstep plist: {} at line {}", what, line_); }

  std::string Describe() const {
    if (AtEnd()) return "end of input";
    return "character " + base::Quote(std::string_view(&s_[pos_], 1));
  }

  // A lone slash is not a comment and stops the skipping, so a value such as /usr/bin reaches
  // String with its slash intact.
  base::Status SkipSpace() {
    while (!AtEnd()) {
      char c = Peek();
      if (IsSpace(c)) {
        Advance();
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (!AtEnd() && Peek() != '\n') Advance();
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        int start = line_;
        // Both opening characters are passed before the search for the end, so the opening star
        // cannot also count as the start of the closing pair.
        Advance();
        Advance();
        for (;;) {
          if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated comment starting at line {}", start));
          if (Peek() == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
            Advance();
            Advance();
            break;
          }
          Advance();
        }
      } else {
        break;
      }
    }
    return {};
  }

  base::Result<Json> Value(int depth) {
    // The outermost value has depth 0, so 256 nested containers use depths 0 to 255, and anything
    // inside the innermost, even a plain string, is refused.
    if (depth >= kMaxDepth) return Fail(Err("nesting too deep"));
    if (AtEnd()) return Fail(Err("unexpected end of input"));
    char c = Peek();
    switch (c) {
      case '{': return Dict(depth);
      case '(': return Array(depth);
      case '<': return Data();
      default: break;
    }
    auto s = String();
    if (!s) return Fail(s.error());
    return Json(std::move(*s));
  }

  // A quoted or unquoted string.
  base::Result<std::string> String() {
    char c = Peek();
    if (c == '"' || c == '\'') return Quoted(c);
    if (!IsUnquotedChar(c)) return Fail(Err(fmt::format("unexpected {}", Describe())));
    // Moving pos_ without Advance is enough here because no unquoted character is a newline. The
    // check above matched one character, so an unquoted string is never empty.
    std::size_t start = pos_;
    while (!AtEnd() && IsUnquotedChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  base::Result<std::string> Quoted(char quote) {
    // Kept because line_ moves on when the string spans lines, and the error names the opening
    // line.
    int start = line_;
    Advance();
    std::string out;
    for (;;) {
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated string starting at line {}", start));
      char c = Peek();
      // Consumed before it is examined, so the closing quote is already behind the cursor on
      // return. The other kind of quote is ordinary text: "it's" needs no escape.
      Advance();
      if (c == quote) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated string starting at line {}", start));
      char e = Peek();
      Advance();
      switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'U':
        case 'u': UnicodeEscape(out); break;
        default:
          if (e >= '0' && e <= '7') {
            // One to three octal digits give one byte: \101 runs through 1, 8 and 65 and appends
            // A. Three digits can reach 511, so the mask keeps the low eight bits and \777 becomes
            // 255.
            unsigned v = static_cast<unsigned>(e - '0');
            for (int i = 0; i < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++i) {
              v = v * 8 + static_cast<unsigned>(Peek() - '0');
              Advance();
            }
            out.push_back(static_cast<char>(v & 0xFF));
          } else {
            out.push_back(e);  // \\, \", \' and any other character stand for themselves
          }
      }
    }
  }

  // Up to four hex digits of one UTF-16 unit; a high surrogate followed by \U and a low one makes one rune.
  void UnicodeEscape(std::string& out) {
    auto unit = [&]() {
      std::uint32_t v = 0;
      for (int i = 0; i < 4 && !AtEnd() && HexValue(Peek()) >= 0; ++i) {
        v = v * 16 + static_cast<std::uint32_t>(HexValue(Peek()));
        Advance();
      }
      return v;
    };
    std::uint32_t u = unit();
    if (u >= 0xD800 && u <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
        (s_[pos_ + 1] == 'U' || s_[pos_ + 1] == 'u')) {
      std::size_t save_pos = pos_;
      Advance();
      Advance();
      std::uint32_t lo = unit();
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // For \UD83D\UDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        return;
      }
      // Not a low half: go back to the backslash so Quoted reads that escape on its own, and
      // \UD83D\U0041 yields U+FFFD and then A. line_ needs no restoring, as only a backslash, a
      // letter and hex digits were passed.
      pos_ = save_pos;
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    base::AppendRune(out, u);
  }

  base::Result<Json> Dict(int depth) {
    int start = line_;
    Advance();  // {
    Json obj = Json::object();
    for (;;) {
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated dictionary starting at line {}", start));
      if (Peek() == '}') {
        Advance();
        return obj;
      }
      auto key = String();
      if (!key) return Fail(key.error());
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated dictionary starting at line {}", start));
      if (Peek() == ';') {  // `key;` stands for `key = key;`
        Advance();
        obj[*key] = *key;
        continue;
      }
      if (Peek() != '=') return Fail(Err(fmt::format("expected '=' after key {}, found {}", base::Quote(*key), Describe())));
      Advance();
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      auto v = Value(depth + 1);
      if (!v) return v;
      obj[*key] = std::move(*v);
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated dictionary starting at line {}", start));
      // The semicolon after the last entry is optional: a closing brace is left in place for the
      // top of the loop to consume.
      if (Peek() == ';') {
        Advance();
      } else if (Peek() != '}') {
        return Fail(Err(fmt::format("expected ';' or '}}', found {}", Describe())));
      }
    }
  }

  base::Result<Json> Array(int depth) {
    int start = line_;
    Advance();  // (
    Json arr = Json::array();
    for (;;) {
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated array starting at line {}", start));
      if (Peek() == ')') {
        Advance();
        return arr;
      }
      auto v = Value(depth + 1);
      if (!v) return v;
      arr.push_back(std::move(*v));
      if (auto st = SkipSpace(); !st) return Fail(st.error());
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated array starting at line {}", start));
      // A comma may be followed directly by the closing bracket, so (a, b,) has two elements;
      // (a,,b) fails because Value finds a comma where an element should start.
      if (Peek() == ',') {
        Advance();
      } else if (Peek() != ')') {
        return Fail(Err(fmt::format("expected ',' or ')', found {}", Describe())));
      }
    }
  }

  base::Result<Json> Data() {
    int start = line_;
    Advance();  // <
    std::vector<std::uint8_t> bytes;
    // First digit of a pair waiting for its second, or -1 when there is none. Blanks do not reset
    // it, so <0f b d> still gives the two bytes 0x0f and 0xbd.
    int high = -1;
    for (;;) {
      if (AtEnd()) return Fail(base::Errorf("openstep plist: unterminated data starting at line {}", start));
      char c = Peek();
      if (c == '>') {
        Advance();
        break;
      }
      if (IsSpace(c)) {
        Advance();
        continue;
      }
      int v = HexValue(c);
      if (v < 0) return Fail(Err(fmt::format("unexpected {} in data", Describe())));
      Advance();
      if (high < 0) {
        high = v;
      } else {
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
        high = -1;
      }
    }
    if (high >= 0) return Fail(Err("odd number of hex digits in data"));
    return Json::binary(std::move(bytes));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

base::Result<base::Json> ParseOpenStepPlist(std::string_view text) { return Parser(text).Document(); }

}  // namespace nolvo::system
