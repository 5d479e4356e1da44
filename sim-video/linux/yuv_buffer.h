// Pixel buffers on this platform: 8-bit planar 4:2:0 pictures, either views of a display surface's memory or
// owned by a scaler's pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform.h"

namespace nolvo::simhelper {

// 'y420': planar 4:2:0, Y then Cb then Cr.
inline constexpr std::uint32_t kPixelFormatY420 = 0x79343230;

class YuvBuffer : public PixelBuffer {
 public:
  int Width() const override { return width; }
  int Height() const override { return height; }

  int width = 0, height = 0;
  std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  std::shared_ptr<const void> keep;   // what the planes point into, when not owned
  std::vector<std::uint8_t> storage;  // owned planes
};

// What the encoder module (kAvModule in the developer directory) gives through kAvEntrySymbol.
struct AvEntry {
  // A compression session over libx264 / libx265, real time, no frame reordering.
  int (*create_session)(int width, int height, std::uint32_t codec, EncoderOutput output,
                        std::unique_ptr<EncoderSession>* session);
  // A libyuv scaler into a small pool of owned buffers; null for a pixel format other than 'y420'.
  std::unique_ptr<Scaler> (*create_scaler)(std::uint32_t pixel_format, int out_w, int out_h);
};
inline constexpr const char* kAvModule = "Library/PrivateFrameworks/NolvoVideoEncoder.framework/NolvoVideoEncoder";
inline constexpr const char* kAvEntrySymbol = "nolvo_simvideo_av_entry";

}  // namespace nolvo::simhelper
