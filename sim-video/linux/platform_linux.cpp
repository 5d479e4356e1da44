// The helper's platform on the emulated host: the simulators are the emulator's (its state file), each display
// is the emulator's shared display file, the encoder is libx264/libx265 and the scaler libyuv.
#include <dlfcn.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "emulator/display/display.h"
#include "emulator/state/store.h"
#include "log.h"
#include "yuv_buffer.h"

namespace nolvo::simhelper {
namespace {

static_assert(kPixelFormatY420 == emulator::kPixelFormatY420);

class EmuSurface : public Surface {
 public:
  EmuSurface(emulator::DisplayView v, std::shared_ptr<emulator::DisplayReader> r) : view(v), reader(std::move(r)) {}
  int Width() const override { return view.width; }
  int Height() const override { return view.height; }
  std::uint32_t PixelFormat() const override { return view.pixel_format; }

  emulator::DisplayView view;
  std::shared_ptr<emulator::DisplayReader> reader;  // keeps the mapping the view points into
};

class EmuDisplay : public DisplayDescriptor, public std::enable_shared_from_this<EmuDisplay> {
 public:
  EmuDisplay(std::string path, int panel_w, int panel_h) : path_(std::move(path)), panel_w_(panel_w), panel_h_(panel_h) {}

  bool RespondsToFramebufferSurface() const override { return true; }
  bool RespondsToSurfacesChangeCallback() const override { return true; }
  bool RespondsToDamageCallback() const override { return true; }
  bool RespondsToScreenProperties() const override { return true; }

  SurfacePtr FramebufferSurface() override {
    auto r = reader();
    if (!r) return nullptr;
    r->MarkActive();  // a capturing reader: the simulator draws at full rate
    return std::make_shared<EmuSurface>(r->Front(), r);
  }

  void RegisterDamageCallback(const std::string&, std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    damage_ = std::move(cb);
    watch();
  }
  void RegisterSurfacesChangeCallback(const std::string&, std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    surfaces_ = std::move(cb);
    watch();
  }

  std::optional<ScreenProperties> ReadScreenProperties(ProbeFailure*) override {
    ScreenProperties p;
    p.has_pixel_size = true;
    p.pixel_w = panel_w_;
    p.pixel_h = panel_h_;
    p.has_modes = true;
    ScreenMode m;
    m.answers = true;
    m.exact_w = panel_w_;
    m.exact_h = panel_h_;
    m.ui_scale = 3;
    p.modes.push_back(m);
    return p;
  }

 private:
  // The display's current mapping: opened on first use, opened again once the file was replaced (the simulator
  // was rebooted). Null while the simulator has no display.
  std::shared_ptr<emulator::DisplayReader> reader() {
    std::lock_guard lk(mu_);
    if (!reader_ || reader_->Replaced()) {
      auto r = emulator::DisplayReader::Open(path_);
      reader_ = r ? std::make_shared<emulator::DisplayReader>(std::move(*r)) : nullptr;
    }
    return reader_;
  }

  // One thread per display turns published frames into damage callbacks and surface replacements (rotation,
  // a new display file) into surface-change callbacks. Caller holds mu_.
  void watch() {
    if (watching_) return;
    watching_ = true;
    std::thread([self = shared_from_this()] {
      std::uint64_t seen = 0, generation = 0;
      std::shared_ptr<emulator::DisplayReader> last;
      for (;;) {
        auto r = self->reader();
        if (!r) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        bool replaced = r != last || r->Generation() != generation;
        if (replaced && last) self->call(&EmuDisplay::surfaces_);
        last = r;
        generation = r->Generation();
        std::uint64_t seq = r->WaitFrame(seen, std::chrono::milliseconds(200));
        if (seq != seen) {
          seen = seq;
          self->call(&EmuDisplay::damage_);
        }
      }
    }).detach();  // the display lives as long as the process
  }

  void call(std::function<void()> EmuDisplay::*which) {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      cb = this->*which;
    }
    if (cb) cb();
  }

  const std::string path_;
  const int panel_w_, panel_h_;
  std::mutex mu_;  // guards reader_, damage_, surfaces_, watching_
  std::shared_ptr<emulator::DisplayReader> reader_;
  std::function<void()> damage_, surfaces_;
  bool watching_ = false;
};

// Port 0 is the simulator's keyboard and touch input, which has no display; port 1 is its screen.
class EmuPort : public IOPort {
 public:
  explicit EmuPort(DisplayDescriptorPtr d) : d_(std::move(d)) {}
  bool RespondsToDescriptor() const override { return d_ != nullptr; }
  DisplayDescriptorPtr Descriptor() override { return d_; }

