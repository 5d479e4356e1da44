#include "emulator/video/timestrip.h"

#include <algorithm>

namespace nolvo::emulator {

int StripHeight(int width) { return std::max(8, (width / kStripBits) & ~1); }

void DrawTimeStrip(Frame& f, std::uint64_t value) {
  int bw = f.width() / kStripBits;
  int h = StripHeight(f.width());
  for (int i = 0; i < kStripBits; ++i) {
    bool one = (value >> (kStripBits - 1 - i)) & 1;
    f.FillRect(i * bw, 0, bw, h, one ? kWhite : kBlack);
  }
}

std::optional<std::uint64_t> ReadTimeStrip(const std::uint8_t* luma, int stride, int width, int height) {
  int bw = width / kStripBits;
  int h = StripHeight(width);
  if (bw < 2 || height < h) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < kStripBits; ++i) {
    // Average a small patch in the block's centre: robust against coding noise at the edges.
    int cx = i * bw + bw / 2, cy = h / 2, sum = 0, n = 0;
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
