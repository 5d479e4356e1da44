// The encoder and scaler behind the helper on this platform, built as the module the helper loads at start. The
// encoder stands in for the Mac's hardware session: frames are encoded when submitted, and the encoded samples
// reach the output callback on a thread of the session's own, in NAL units with 4-byte big-endian lengths, each
// carrying the stream's parameter sets.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <libyuv/scale.h>

#include "emulator/video/encoder.h"
#include "yuv_buffer.h"

namespace nolvo::simhelper {
namespace {

constexpr std::size_t kMaxPendingSamples = 8;
constexpr int kStatusAllocationFailed = -12904;

class AvSample : public EncodedSample {
 public:
  bool DataReady() const override { return true; }
  std::optional<bool> FirstAttachmentNotSync() const override { return !key; }
  int ParameterSetCount(bool hevc, std::size_t* count, int* nal_length_size) const override {
    if (hevc != this->hevc || param_sets.empty()) return kStatusParameterError;
    *count = param_sets.size();
    *nal_length_size = 4;
    return kStatusOK;
  }
  int ParameterSetAt(bool hevc, std::size_t index, Bytes* out) const override {
    if (hevc != this->hevc || index >= param_sets.size()) return kStatusParameterError;
    *out = param_sets[index];
    return kStatusOK;
  }
  bool Data(const std::uint8_t** d, std::size_t* n) const override {
    *d = data.data();
    *n = data.size();
    return true;
  }
  void PresentationTime(std::int64_t* value, std::int32_t* timescale) const override {
    *value = pts_value;
    *timescale = this->timescale;
  }

  bool hevc = false;
  bool key = false;
  std::vector<Bytes> param_sets;
  Bytes data;
  std::int64_t pts_value = 0;
  std::int32_t timescale = 0;
};

void appendLengthPrefixed(Bytes& out, const std::vector<std::uint8_t>& nal) {
  auto n = static_cast<std::uint32_t>(nal.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * i)));
  out.insert(out.end(), nal.begin(), nal.end());
}

class AvSession : public EncoderSession {
 public:
  AvSession(int w, int h, std::uint32_t codec, EncoderOutput output) : output_(std::move(output)) {
    cfg_.codec = codec == kCodecHVC1 ? scrcpy::CodecH265 : scrcpy::CodecH264;
    cfg_.width = w;
    cfg_.height = h;
    cfg_.fps = 60;
    cfg_.bitrate = 6'000'000;
    thread_ = std::thread([this] { deliver(); });
  }
  ~AvSession() override { Invalidate(); }

  int SetProperty(SessionProperty key, const PropertyValue& v) override {
    switch (key) {
      case SessionProperty::AverageBitRate:
        if (v.integer < 1 || v.integer > INT32_MAX) return kStatusParameterError;
        if (!encoder_) {
          cfg_.bitrate = static_cast<int>(v.integer);
          return kStatusOK;
        }
        // libx265's wrapper cannot change the rate of a running encoder: the caller rebuilds the session.
        if (cfg_.codec == scrcpy::CodecH265) return kStatusPropertyNotSupported;
        encoder_->SetBitrate(static_cast<int>(v.integer));
        return kStatusOK;
      case SessionProperty::ExpectedFrameRate:
        if (encoder_) return kStatusPropertyNotSupported;
        if (v.integer >= 1) cfg_.fps = static_cast<int>(v.integer);
        return kStatusOK;
      case SessionProperty::AllowFrameReordering:
        // The encoder never reorders; asking for reordering cannot be honoured.
        return v.flag ? kStatusPropertyNotSupported : kStatusOK;
      case SessionProperty::RealTime:
      case SessionProperty::MaxKeyFrameInterval:
      case SessionProperty::MaxKeyFrameIntervalDuration:
      case SessionProperty::ProfileLevel:
        return kStatusOK;  // what the encoder does anyway: real time, a key frame every 2 s, Main profile
    }
    return kStatusPropertyNotSupported;
  }

  int PrepareToEncodeFrames() override {
    if (encoder_) return kStatusOK;
    auto e = emulator::VideoEncoder::Open(cfg_);
    if (!e) return kStatusParameterError;
    encoder_ = std::move(*e);
    return kStatusOK;
  }

  std::optional<bool> UsingHardwareAcceleratedEncoder() override { return false; }

