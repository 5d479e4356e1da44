/*
 * Builds and takes apart the strings used in messages: durations, quoted text, hex dumps and
 * trimmed or shortened input. DecodeRune is the base of the Unicode-aware part: Quote and
 * TrimSpace step through their input by the length it returns, and its (-1, 1) for a bad byte
 * keeps them moving. Quote then lets IsPrintRune choose between AppendRune and an escape. The
 * functions share no mutable state.
 */
#include "base/text.h"

#include <cctype>

namespace nolvo::base {
namespace {

// Fraction digits of v (prec digits), trailing zeros removed, with the dot when any remain.
std::string fmt_u(std::int32_t r, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string out = digits == 4 ? "\\u" : "\\U";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(r >> (4 * i)) & 15]);
  return out;
}

// v must be below 10^prec, since higher digits are dropped. Filling from the right keeps inner
// zeros: v = 50 with prec 3 becomes "050", then ".05"; v = 0 gives an empty string and no dot.
std::string Frac(std::uint64_t v, int prec) {
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // after it in unsigned arithmetic; that value yields 2^63.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = std::to_string(u / 1000) + Frac(u % 1000, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1000000) + Frac(u % 1000000, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::string frac = Frac(u % 1000000000ULL, 9);
    // Minutes stay in the output once there are hours, even when zero: 3600 s gives h = 1, m = 0,
    // s = 0 and prints 1h0m0s.
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + frac + "s";
    } else if (secs >= 60) {
      out = std::to_string(m) + "m" + std::to_string(s) + frac + "s";
    } else {
      out = std::to_string(s) + frac + "s";
    }
  }
  return neg ? "-" + out : out;
}

// i must be below s.size(), as the first byte is read unchecked. The lead byte fixes the length
// and the top bits, and each continuation byte adds six more: C3 A9 starts with 3, then (3 << 6) |
// 0x29 gives U+00E9.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  std::int32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the string counts as one invalid byte, so the caller resumes
  // at the byte after the lead.
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {-1, 1};
  return {cp, len};
}

// The inverse of DecodeRune, without its checks: surrogates and values past U+10FFFF are encoded
// as they come, so callers pass valid code points. U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsPrintRune(std::int32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // DEL, C1 controls, no-break space
  if (r == 0xAD) return false;  // soft hyphen (format)
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so U+1FFFE and U+1FFFF are caught as well as U+FFFE and U+FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Just the one bad byte is escaped; decoding resumes right after it, so valid text that
    // follows survives.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      // Inside the switch, continue goes on with the enclosing for loop and so skips the printable
      // check below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, static_cast<std::uint32_t>(r));
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += fmt_u(r, 4);
    } else {
      out += fmt_u(r, 8);
    }
  }
  out += "\"";
  return out;
}

std::string Truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // n counts bytes before the dots, so the result can be n + 3 bytes long.
  return std::string(s.substr(0, n)) + "...";
}

namespace {
bool IsSpaceRune(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // An invalid byte arrives as -1 and is not a space, so trimming stops at it.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, len] = DecodeRune(s, start);
    if (!IsSpaceRune(r)) break;
    start += len;
  }
  // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space rune
  // stopped. All-blank input leaves end equal to start and returns an empty string.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    i += len;
    if (!IsSpaceRune(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HexSpaced(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    auto c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace nolvo::base
