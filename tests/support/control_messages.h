// Control channel messages as viewers put them on the wire (little-endian, the pointer id big-endian), for tests.
// The bytes a reader skips are filled with non-zero values so that a reader looking at them shows up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nolvo::testing {

using ControlBytes = std::vector<std::uint8_t>;

inline void PutLE(ControlBytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline ControlBytes Key(std::uint8_t action, std::int32_t code) {
  ControlBytes b{0, action};
  PutLE(b, static_cast<std::uint32_t>(code), 4);
  b.resize(14, 0xAA);
  return b;
}

// len is the declared length, which a test may set wrong on purpose.
inline ControlBytes Text(const std::string& s, std::int32_t len) {
  ControlBytes b{1};
  PutLE(b, static_cast<std::uint32_t>(len), 4);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline ControlBytes Text(const std::string& s) { return Text(s, static_cast<std::int32_t>(s.size())); }

inline ControlBytes Touch(std::uint8_t action, std::int32_t x, std::int32_t y, std::uint16_t vw, std::uint16_t vh) {
  ControlBytes b{2, action};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));  // pointer id, big-endian 0x0102..08
  PutLE(b, static_cast<std::uint32_t>(x), 4);
  PutLE(b, static_cast<std::uint32_t>(y), 4);
  PutLE(b, vw, 2);
  PutLE(b, vh, 2);
  b.resize(32, 0);
  return b;
}

inline ControlBytes Scroll(std::int32_t x, std::int32_t y, std::uint16_t vw, std::uint16_t vh, std::int16_t h,
                           std::int16_t v) {
  ControlBytes b{3};
  PutLE(b, static_cast<std::uint32_t>(x), 4);
  PutLE(b, static_cast<std::uint32_t>(y), 4);
  PutLE(b, vw, 2);
  PutLE(b, vh, 2);
  PutLE(b, static_cast<std::uint16_t>(h), 2);
  PutLE(b, static_cast<std::uint16_t>(v), 2);
  b.resize(21, 0);
  return b;
}

}  // namespace nolvo::testing
