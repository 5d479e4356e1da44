/*
 * Checks, cuts up, decodes and rewrites JSON as plain bytes, without building a tree. A
 * forward-only scanner does the checking and stops at the first offending character. Member
 * extraction validates the whole text first and then walks it a second time, which is why its own
 * loop can step over punctuation without testing it. The string decoder and the two rewriting
 * functions take valid text for granted, so validation has to come before them.
 */
#include "proto/json_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace nolvo::proto {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding changes no lengths, so texts of different size cannot match. Bytes outside A to Z
  // compare as they are.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  }
  return true;
}

// Walks JSON text byte by byte. Containers are tracked on an explicit stack, so deep nesting costs heap, not
// call depth.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= t_.size(); }
  // Has no bounds check: callers test AtEnd first, or rely on text that has already been
  // validated.
  char Peek() const { return t_[pos_]; }
  void Advance() { ++pos_; }

  void SkipSpace() {
    while (pos_ < t_.size() && IsSpace(t_[pos_])) ++pos_;
  }

  // One complete value at the current position (after white space); `depth` containers are already open.
  Status Value(std::size_t depth) {
    // The opening brackets of the containers this call has entered and not yet closed, innermost
    // last. The top one decides whether a comma leads to a key or to a plain value.
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Fail(EndOfInput());
      const char c = Peek();
      if (c == '{' || c == '[') {
        // Containers the caller has already entered count as well. With depth 1 and nothing open
        // here, a first '[' is level 2.
        if (depth + open.size() + 1 > kMaxJsonDepth) return Fail(Error("exceeded max depth"));
        open.push_back(c);
        Advance();
        SkipSpace();
        // An empty container is a finished value and has to be caught here, because the paths
        // below demand a key or an element. This is the only place where a closing bracket may
        // directly follow an opening one.
        if (!AtEnd() && Peek() == (c == '{' ? '}' : ']')) {
          Advance();
          open.pop_back();
        } else if (c == '{') {
          if (auto st = KeyColon(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (auto st = String(); !st) return st;
      } else if (c == '-' || IsDigit(c)) {
        if (auto st = Number(); !st) return st;
      } else if (c == 't') {
        if (auto st = Literal("true"); !st) return st;
      } else if (c == 'f') {
        if (auto st = Literal("false"); !st) return st;
      } else if (c == 'n') {
        if (auto st = Literal("null"); !st) return st;
      } else {
        return Fail(Unexpected("looking for beginning of value"));
      }
      // A value has just ended: close containers until one continues with another element.
      for (;;) {
        // Returns before skipping any blanks, so pos() is the exact end of the value.
        // ObjectMembersText relies on this to cut values without trailing white space.
        if (open.empty()) return {};
        SkipSpace();
        if (AtEnd()) return Fail(EndOfInput());
        const char d = Peek();
        const bool object = open.back() == '{';
        if (d == ',') {
          Advance();
          if (object) {
            SkipSpace();
            if (auto st = KeyColon(); !st) return st;
          }
          // Leaves only the inner loop; the outer one then insists on a value. That is how "[1,]"
          // is refused: ']' cannot begin a value.
          break;
        }
        if (d == (object ? '}' : ']')) {
          Advance();
          open.pop_back();
          // The container just closed is itself a finished value, so its parent is examined next.
          // In "[[1]]" the two closing brackets are consumed by two turns of this loop.
          continue;
        }
        return Fail(Unexpected(object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // A string literal starting at the current position.
  Status String() {
    if (AtEnd()) return Fail(EndOfInput());
    if (Peek() != '"') return Fail(Unexpected("looking for beginning of object key string"));
    Advance();
    for (;;) {
      if (AtEnd()) return Fail(EndOfInput());
      // Compared as unsigned, since a byte from 0x80 up could be negative as a plain char and be
      // mistaken for a control character below. Such bytes pass here without a UTF-8 check;
      // UnquoteJsonString and WellFormedJsonText deal with ill-formed ones.
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        Advance();
        return {};
      }
      if (c < 0x20) return Fail(Unexpected("in string literal"));
      Advance();
      if (c != '\\') continue;
      if (AtEnd()) return Fail(EndOfInput());
      const char e = Peek();
      if (e == 'u') {
        Advance();
        for (int k = 0; k < 4; ++k) {
          if (AtEnd()) return Fail(EndOfInput());
          if (HexValue(Peek()) < 0) return Fail(Unexpected("in \\u hexadecimal character escape"));
          Advance();
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        Advance();
      } else {
        return Fail(Unexpected("in string escape code"));
      }
    }
  }

  // White space up to the end of the text; anything else is an error.
  Status Trailer() {
    SkipSpace();
    if (!AtEnd()) return Fail(Unexpected("after top-level value"));
    return {};
  }

  Error EndOfInput() const { return Error("unexpected end of JSON input"); }

  Error Unexpected(std::string_view context) const {
    if (AtEnd()) return EndOfInput();
    const unsigned char c = static_cast<unsigned char>(Peek());
    std::string shown;
    // The quote is shown escaped so that it stays readable inside the quotes of the message.
    if (c == '\'') shown = R"('\'')";
    else if (c >= 0x20 && c < 0x7F) shown = fmt::format("'{}'", static_cast<char>(c));
    else shown = fmt::format("'\\x{:02x}'", c);
    return base::Errorf("invalid character {} {}", shown, context);
  }

 private:
  Status KeyColon() {
    if (auto st = String(); !st) return st;
    SkipSpace();
    if (AtEnd()) return Fail(EndOfInput());
    if (Peek() != ':') return Fail(Unexpected("after object key"));
    Advance();
    return {};
  }

  Status Number() {
    if (Peek() == '-') Advance();
    if (AtEnd()) return Fail(EndOfInput());
    // A leading zero ends the integer part. For "01" the number stops after the 0, and the 1 is
    // then refused by whoever expects a comma, a closing bracket or the end.
    if (Peek() == '0') {
      Advance();
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(Peek())) Advance();
    } else {
      return Fail(Unexpected("in numeric literal"));
    }
    if (!AtEnd() && Peek() == '.') {
      Advance();
      if (AtEnd()) return Fail(EndOfInput());
      if (!IsDigit(Peek())) return Fail(Unexpected("after decimal point in numeric literal"));
      while (!AtEnd() && IsDigit(Peek())) Advance();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      Advance();
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Advance();
      if (AtEnd()) return Fail(EndOfInput());
      if (!IsDigit(Peek())) return Fail(Unexpected("in exponent of numeric literal"));
      while (!AtEnd() && IsDigit(Peek())) Advance();
    }
    return {};
  }

  Status Literal(std::string_view word) {
    for (char want : word) {
      if (AtEnd()) return Fail(EndOfInput());
      if (Peek() != want) return Fail(Unexpected(fmt::format("in literal {} (expecting '{}')", word, want)));
      Advance();
    }
    return {};
  }

  // A view, so the scanned text has to outlive the scanner.
  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

Status ValidateJsonText(std::string_view text) {
  Scanner s(text);
  if (auto st = s.Value(0); !st) return st;
  return s.Trailer();
}

Result<std::vector<JsonMemberText>> ObjectMembersText(std::string_view text) {
  // Validating everything first means a broken frame yields an error rather than some of its
  // members, and it makes the unchecked Peek and Advance calls below stay within the text.
  if (auto st = ValidateJsonText(text); !st) return Fail(st.error());
  Scanner s(text);
  s.SkipSpace();
  if (s.Peek() != '{') {
    return Fail(base::Errorf("json: cannot unmarshal {} into an object", JsonTextTypeName(text.substr(s.pos()))));
  }
  // The text is valid, so the steps below cannot fail; their results are checked all the same.
  std::vector<JsonMemberText> members;
  s.Advance();
  s.SkipSpace();
  if (s.Peek() == '}') return members;
  for (;;) {
    s.SkipSpace();
    const std::size_t keyStart = s.pos();
    if (auto st = s.String(); !st) return Fail(st.error());
    std::string key = UnquoteJsonString(text.substr(keyStart, s.pos() - keyStart));
    s.SkipSpace();
    s.Advance();  // ':'
    s.SkipSpace();
    const std::size_t valueStart = s.pos();
    // Depth 1 stands for the enclosing object, which this function entered by itself. Passing 0
    // would count levels differently from the validating pass.
    if (auto st = s.Value(1); !st) return Fail(st.error());
    members.push_back({std::move(key), text.substr(valueStart, s.pos() - valueStart)});
    s.SkipSpace();
    const char d = s.Peek();
    s.Advance();
    // In valid text the only other character here is a comma, so the loop goes on to the next key.
    if (d == '}') return members;
  }
}

const JsonMemberText* FindMemberText(const std::vector<JsonMemberText>& members, std::string_view key) {
  const JsonMemberText* exact = nullptr;
  for (const auto& m : members) {
    // There is no early exit, so a later duplicate replaces an earlier one: of two "id" members
    // the second is returned. The pointer leads into the vector and lasts only as long as its
    // elements stay in place.
    if (m.key == key) exact = &m;
  }
  if (exact != nullptr) return exact;
  for (const auto& m : members) {
    if (EqualFold(m.key, key)) return &m;
  }
  return nullptr;
}

std::string UnquoteJsonString(std::string_view literal) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  if (literal.size() < 2) return out;
  const std::string_view s = literal.substr(0, literal.size() - 1);  // keeps the opening quote for offsets
  out.reserve(s.size());
  auto hex4 = [&](std::size_t at) -> int {
    // Reports -1 when fewer than four characters are left, which lets the surrogate lookahead
    // below probe near the end of the text.
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = HexValue(s[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::size_t i = 1;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        // The quote, the backslash and the slash stand for themselves once the leading backslash
        // is dropped.
        default: out.push_back(e); continue;
      }
      const int cp = hex4(i);
      if (cp < 0) {
        base::AppendRune(out, kReplacement);
        continue;
      }
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // A high surrogate followed by an escaped low surrogate is one code point; anything else is invalid.
        if (cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const int lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 6;
            base::AppendRune(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                      (static_cast<std::uint32_t>(lo) - 0xDC00));
            continue;
          }
        }
        base::AppendRune(out, kReplacement);
        continue;
      }
      base::AppendRune(out, static_cast<std::uint32_t>(cp));
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto [rune, len] = base::DecodeRune(s, i);
    if (rune < 0) {
      base::AppendRune(out, kReplacement);
      // Moves on by a single byte, so each undecodable byte gets its own replacement and a valid
      // character right behind it is kept.
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view JsonTextTypeName(std::string_view value) {
  if (value.empty()) return "empty";
  switch (value.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string WellFormedJsonText(std::string_view text) {
  auto surrogateAt = [&](std::size_t at, int lo, int hi) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    int v = 0;
    for (std::size_t k = 2; k < 6; ++k) v = v * 16 + std::max(HexValue(text[at + k]), 0);
    return v >= lo && v <= hi;
  };
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      // The pair has to be tested before the single surrogate, or its first half would be
      // replaced. A proper pair is copied whole, as 12 bytes.
      if (surrogateAt(i, 0xD800, 0xDBFF) && surrogateAt(i + 6, 0xDC00, 0xDFFF)) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (surrogateAt(i, 0xD800, 0xDFFF)) {
        out.append("\\ufffd");
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      out.append(text.substr(i, 2));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else {
      const auto [rune, len] = base::DecodeRune(text, i);
      if (rune < 0) {
        // One bad byte becomes the three bytes of U+FFFD, so the result can grow beyond the
        // reserved size.
        out.append("\xEF\xBF\xBD");
        i += 1;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
    }
  }
  return out;
}

std::string CompactJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      // Clears after exactly one character, so in "a\\" the second backslash is the escaped one
      // and the quote after it closes the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace nolvo::proto
