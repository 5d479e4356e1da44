/*
 * Turns one YUV frame into PNG bytes in memory. libswscale converts the planes to RGB24, then a
 * libavcodec context opened for this single picture encodes it and is drained into a vector.
 * Everything is created per call, and the unique_ptr owners release the context, frame and packet
 * on each early return.
 */
#include "emulator/video/png.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace nolvo::emulator {

base::Result<std::vector<std::uint8_t>> EncodePNG(const Frame& f) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return base::Fail(base::Error("png: encoder not available"));
  // The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
  // its own copy.
  auto ctx = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  auto frame = std::unique_ptr<AVFrame, void (*)(AVFrame*)>(av_frame_alloc(), [](AVFrame* x) { av_frame_free(&x); });
  auto pkt = std::unique_ptr<AVPacket, void (*)(AVPacket*)>(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!ctx || !frame || !pkt) return base::Fail(base::Error("png: out of memory"));
  ctx->width = f.width();
  ctx->height = f.height();
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  // A still has no timing, but libavcodec wants a valid time base before it opens a video encoder.
  ctx->time_base = AVRational{1, 1};
  ctx->compression_level = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return base::Fail(base::Error("png: open encoder failed"));

  // Format and size must be set before av_frame_get_buffer, which derives the allocation from
  // them. Rows may be padded, so the conversion below uses the frame's linesize rather than width
  // * 3.
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = f.width();
  frame->height = f.height();
  if (av_frame_get_buffer(frame.get(), 0) < 0) return base::Fail(base::Error("png: frame buffer failed"));
  // Source and target sizes are equal; only the half-size chroma has to be stretched, and
  // SWS_POINT selects nearest-sample filtering for it.
  SwsContext* sws = sws_getContext(f.width(), f.height(), AV_PIX_FMT_YUV420P, f.width(), f.height(),
                                   AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return base::Fail(base::Error("png: no colour converter"));
  const std::uint8_t* src[3] = {f.plane(0), f.plane(1), f.plane(2)};
  const int strides[3] = {f.stride(0), f.stride(1), f.stride(2)};
  sws_scale(sws, src, strides, 0, f.height(), frame->data, frame->linesize);
  sws_freeContext(sws);

  // The null frame marks the end of input, so the encoder hands out whatever it still holds and
  // the loop below comes to an end.
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0) {
    return base::Fail(base::Error("png: encode failed"));
  }
  std::vector<std::uint8_t> out;
  while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
    // The bytes are copied first because the unref drops the packet's hold on its data.
    out.insert(out.end(), pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt.get());
  }
  if (out.empty()) return base::Fail(base::Error("png: encoder produced nothing"));
  return out;
}

}  // namespace nolvo::emulator
