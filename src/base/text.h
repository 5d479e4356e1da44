// Text helpers for the fixed message formats: compact durations, double-quoted escaping, cutting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolvo::base {

// Compact unit notation: 0s, 1.5µs, 33.333333ms, 5s, 1m0s, 2h3m4.5s.
std::string FormatDuration(std::chrono::nanoseconds d);
// A double-quoted literal with backslash escapes, valid UTF-8 kept, invalid bytes as \x.. ("%q").
std::string Quote(std::string_view s);
// The first n bytes followed by "..." when s is longer than n, else s.
std::string Truncate(std::string_view s, std::size_t n);
// White space (ASCII and Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);
// "% x": bytes as two-digit lower-case hex separated by blanks.
std::string HexSpaced(std::string_view bytes);
// Decodes one UTF-8 rune at s[i]; returns the code point and its length, or (-1, 1) for an invalid byte.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, std::uint32_t cp);
// Whether a code point is printable in the sense of the standard Go-like quoting rules.
bool IsPrintRune(std::int32_t r);

}  // namespace nolvo::base
