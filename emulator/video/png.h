// PNG of a frame, for screenshots.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "emulator/video/frame.h"

namespace nolvo::emulator {

// RGB PNG of the picture (libavcodec's PNG encoder at a fast compression level).
base::Result<std::vector<std::uint8_t>> EncodePNG(const Frame& f);

}  // namespace nolvo::emulator
