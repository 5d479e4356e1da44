// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The video codec of a capture: its wire value, its name in capture requests and log lines.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace nolvo::scrcpy {

// Unsigned 8-bit; values other than the two named ones may occur and read as H.264.
enum Codec : std::uint8_t {
  CodecH264 = 0,
  CodecH265 = 1,
};

// "h265" for CodecH265, "h264" for every other value.
std::string_view String(Codec c);

// "h265" and "hevc" in any letter case give CodecH265; everything else, the empty text included, CodecH264.
Codec ParseCodec(std::string_view name);

}  // namespace nolvo::scrcpy

template <>
struct fmt::formatter<nolvo::scrcpy::Codec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nolvo::scrcpy::Codec c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nolvo::scrcpy::String(c), ctx);
  }
};
