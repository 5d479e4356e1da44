/*
 * Converts between raw bytes and padded base64 text, three bytes to four characters at a time.
 * Both directions share one alphabet: encoding indexes it directly, decoding goes through a
 * reverse table built from it at compile time. Decoding stops at the first fault and returns its
 * byte offset instead of partial output.
 */
#include "wda/base64.h"

#include <array>
#include <cstdint>

namespace nolvo::wda {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every slot starts at -1, meaning "not in the alphabet"; the zeros of plain initialization would
// read as 'A'. The loop stops at 64 to leave out the string's terminating NUL.
constexpr std::array<int, 256> MakeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = MakeTable();

base::Error Corrupt(std::size_t at) { return base::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits of v.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left. "Ma" gives v = 0x4D6100, sextets 19, 22 and 4, hence "TWE="; with
  // one byte left, b(i + 1) is not read, since it would lie past the end.
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  auto skip_newlines = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  while (true) {
    skip_newlines();
    if (i == text.size()) return out;
    // Input that ends inside a group is reported at the group's start: "TWFuTQ" fails at byte 4.
    // Offsets count skipped newlines too.
    std::size_t quantum_start = i;
    int vals[4];
    int n = 0;     // sextets read in this quantum
    int pads = 0;  // '=' read in this quantum
    while (n + pads < 4) {
      skip_newlines();
      if (i == text.size()) return base::Fail(Corrupt(quantum_start));
      char c = text[i];
      if (c == '=') {
        // A group needs two sextets to yield one byte, so '=' may stand only in its third or
        // fourth place.
        if (n < 2) return base::Fail(Corrupt(i));
        ++pads;
      } else {
        int v = kTable[static_cast<unsigned char>(c)];
        if (v < 0 || pads > 0) return base::Fail(Corrupt(i));
        vals[n++] = v;
      }
      ++i;
    }
    std::uint32_t v = 0;
    // Padded places count as zero bits, so v is always 24 bits wide; n then decides how many of
    // its three bytes are real.
    for (int k = 0; k < 4; ++k) v = v << 6 | static_cast<std::uint32_t>(k < n ? vals[k] : 0);
    out.push_back(static_cast<char>(v >> 16));
    if (n > 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (n > 3) out.push_back(static_cast<char>(v & 0xff));
    if (pads > 0) {
      // Padding ends the data, and only newlines may follow: "TQ==TQ==" fails at byte 4.
      skip_newlines();
      if (i != text.size()) return base::Fail(Corrupt(i));
      return out;
    }
  }
}

}  // namespace nolvo::wda
