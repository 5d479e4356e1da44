// A planar 4:2:0 picture (8-bit Y, U, V) with the few drawing operations the synthetic display needs.
// Drawing straight into YUV keeps a frame at phone resolution cheap: no colour conversion per frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nolvo::emulator {

struct Yuv {
  std::uint8_t y = 16, u = 128, v = 128;
  // BT.601 limited range, the encoder's default matrix.
  static Yuv FromRGB(int r, int g, int b);
};

inline constexpr Yuv kBlack{16, 128, 128};
inline constexpr Yuv kWhite{235, 128, 128};

class Frame {
 public:
  // Width and height are rounded up to even numbers (4:2:0 needs them).
  Frame(int width, int height);

  int width() const { return w_; }
  int height() const { return h_; }
  std::uint8_t* plane(int i) { return planes_[i].data(); }
  const std::uint8_t* plane(int i) const { return planes_[i].data(); }
  int stride(int i) const { return i == 0 ? w_ : w_ / 2; }

  void Fill(Yuv c);
  // Clipped to the picture.
  void FillRect(int x, int y, int w, int h, Yuv c);
  // Hollow rectangle with a border of `t` pixels.
  void StrokeRect(int x, int y, int w, int h, int t, Yuv c);
  // Text in the built-in font, each font pixel drawn as scale×scale pixels; returns the width drawn.
  int DrawText(int x, int y, std::string_view text, int scale, Yuv c);
  static int TextWidth(std::string_view text, int scale);

 private:
  int w_, h_;
  std::vector<std::uint8_t> planes_[3];
};

}  // namespace nolvo::emulator
