/*
 * Packs and unpacks the 12-byte packet header with shifts, so the wire order does not depend on
 * the host's.
 */
#include "scrcpy/packet.h"

namespace nolvo::scrcpy {

void EncodeHeader(std::uint64_t flags, std::uint64_t pts, std::uint32_t length,
                  std::span<std::uint8_t, kHeaderSize> out) {
  // The mask keeps a large pts out of the flag bits: 2^62 + 5 is written as 5.
  const std::uint64_t word = flags | (pts & kPTSMask);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
  // A length of 258 comes out as 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::array<std::uint8_t, kHeaderSize> EncodeHeader(std::uint64_t flags, std::uint64_t pts, std::uint32_t length) {
  std::array<std::uint8_t, kHeaderSize> out;
  EncodeHeader(flags, pts, length, std::span<std::uint8_t, kHeaderSize>(out));
  return out;
}

Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  Header h;
  for (int i = 0; i < 8; ++i) h.word = (h.word << 8) | in[i];
  for (int i = 8; i < 12; ++i) h.length = (h.length << 8) | in[i];
  return h;
}

}  // namespace nolvo::scrcpy
