#include "emulator/video/encoder.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace nolvo::emulator {
namespace {

std::string AvErr(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

void AppendNAL(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// Even at ultrafast, x265 analyses a flat, mostly unchanged phone screen at several times the cost of x264, so
// the analysis is cut further: one 32x32 CU size with TUs of at most 16, one merge candidate, no temporal MV
// prediction, rd 1 (ultrafast uses 2), no deblocking, SAO, psy or scene-cut work. The output stays a plain
// Main-profile stream that spends more bits per frame, bounded by the live bitrate target.
std::string X265Params(int threads) {
  // Parameter sets with every key frame and closed GOPs: any key frame starts a decodable stream.
  std::string p = "repeat-headers=1:open-gop=0:log-level=error:bframes=0:rc-lookahead=0:scenecut=0";
  p += ":ctu=32:min-cu-size=32:max-tu-size=16:rect=0:amp=0:rd=1:psy-rd=0:rdoq-level=0";
  p += ":ref=1:me=dia:subme=0:merange=16:max-merge=1:tmvp=0:early-skip=1:fast-intra=1";
  p += ":strong-intra-smoothing=0:no-deblock=1:sao=0:weightp=0";
  if (threads <= 1) p += ":frame-threads=1:pools=none:wpp=0:lookahead-slices=0";
  return p;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> SplitAnnexB(const std::uint8_t* data, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> nals;
  std::size_t i = 0, start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && data[end - 1] == 0) --end;  // zero byte of a following 4-byte start code
    if (end > start) nals.emplace_back(data + start, data + end);
  };
  while (i + 2 < n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  flush(n);
  return nals;
}

bool IsParameterSetNAL(scrcpy::Codec codec, std::uint8_t header) {
  if (codec == scrcpy::CodecH265) {
    int t = (header >> 1) & 0x3F;
    return t == 32 || t == 33 || t == 34;
  }
  int t = header & 0x1F;
  return t == 7 || t == 8;
}

base::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::Open(const EncoderConfig& cfg) {
  EncoderConfig c = cfg;
  c.width = (std::max(c.width, 2) + 1) & ~1;
  c.height = (std::max(c.height, 2) + 1) & ~1;
  if (c.fps <= 0) c.fps = 30;
  if (c.bitrate <= 0) c.bitrate = 4'000'000;
  if (c.threads <= 0) c.threads = 1;
  std::unique_ptr<VideoEncoder> e(new VideoEncoder(c));
  if (auto st = e->OpenCodec(); !st) return base::Fail(st.error());
  return e;
}

VideoEncoder::~VideoEncoder() { CloseCodec(); }

void VideoEncoder::CloseCodec() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
}

base::Status VideoEncoder::OpenCodec() {
  // x264/x265 print banners through av_log; keep the emulator's stderr to real problems.
  av_log_set_level(AV_LOG_ERROR);
  const bool hevc = cfg_.codec == scrcpy::CodecH265;
  const char* name = hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return base::Fail(base::Errorf("encoder: {} not available", name));
  ctx_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
  if (!ctx_ || !frame_ || !pkt_) return base::Fail(base::Errorf("encoder: {}: out of memory", name));

  ctx_->width = cfg_.width;
  ctx_->height = cfg_.height;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx_->time_base = AVRational{1, cfg_.fps};
  ctx_->framerate = AVRational{cfg_.fps, 1};
  ctx_->gop_size = cfg_.fps * 2;  // a key frame at least every 2 s
  ctx_->max_b_frames = 0;
  ctx_->bit_rate = cfg_.bitrate;
  // VBV of one second keeps the average near the target, and lets libx264 retarget it live.
  ctx_->rc_max_rate = cfg_.bitrate;
  ctx_->rc_buffer_size = cfg_.bitrate;
  ctx_->thread_count = cfg_.threads;
  av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
  if (hevc) {
    av_opt_set(ctx_->priv_data, "x265-params", X265Params(cfg_.threads).c_str(), 0);
  } else {
    av_opt_set(ctx_->priv_data, "x264-params", "repeat-headers=1:bframes=0:annexb=1", 0);
  }
  if (int rc = avcodec_open2(ctx_, codec, nullptr); rc < 0) {
    return base::Fail(base::Errorf("encoder: open {} {}x{}: {}", name, cfg_.width, cfg_.height, AvErr(rc)));
  }
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = cfg_.width;
  frame_->height = cfg_.height;
  if (int rc = av_frame_get_buffer(frame_, 0); rc < 0) {
    return base::Fail(base::Errorf("encoder: frame buffer: {}", AvErr(rc)));
  }
  return {};
}

void VideoEncoder::SetBitrate(int bitrate) {
  if (bitrate > 0) pending_bitrate_ = bitrate;
}

base::Result<std::vector<EncodedUnit>> VideoEncoder::Encode(const Frame& f, std::uint64_t pts_us, bool force_key) {
  const std::uint8_t* planes[3] = {f.plane(0), f.plane(1), f.plane(2)};
  const int strides[3] = {f.stride(0), f.stride(1), f.stride(2)};
  return Encode(planes, strides, f.width(), f.height(), pts_us, force_key);
}

base::Result<std::vector<EncodedUnit>> VideoEncoder::Encode(const std::uint8_t* const planes[3], const int strides[3],
                                                            int width, int height, std::uint64_t pts_us,
                                                            bool force_key) {
  std::vector<EncodedUnit> out;
  if (pending_bitrate_ > 0 && pending_bitrate_ != cfg_.bitrate) {
    cfg_.bitrate = pending_bitrate_;
    if (cfg_.codec == scrcpy::CodecH265) {
      // Collect what the old encoder still holds, then start over at the new rate.
      avcodec_send_frame(ctx_, nullptr);
      if (auto st = Drain(out); !st) return base::Fail(st.error());
      CloseCodec();
      capture_us_.clear();
      if (auto st = OpenCodec(); !st) return base::Fail(st.error());
    } else {
      ctx_->bit_rate = cfg_.bitrate;
      ctx_->rc_max_rate = cfg_.bitrate;
      ctx_->rc_buffer_size = cfg_.bitrate;
    }
  }
  pending_bitrate_ = 0;
  if (width != cfg_.width || height != cfg_.height) {
    return base::Fail(base::Errorf("encoder: frame {}x{} does not match {}x{}", width, height, cfg_.width,
                                   cfg_.height));
  }
  if (int rc = av_frame_make_writable(frame_); rc < 0) {
    return base::Fail(base::Errorf("encoder: frame buffer: {}", AvErr(rc)));
  }
  for (int p = 0; p < 3; ++p) {
    int rows = p == 0 ? cfg_.height : cfg_.height / 2;
    int bytes = p == 0 ? cfg_.width : cfg_.width / 2;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(frame_->data[p] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[p],
                  planes[p] + static_cast<std::ptrdiff_t>(r) * strides[p], bytes);
    }
  }
  frame_->pts = next_index_++;
  frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  capture_us_[frame_->pts] = pts_us;
  if (int rc = avcodec_send_frame(ctx_, frame_); rc < 0) {
    return base::Fail(base::Errorf("encoder: send frame: {}", AvErr(rc)));
  }
  if (auto st = Drain(out); !st) return base::Fail(st.error());
  return out;
}

base::Status VideoEncoder::Drain(std::vector<EncodedUnit>& out) {
  for (;;) {
    int rc = avcodec_receive_packet(ctx_, pkt_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return base::Fail(base::Errorf("encoder: receive packet: {}", AvErr(rc)));
    EncodedUnit u;
    u.key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
    if (auto it = capture_us_.find(pkt_->pts); it != capture_us_.end()) {
      u.pts_us = it->second;
      capture_us_.erase(capture_us_.begin(), std::next(it));
    }
    for (const auto& nal : SplitAnnexB(pkt_->data, static_cast<std::size_t>(pkt_->size))) {
      if (IsParameterSetNAL(cfg_.codec, nal[0])) {
        AppendNAL(u.param_sets, nal);
      } else {
        AppendNAL(u.picture, nal);
      }
    }
    av_packet_unref(pkt_);
    if (!u.key) u.param_sets.clear();
    if (!u.picture.empty()) out.push_back(std::move(u));
  }
}

}  // namespace nolvo::emulator

// libx265 3.5 keeps a few allocations past x265_encoder_close (frame filter buffers, copied parameter
// strings); they are the library's, not ours, so leak checking in sanitizer builds ignores them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