  int EncodeFrame(const PixelBuffer& frame, std::int64_t pts_value, std::int32_t timescale,
                  bool force_keyframe) override {
    if (int st = PrepareToEncodeFrames(); st != kStatusOK) return st;
    const auto* yuv = dynamic_cast<const YuvBuffer*>(&frame);
    if (!yuv || yuv->width != cfg_.width || yuv->height != cfg_.height) return kStatusParameterError;
    // An output thread that cannot keep up has frames dropped, as a hardware session reports them dropped;
    // but before they are encoded: once encoded, later frames refer to them. A key frame asked for goes to the
    // next frame that is encoded.
    bool drop = false;
    {
      std::lock_guard lk(mu_);
      drop = pending_.size() >= kMaxPendingSamples;
    }
    if (drop) {
      force_next_ = force_next_ || force_keyframe;
      output_(kStatusOK, true, nullptr);
      return kStatusOK;
    }
    force_keyframe = std::exchange(force_next_, false) || force_keyframe;
    const std::uint8_t* planes[3] = {yuv->planes[0], yuv->planes[1], yuv->planes[2]};
    std::uint64_t pts_us =
        timescale > 0 ? static_cast<std::uint64_t>(static_cast<double>(pts_value) * 1e6 / timescale) : 0;
    auto units = encoder_->Encode(planes, yuv->strides, yuv->width, yuv->height, pts_us, force_keyframe);
    if (!units) return kStatusParameterError;
    for (auto& u : *units) {
      auto s = std::make_shared<AvSample>();
      s->hevc = cfg_.codec == scrcpy::CodecH265;
      s->key = u.key;
      if (!u.param_sets.empty()) {
        param_sets_ = emulator::SplitAnnexB(u.param_sets.data(), u.param_sets.size());
      }
      s->param_sets = param_sets_;
      for (const auto& nal : emulator::SplitAnnexB(u.picture.data(), u.picture.size())) appendLengthPrefixed(s->data, nal);
      s->pts_value = static_cast<std::int64_t>(u.pts_us);
      s->timescale = 1'000'000;
      push(std::move(s));
    }
    return kStatusOK;
  }

  void Invalidate() override {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
      pending_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

 private:
  void push(std::shared_ptr<AvSample> s) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      pending_.push_back(std::move(s));
    }
    cv_.notify_one();
  }

  void deliver() {
    for (;;) {
      std::shared_ptr<AvSample> p;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        p = std::move(pending_.front());
        pending_.pop_front();
      }
      output_(kStatusOK, false, p);
    }
  }

  const EncoderOutput output_;
  emulator::EncoderConfig cfg_;
  std::unique_ptr<emulator::VideoEncoder> encoder_;  // the submitting thread only
  std::vector<Bytes> param_sets_;                    // the latest, as the format of every later sample
  bool force_next_ = false;  // a key frame asked for with a frame that was dropped; the submitting thread only

  std::mutex mu_;  // guards pending_, stop_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<AvSample>> pending_;
  bool stop_ = false;
  std::thread thread_;
};

class YuvScaler : public Scaler {
 public:
  YuvScaler(int w, int h) : w_(w), h_(h) {}

  PixelBufferPtr TakeBuffer() override {
    for (auto& b : pool_) {
      if (b.use_count() == 1) return b;  // nobody else holds it: free
    }
    if (pool_.size() >= kPoolSize) return nullptr;
    auto b = std::make_shared<YuvBuffer>();
    b->width = w_;
    b->height = h_;
    const std::size_t y = static_cast<std::size_t>(w_) * h_, c = static_cast<std::size_t>(w_ / 2) * (h_ / 2);
    b->storage.resize(y + 2 * c);
    b->planes[0] = b->storage.data();
    b->planes[1] = b->planes[0] + y;
    b->planes[2] = b->planes[1] + c;
    b->strides[0] = w_;
    b->strides[1] = b->strides[2] = w_ / 2;
    pool_.push_back(b);
    return b;
  }

  void Render(const PixelBuffer& src, PixelBuffer& dst, double, double) override {
    const auto* s = dynamic_cast<const YuvBuffer*>(&src);
    auto* d = dynamic_cast<YuvBuffer*>(&dst);
    if (!s || !d) return;
    // The scale factors are those of the two sizes; libyuv takes the sizes themselves.
    libyuv::I420Scale(s->planes[0], s->strides[0], s->planes[1], s->strides[1], s->planes[2], s->strides[2],
                      s->width, s->height, d->planes[0], d->strides[0], d->planes[1], d->strides[1], d->planes[2],
                      d->strides[2], d->width, d->height, libyuv::kFilterBilinear);
  }

 private:
  static constexpr std::size_t kPoolSize = 3;
  const int w_, h_;
  std::vector<std::shared_ptr<YuvBuffer>> pool_;
};

int CreateAvSession(int width, int height, std::uint32_t codec, EncoderOutput output,
                    std::unique_ptr<EncoderSession>* session) {
  // 4:2:0 needs even sizes; the session refuses others, as a hardware encoder may.
  if (width < 2 || height < 2 || (width & 1) || (height & 1)) return kStatusParameterError;
  try {
    *session = std::make_unique<AvSession>(width, height, codec, std::move(output));
  } catch (const std::system_error&) {
    return kStatusAllocationFailed;  // no thread for its output: this build fails, the next one tries again
  }
  return kStatusOK;
}

std::unique_ptr<Scaler> CreateYuvScaler(std::uint32_t pixel_format, int out_w, int out_h) {
  if (pixel_format != kPixelFormatY420 || out_w < 2 || out_h < 2 || (out_w & 1) || (out_h & 1)) return nullptr;
  return std::make_unique<YuvScaler>(out_w, out_h);
}

}  // namespace
}  // namespace nolvo::simhelper

extern "C" __attribute__((visibility("default"))) const nolvo::simhelper::AvEntry* nolvo_simvideo_av_entry() {
  static const nolvo::simhelper::AvEntry entry{nolvo::simhelper::CreateAvSession, nolvo::simhelper::CreateYuvScaler};
  return &entry;
}
