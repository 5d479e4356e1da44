// The capture time drawn into every frame as 64 black/white blocks (most significant bit first, white = 1)
// across the top rows, so a viewer can read the time stamp back from a decoded picture and measure latency.
#pragma once

#include <cstdint>
#include <optional>

#include "emulator/video/frame.h"

namespace nolvo::emulator {

inline constexpr int kStripBits = 64;

// Height of the strip in pixels for a picture of this width (blocks are roughly square).
int StripHeight(int width);

void DrawTimeStrip(Frame& f, std::uint64_t value);

// Reads the value back from a luma plane (the centre of each block, threshold halfway). nullopt when the
// picture is too narrow to hold the strip.
std::optional<std::uint64_t> ReadTimeStrip(const std::uint8_t* luma, int stride, int width, int height);

}  // namespace nolvo::emulator
