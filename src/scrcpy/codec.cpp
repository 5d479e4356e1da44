/*
 * Maps codec names to the enum and back, with H.264 as the fallback in both directions.
 */
#include "scrcpy/codec.h"

#include <cctype>

namespace nolvo::scrcpy {

std::string_view String(Codec c) { return c == CodecH265 ? "h265" : "h264"; }

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is defined for unsigned char values, so a negative char must be converted first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Codec ParseCodec(std::string_view name) {
  if (equalFoldASCII(name, "h265") || equalFoldASCII(name, "hevc")) return CodecH265;
  return CodecH264;
}

}  // namespace nolvo::scrcpy
