// Real-time H.264 / H.265 encoding of synthetic frames with libx264 and libx265, used directly: libavcodec would
// bring about a hundred libraries into every process that encodes, and their loading showed in a capture's start.
//
// Tuned for live capture: ultrafast, zero latency, no B-frames (so one picture in gives one access unit out,
// in order), a key frame at least every 2 s, an average bitrate that can change while running, and key
// frames on request. Parameter sets come out separately from the pictures: every access unit is Annex-B with
// 4-byte start codes and never holds a VPS/SPS/PPS; the parameter sets of a key frame travel beside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "emulator/video/frame.h"
#include "scrcpy/codec.h"

struct x264_t;
struct x265_encoder;
struct x265_param;

namespace nolvo::emulator {

struct EncoderConfig {
  scrcpy::Codec codec = scrcpy::CodecH264;
  int width = 720;
  int height = 1560;
  int fps = 30;
  int bitrate = 4'000'000;  // bits per second, average
  int threads = 1;          // encoder worker threads; 1 keeps several emulated devices on a small host
};

struct EncodedUnit {
  std::vector<std::uint8_t> picture;     // Annex-B access unit without parameter sets
  std::vector<std::uint8_t> param_sets;  // key frames: the stream's parameter sets (Annex-B), else empty
  bool key = false;
  std::uint64_t pts_us = 0;              // the capture time handed to Encode
};

// Splits an Annex-B buffer into NAL units (start codes removed).
std::vector<std::vector<std::uint8_t>> SplitAnnexB(const std::uint8_t* data, std::size_t n);
// True for VPS, SPS and PPS of the codec.
bool IsParameterSetNAL(scrcpy::Codec codec, std::uint8_t header);

class VideoEncoder {
 public:
  // Width and height are rounded up to even numbers. Errors name the encoder and what it refused.
  static base::Result<std::unique_ptr<VideoEncoder>> Open(const EncoderConfig& cfg);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes one picture of the configured size; returns the units that came out (one per picture here).
  base::Result<std::vector<EncodedUnit>> Encode(const Frame& f, std::uint64_t pts_us, bool force_key);
  // The same for a 4:2:0 picture held elsewhere (three planes with their strides), of the configured size.
  base::Result<std::vector<EncodedUnit>> Encode(const std::uint8_t* const planes[3], const int strides[3], int width,
                                                int height, std::uint64_t pts_us, bool force_key);

  // Takes effect at the next Encode: H.264 retargets the live encoder; H.265 is rebuilt (x265 3.5 does not
  // retarget a running ABR reliably), so its next picture is a key frame.
  void SetBitrate(int bitrate);
  const EncoderConfig& config() const { return cfg_; }

 private:
  explicit VideoEncoder(const EncoderConfig& cfg) : cfg_(cfg) {}
  base::Status OpenCodec();
  void CloseCodec();
  base::Status OpenX264();
  base::Status OpenX265();
  using NalList = std::vector<std::pair<const std::uint8_t*, std::size_t>>;
  // Adds one encoder output (NAL units with start codes) as a unit, its parameter sets kept apart.
  void Collect(const NalList& nals, bool key, std::int64_t pts, std::vector<EncodedUnit>& out);

  EncoderConfig cfg_;
  int pending_bitrate_ = 0;  // 0: no change waiting
  x264_t* x264_ = nullptr;
  x265_encoder* x265_ = nullptr;
  x265_param* x265_param_ = nullptr;
  std::int64_t next_index_ = 0;
  std::map<std::int64_t, std::uint64_t> capture_us_;  // encoder pts -> capture time, until the unit is out
};

}  // namespace nolvo::emulator
