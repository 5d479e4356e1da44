// Helpers shared by the framing tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "scrcpy/packet.h"

namespace nolvo::scrcpy::testing {

using ByteVec = std::vector<std::uint8_t>;

// Takes ints so that byte literals need no casts; each value is cut to its low 8 bits.
inline ByteVec Hex(std::initializer_list<int> v) {
  ByteVec out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same seed and length give the same bytes on each run. Every draw fills four bytes, lowest
// first, and shifting keeps that order independent of the machine's endianness. The last 0 to 3
// bytes take one draw each, so 7 bytes use four draws.
inline ByteVec RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ByteVec v(n);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t w = rng();
    v[i] = static_cast<std::uint8_t>(w);
    v[i + 1] = static_cast<std::uint8_t>(w >> 8);
    v[i + 2] = static_cast<std::uint8_t>(w >> 16);
    v[i + 3] = static_cast<std::uint8_t>(w >> 24);
  }
  for (; i < n; ++i) v[i] = static_cast<std::uint8_t>(rng());
  return v;
}

// A whole packet as a writer puts it on the wire.
inline ByteVec Frame(std::uint64_t flags, std::uint64_t pts, const ByteVec& payload) {
  // The length field comes from the payload itself, so the tests get a truncated packet only by
  // cutting the returned bytes.
  auto h = EncodeHeader(flags, pts, static_cast<std::uint32_t>(payload.size()));
  ByteVec out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace nolvo::scrcpy::testing
