// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Annex-B NAL unit helpers and access-unit assembly. Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "scrcpy/bytes.h"
#include "scrcpy/codec.h"
#include "scrcpy/packet.h"

namespace nolvo::scrcpy {

// Position of the NAL unit header after the first start code at or after `from`, or nullopt.
// 00 00 01 counts only when a byte follows it; 00 00 00 01 counts even at the very end, where the returned
// position equals data.size() and no header byte exists.
std::optional<std::size_t> FindStartCode(std::span<const std::uint8_t> data, std::size_t from);

// Type of the first NAL unit under the codec (H.265: (b >> 1) & 0x3F, H.264: b & 0x1F), or -1 when there is
// no start code or no header byte after it.
int NALUnitType(Codec codec, std::span<const std::uint8_t> data);

// True when any NAL unit is a sequence parameter set (H.264 type 7, H.265 type 33). PPS or VPS alone: false.
bool ContainsParameterSet(Codec codec, std::span<const std::uint8_t> data);

// The H.264 reading of the first NAL unit's type whatever the stream's codec, or -1.
int FirstNALType(std::span<const std::uint8_t> data);

// The access unit to deliver for a media packet. A key frame without its own SPS gets the cached
// configuration in front (one new buffer); every other packet passes through sharing its payload.
Bytes buildAU(Codec codec, const Bytes& config, const Packet& packet);

}  // namespace nolvo::scrcpy
