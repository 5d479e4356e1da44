// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The capture packet framing ("scrcpy" on the wire): push-only, packets back to back, big-endian.
//
//   0                   8            12
//   +-------------------+------------+---------------------+
//   | flags | PTS (u64) | length u32 | payload (length B)  |
//   +-------------------+------------+---------------------+
//   bit 63: configuration (parameter sets, Annex-B)
//   bit 62: key frame (one access unit, no parameter sets)
//   bits 0-61: presentation time stamp in microseconds
//   length: 1 .. 32 MiB
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "scrcpy/bytes.h"

namespace nolvo::scrcpy {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxPayloadSize = 32u << 20;  // 33,554,432
inline constexpr std::uint64_t kFlagConfig = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kFlagKeyFrame = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kPTSMask = (std::uint64_t{1} << 62) - 1;

// One decoded packet. Payload is fresh storage per packet, owned (shared) by whoever holds it.
struct Packet {
  bool IsConfig = false;
  bool IsKeyFrame = false;
  std::uint64_t PTS = 0;  // microseconds, bits 62 and 63 never set
  Bytes Payload;

  // The flag bits of the header word for this packet.
  std::uint64_t Flags() const { return (IsConfig ? kFlagConfig : 0) | (IsKeyFrame ? kFlagKeyFrame : 0); }
};

// The header word and length as they appear on the wire, before any check.
struct Header {
  std::uint64_t word = 0;
  std::uint32_t length = 0;
};

// Writes the header of a packet: flags ORed with pts masked to 62 bits, then the length, big-endian.
void EncodeHeader(std::uint64_t flags, std::uint64_t pts, std::uint32_t length,
                  std::span<std::uint8_t, kHeaderSize> out);
std::array<std::uint8_t, kHeaderSize> EncodeHeader(std::uint64_t flags, std::uint64_t pts, std::uint32_t length);

Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

}  // namespace nolvo::scrcpy