 private:
  DisplayDescriptorPtr d_;
};

class EmuDevice : public SimDevice {
 public:
  EmuDevice(emulator::EmuDevice d, std::string home) : d_(std::move(d)), home_(std::move(home)) {}
  std::string UDIDString() const override { return d_.udid; }
  std::string StateString() const override { return d_.state; }
  std::vector<std::shared_ptr<IOPort>> IOPorts() override {
    auto display = std::make_shared<EmuDisplay>(emulator::DisplayPath(home_, d_.udid), d_.width, d_.height);
    return {std::make_shared<EmuPort>(nullptr), std::make_shared<EmuPort>(display)};
  }

 private:
  emulator::EmuDevice d_;
  std::string home_;
};

class EmuContext : public SimServiceContext {
 public:
  explicit EmuContext(std::string home) : home_(std::move(home)) {}
  bool DefaultDeviceSetDevices(std::vector<std::shared_ptr<SimDevice>>* out, std::string* error) override {
    auto devices = emulator::Store(home_).Load();
    if (!devices) {
      *error = devices.error().message();
      return false;
    }
    for (auto& d : *devices) out->push_back(std::make_shared<EmuDevice>(std::move(d), home_));
    return true;
  }

 private:
  std::string home_;
};

// The encoder's "no encoder for this format" status.
constexpr int kStatusEncoderNotFound = -12908;

// Loads the encoder module of the developer directory on a thread of its own, so the helper announces its port
// without waiting for the encoder's libraries; the first encoder or scaler waits for it.
std::shared_future<const AvEntry*> LoadAvModule(const std::string& developer_dir) {
  std::string path = developer_dir + "/" + kAvModule;
  return std::async(std::launch::async, [path]() -> const AvEntry* {
           void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
           if (!h) {
             const char* e = ::dlerror();
             slog("encoder module: {}", e ? e : path);
             return nullptr;
           }
           using EntryFn = const AvEntry* (*)();
           auto entry = reinterpret_cast<EntryFn>(::dlsym(h, kAvEntrySymbol));
           if (!entry) {
             slog("encoder module {}: no {}", path, kAvEntrySymbol);
             return nullptr;
           }
           return entry();  // the module stays loaded for the life of the process
         })
      .share();
}

class LinuxPlatform : public Platform {
 public:
  bool HasServiceContextClass() override { return ::dlsym(RTLD_DEFAULT, "SimServiceContext") != nullptr; }

  std::shared_ptr<SimServiceContext> SharedServiceContext(const std::string& developer_dir, std::string*) override {
    developer_dir_ = developer_dir;
    return std::make_shared<EmuContext>(emulator::EmulatorHome());
  }

  int CreateCompressionSession(int width, int height, std::uint32_t codec, EncoderOutput output,
                               std::unique_ptr<EncoderSession>* session) override {
    const AvEntry* e = av().get();
    if (!e) return kStatusEncoderNotFound;
    return e->create_session(width, height, codec, std::move(output), session);
  }

  // Not earlier: while the module loads, the dynamic loader's lock holds up the frameworks' loading and lookups
  // and the creation of every thread.
  void PortAnnounced() override { av(); }

  PixelBufferPtr WrapSurface(const SurfacePtr& surface) override {
    auto s = std::dynamic_pointer_cast<EmuSurface>(surface);
    if (!s || s->view.pixel_format != kPixelFormatY420) return nullptr;
    auto b = std::make_shared<YuvBuffer>();
    b->width = s->view.width;
    b->height = s->view.height;
    for (int i = 0; i < 3; ++i) {
      b->planes[i] = const_cast<std::uint8_t*>(s->view.planes[i]);
      b->strides[i] = s->view.strides[i];
    }
    b->keep = s;
    return b;
  }

  std::unique_ptr<Scaler> CreateScaler(std::uint32_t pixel_format, int out_w, int out_h) override {
    const AvEntry* e = av().get();
    return e ? e->create_scaler(pixel_format, out_w, out_h) : nullptr;
  }

 private:
  std::shared_future<const AvEntry*> av() {
    std::call_once(av_once_, [this] { av_ = LoadAvModule(developer_dir_); });
    return av_;
  }

  std::string developer_dir_;  // set by SharedServiceContext, before the module is loaded
  std::once_flag av_once_;
  std::shared_future<const AvEntry*> av_;
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace nolvo::simhelper
