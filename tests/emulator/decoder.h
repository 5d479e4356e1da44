// A libavcodec decoder for the tests: feeds Annex-B access units, reports decoded pictures and the time strip
// read back from each.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "emulator/video/timestrip.h"
#include "scrcpy/codec.h"

namespace nolvo::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::optional<std::uint64_t> strip;
};

class Decoder {
 public:
  explicit Decoder(scrcpy::Codec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == scrcpy::CodecH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(c);
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, c, nullptr) == 0;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return ok_; }
  // Decodes one access unit; false when the decoder rejects it.
  bool Decode(const std::uint8_t* data, std::size_t n, std::vector<DecodedPicture>& out) {
    if (av_new_packet(pkt_, static_cast<int>(n)) < 0) return false;
    std::copy(data, data + n, pkt_->data);
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc < 0) return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      out.push_back({frame_->width, frame_->height,
                     emulator::ReadTimeStrip(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height)});
      av_frame_unref(frame_);
    }
    return true;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool ok_ = false;
};

}  // namespace nolvo::testing
