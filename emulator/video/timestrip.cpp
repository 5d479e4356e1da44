#include "emulator/video/timestrip.h"

#include <algorithm>

namespace nolvo::emulator {

// Block positions and the strip's height are proportional to the width, so a picture scaled down (a capture
// helper fitting the screen into a viewer's box) still reads back: block i spans [i*W/64, (i+1)*W/64), and the
// value is read a few rows from the top, inside the strip at any scale down to a quarter.
int StripHeight(int width) { return std::max(16, (width / 32) & ~1); }

void DrawTimeStrip(Frame& f, std::uint64_t value) {
  const int w = f.width(), h = StripHeight(w);
  for (int i = 0; i < kStripBits; ++i) {
    bool one = (value >> (kStripBits - 1 - i)) & 1;
    int x0 = i * w / kStripBits, x1 = (i + 1) * w / kStripBits;
    f.FillRect(x0, 0, x1 - x0, h, one ? kWhite : kBlack);
  }
}

std::optional<std::uint64_t> ReadTimeStrip(const std::uint8_t* luma, int stride, int width, int height) {
  if (width / kStripBits < 2 || height < 4) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < kStripBits; ++i) {
    // Average a small patch in the block's centre: robust against coding noise at the edges.
    int cx = (2 * i + 1) * width / (2 * kStripBits), cy = 2, sum = 0, n = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        sum += luma[(cy + dy) * stride + std::clamp(cx + dx, 0, width - 1)];
        ++n;
      }
    }
    v = (v << 1) | (sum / n > 125 ? 1u : 0u);
  }
  return v;
}

}  // namespace nolvo::emulator
