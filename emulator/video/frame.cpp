/*
 * Draws into three separate 4:2:0 planes in memory. Outlines and text are built from FillRect,
 * which clips to the picture and writes luma per pixel and chroma per 2x2 block, so their
 * coordinates may lie partly or wholly outside. Nothing is blended: a later call overwrites an
 * earlier one.
 */
#include "emulator/video/frame.h"

#include <algorithm>
#include <cstring>

#include "emulator/video/font.h"

namespace nolvo::emulator {

// Integer matrix scaled by 256; the 128 rounds before the shift. White gives (220 * 255 + 128) >>
// 8 = 219, plus 16 is 235, and its chroma weights cancel to 128, matching kWhite.
Yuv Yuv::FromRGB(int r, int g, int b) {
  auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  return {clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
          clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
          clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

Frame::Frame(int width, int height) : w_((std::max(width, 2) + 1) & ~1), h_((std::max(height, 2) + 1) & ~1) {
  planes_[0].resize(static_cast<std::size_t>(w_) * h_);
  planes_[1].resize(static_cast<std::size_t>(w_ / 2) * (h_ / 2));
  planes_[2].resize(planes_[1].size());
}

void Frame::Fill(Yuv c) {
  std::memset(planes_[0].data(), c.y, planes_[0].size());
  std::memset(planes_[1].data(), c.u, planes_[1].size());
  std::memset(planes_[2].data(), c.v, planes_[2].size());
}

void Frame::FillRect(int x, int y, int w, int h, Yuv c) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + w, w_), y1 = std::min(y + h, h_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int r = y0; r < y1; ++r) std::memset(&planes_[0][static_cast<std::size_t>(r) * w_ + x0], c.y, x1 - x0);
  // Chroma covers every 2x2 block the rectangle touches.
  int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
  // Luma columns 3 to 5 give chroma columns 1 and 2, so pixel 2 outside the rectangle also changes
  // hue but keeps its luma.
  for (int r = cy0; r < cy1; ++r) {
    std::size_t off = static_cast<std::size_t>(r) * (w_ / 2) + cx0;
    std::memset(&planes_[1][off], c.u, cx1 - cx0);
    std::memset(&planes_[2][off], c.v, cx1 - cx0);
  }
}

void Frame::StrokeRect(int x, int y, int w, int h, int t, Yuv c) {
  FillRect(x, y, w, t, c);
  FillRect(x, y + h - t, w, t, c);
  FillRect(x, y, t, h, c);
  FillRect(x + w - t, y, t, h, c);
}

// The blank column after the last character counts too: three characters at scale 2 give 36, the
// same as DrawText returns.
int Frame::TextWidth(std::string_view text, int scale) {
  return static_cast<int>(text.size()) * (kGlyphW + 1) * scale;
}

int Frame::DrawText(int x, int y, std::string_view text, int scale, Yuv c) {
  int cx = x;
  for (char ch : text) {
    const auto& g = Glyph(ch);
    for (int row = 0; row < kGlyphH; ++row) {
      for (int col = 0; col < kGlyphW; ++col) {
        if (g[row] & (0x10 >> col)) FillRect(cx + col * scale, y + row * scale, scale, scale, c);
      }
    }
    cx += (kGlyphW + 1) * scale;
  }
  return cx - x;
}

}  // namespace nolvo::emulator
