#include "emulator/video/encoder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <x264.h>
#include <x265.h>

namespace nolvo::emulator {
namespace {

void AppendNAL(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// Even at ultrafast, x265 analyses a flat, mostly unchanged phone screen at several times the cost of x264, so
// the analysis is cut further: one 32x32 CU size with TUs of at most 16, one merge candidate, no temporal MV
// prediction, rd 1 (ultrafast uses 2), no deblocking, SAO, psy or scene-cut work. The output stays a plain
// Main-profile stream that spends more bits per frame, bounded by the live bitrate target.
std::vector<std::pair<const char*, const char*>> X265Params(int threads) {
  // Parameter sets with every key frame and closed GOPs: any key frame starts a decodable stream.
  std::vector<std::pair<const char*, const char*>> p{
      {"repeat-headers", "1"}, {"open-gop", "0"}, {"bframes", "0"}, {"rc-lookahead", "0"}, {"scenecut", "0"},
      {"ctu", "32"}, {"min-cu-size", "32"}, {"max-tu-size", "16"}, {"rect", "0"}, {"amp", "0"}, {"rd", "1"},
      {"psy-rd", "0"}, {"rdoq-level", "0"}, {"ref", "1"}, {"me", "dia"}, {"subme", "0"}, {"merange", "16"},
      {"max-merge", "1"}, {"temporal-mvp", "0"}, {"early-skip", "1"}, {"fast-intra", "1"}, {"strong-intra-smoothing", "0"},
      {"no-deblock", "1"}, {"sao", "0"}, {"weightp", "0"}};
  if (threads <= 1) {
    p.insert(p.end(), {{"frame-threads", "1"}, {"pools", "none"}, {"wpp", "0"}, {"lookahead-slices", "0"}});
  }
  return p;
}

// Each encoder's NAL units (with their start codes) as spans.
std::vector<std::pair<const std::uint8_t*, std::size_t>> Nals(const x264_nal_t* nals, int count) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> l;
  for (int i = 0; i < count; ++i) l.emplace_back(nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
  return l;
}
std::vector<std::pair<const std::uint8_t*, std::size_t>> Nals(const x265_nal* nals, std::uint32_t count) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> l;
  for (std::uint32_t i = 0; i < count; ++i) l.emplace_back(nals[i].payload, nals[i].sizeBytes);
  return l;
}

bool IsKey(int x265_slice_type) { return x265_slice_type == X265_TYPE_IDR || x265_slice_type == X265_TYPE_I; }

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
  if (x264_) x264_encoder_close(x264_);
  x264_ = nullptr;
  if (x265_) x265_encoder_close(x265_);
  x265_ = nullptr;
  if (x265_param_) x265_param_free(x265_param_);
  x265_param_ = nullptr;
}

base::Status VideoEncoder::OpenCodec() { return cfg_.codec == scrcpy::CodecH265 ? OpenX265() : OpenX264(); }

base::Status VideoEncoder::OpenX264() {
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
    return base::Fail(base::Error("encoder: libx264 refused its preset"));
  }
  p.i_log_level = X264_LOG_ERROR;  // no banners on the emulator's stderr
  p.i_threads = cfg_.threads;
  p.i_width = cfg_.width;
  p.i_height = cfg_.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<std::uint32_t>(cfg_.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(cfg_.fps);
  p.i_keyint_max = cfg_.fps * 2;  // a key frame at least every 2 s
  p.i_bframe = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // An average with a VBV of one second keeps the rate near the target and can be retargeted live.
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = std::max(1, cfg_.bitrate / 1000);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
  x264_ = x264_encoder_open(&p);
  if (!x264_) return base::Fail(base::Errorf("encoder: open libx264 {}x{} refused", cfg_.width, cfg_.height));
  return {};
}

base::Status VideoEncoder::OpenX265() {
  x265_param_ = x265_param_alloc();
  if (!x265_param_) return base::Fail(base::Error("encoder: libx265: out of memory"));
  x265_param* p = x265_param_;
  if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) {
    return base::Fail(base::Error("encoder: libx265 refused its preset"));
  }
  p->logLevel = X265_LOG_ERROR;
  p->sourceWidth = cfg_.width;
  p->sourceHeight = cfg_.height;
  p->internalCsp = X265_CSP_I420;
  p->fpsNum = static_cast<std::uint32_t>(cfg_.fps);
  p->fpsDenom = 1;
  p->keyframeMax = cfg_.fps * 2;
  p->bAnnexB = 1;
  p->rc.rateControlMode = X265_RC_ABR;
  p->rc.bitrate = std::max(1, cfg_.bitrate / 1000);
  p->rc.vbvMaxBitrate = p->rc.bitrate;
  p->rc.vbvBufferSize = p->rc.bitrate;
  for (const auto& [name, value] : X265Params(cfg_.threads)) {
    if (x265_param_parse(p, name, value) != 0) {
      return base::Fail(base::Errorf("encoder: libx265 refused {}={}", name, value));
    }
  }
  x265_ = x265_encoder_open(p);
  if (!x265_) return base::Fail(base::Errorf("encoder: open libx265 {}x{} refused", cfg_.width, cfg_.height));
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
      // Collect what the old encoder still holds (frame threads delay output), then start over at the new rate.
      for (;;) {
        x265_picture pic_out;
        x265_picture_init(x265_param_, &pic_out);
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (x265_encoder_encode(x265_, &nals, &count, nullptr, &pic_out) <= 0) break;
        Collect(Nals(nals, count), IsKey(pic_out.sliceType), pic_out.pts, out);
      }
      CloseCodec();
      capture_us_.clear();
      if (auto st = OpenCodec(); !st) return base::Fail(st.error());
    } else {
      x264_param_t p;
      x264_encoder_parameters(x264_, &p);
      p.rc.i_bitrate = std::max(1, cfg_.bitrate / 1000);
      p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
      p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
      if (x264_encoder_reconfig(x264_, &p) < 0) {
        return base::Fail(base::Errorf("encoder: libx264 refused bitrate {}", cfg_.bitrate));
      }
    }
  }
  pending_bitrate_ = 0;
  if (width != cfg_.width || height != cfg_.height) {
    return base::Fail(base::Errorf("encoder: frame {}x{} does not match {}x{}", width, height, cfg_.width,
                                   cfg_.height));
  }
  const std::int64_t index = next_index_++;
  capture_us_[index] = pts_us;
  // Both encoders copy the picture into frames of their own: the planes are only read during the call.
  if (x264_) {
    x264_picture_t in, pic_out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = const_cast<std::uint8_t*>(planes[i]);
      in.img.i_stride[i] = strides[i];
    }
    in.i_pts = index;
    in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(x264_, &nals, &count, &in, &pic_out);
    if (size < 0) return base::Fail(base::Error("encoder: libx264 failed to encode a frame"));
    if (size > 0 && count > 0) {
      Collect(Nals(nals, count), pic_out.b_keyframe != 0, pic_out.i_pts, out);
    }
    return out;
  }
  x265_picture in, pic_out;
  x265_picture_init(x265_param_, &in);
  x265_picture_init(x265_param_, &pic_out);
  in.colorSpace = X265_CSP_I420;
  in.bitDepth = 8;
  for (int i = 0; i < 3; ++i) {
    in.planes[i] = const_cast<std::uint8_t*>(planes[i]);
    in.stride[i] = strides[i];
  }
  in.pts = index;
  in.sliceType = force_key ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  if (x265_encoder_encode(x265_, &nals, &count, &in, &pic_out) < 0) {
    return base::Fail(base::Error("encoder: libx265 failed to encode a frame"));
  }
  if (count > 0) {
    Collect(Nals(nals, count), IsKey(pic_out.sliceType), pic_out.pts, out);
  }
  return out;
}

void VideoEncoder::Collect(const NalList& nals, bool key, std::int64_t pts, std::vector<EncodedUnit>& out) {
  EncodedUnit u;
  u.key = key;
  if (auto it = capture_us_.find(pts); it != capture_us_.end()) {
    u.pts_us = it->second;
    capture_us_.erase(capture_us_.begin(), std::next(it));
  }
  for (const auto& [data, size] : nals) {
    for (const auto& nal : SplitAnnexB(data, size)) {
      if (IsParameterSetNAL(cfg_.codec, nal[0])) {
        AppendNAL(u.param_sets, nal);
      } else {
        AppendNAL(u.picture, nal);
      }
    }
  }
  if (!u.key) u.param_sets.clear();
  if (!u.picture.empty()) out.push_back(std::move(u));
}

}  // namespace nolvo::emulator

// libx265 3.5 keeps a few allocations past x265_encoder_close (frame filter buffers, copied parameter
// strings); they are the library's, not ours, so leak checking in sanitizer builds ignores them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
