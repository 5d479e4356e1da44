// The helper's platform on a Mac: CoreSimulator's objects (loaded by path at run time, reached by name through
// the Objective-C runtime, every optional call asked with respondsToSelector: first), VideoToolbox, CoreVideo
// and IOSurface, and CoreImage on Metal for scaling. Decisions belong to core/; this file only translates.
#import <CoreImage/CoreImage.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <IOSurface/IOSurface.h>
#import <Metal/Metal.h>
#import <VideoToolbox/VideoToolbox.h>
#include <dispatch/dispatch.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <signal.h>

#include "platform.h"

namespace nolvo::simhelper {
namespace {

template <typename R, typename... A>
R send(id target, const char* selector, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(target, sel_registerName(selector), args...);
}

bool answers(id target, const char* selector) {
  return target != nil && [target respondsToSelector:sel_registerName(selector)];
}

std::string text(NSString* s) { return s ? std::string(s.UTF8String ?: "") : std::string(); }

// Under ARC an out-error parameter is NSError* __autoreleasing*: the message-send signatures say so, and the
// callers' locals are __autoreleasing, so no write-back temporary is needed through the template.
using OutError = NSError* __autoreleasing*;

std::string describe(NSError* e) { return e ? text(e.description) : std::string("unknown error"); }

class MacSurface : public Surface {
 public:
  explicit MacSurface(IOSurfaceRef s) : surface(s) { CFRetain(surface); }
  ~MacSurface() override { CFRelease(surface); }
  int Width() const override { return static_cast<int>(IOSurfaceGetWidth(surface)); }
  int Height() const override { return static_cast<int>(IOSurfaceGetHeight(surface)); }
  std::uint32_t PixelFormat() const override { return IOSurfaceGetPixelFormat(surface); }
  IOSurfaceRef surface;
};

class MacPixelBuffer : public PixelBuffer {
 public:
  explicit MacPixelBuffer(CVPixelBufferRef b) : buffer(b) {}  // takes the reference
  ~MacPixelBuffer() override { CVPixelBufferRelease(buffer); }
  int Width() const override { return static_cast<int>(CVPixelBufferGetWidth(buffer)); }
  int Height() const override { return static_cast<int>(CVPixelBufferGetHeight(buffer)); }
  CVPixelBufferRef buffer;
};

class MacDisplay : public DisplayDescriptor {
 public:
  explicit MacDisplay(id d) : d_(d) {}
  bool RespondsToFramebufferSurface() const override { return answers(d_, "framebufferSurface"); }
  bool RespondsToSurfacesChangeCallback() const override {
    return answers(d_, "registerCallbackWithUUID:ioSurfacesChangeCallback:");
  }
  bool RespondsToDamageCallback() const override {
    return answers(d_, "registerCallbackWithUUID:damageRectanglesCallback:");
  }
  bool RespondsToScreenProperties() const override { return answers(d_, "screenProperties"); }

  SurfacePtr FramebufferSurface() override {
    id s = send<id>(d_, "framebufferSurface");
    if (!s) return nullptr;
    return std::make_shared<MacSurface>((__bridge IOSurfaceRef)s);
  }
  void RegisterDamageCallback(const std::string& uuid, std::function<void()> cb) override {
    reg("registerCallbackWithUUID:damageRectanglesCallback:", uuid, std::move(cb));
  }
  void RegisterSurfacesChangeCallback(const std::string& uuid, std::function<void()> cb) override {
    reg("registerCallbackWithUUID:ioSurfacesChangeCallback:", uuid, std::move(cb));
  }

  std::optional<ScreenProperties> ReadScreenProperties(ProbeFailure* failure) override {
    ScreenProperties p;
    @try {
      id props = send<id>(d_, "screenProperties");
      if (answers(props, "pixelSize")) {
        CGSize size = send<CGSize>(props, "pixelSize");
        p.has_pixel_size = true;
        p.pixel_w = size.width;
        p.pixel_h = size.height;
      }
      if (answers(props, "supportedScreenModes")) {
        p.has_modes = true;
        for (id mode in send<NSArray*>(props, "supportedScreenModes")) {
          ScreenMode m;
          m.answers = answers(mode, "sizeRule") && answers(mode, "exactSize") && answers(mode, "preferredUIScale");
          if (m.answers) {
            m.size_rule = send<NSUInteger>(mode, "sizeRule");
            CGSize exact = send<CGSize>(mode, "exactSize");
            m.exact_w = exact.width;
            m.exact_h = exact.height;
            m.ui_scale = send<CGFloat>(mode, "preferredUIScale");
          }
          p.modes.push_back(m);
        }
      }
    } @catch (NSException* e) {
      failure->reason = text(e.reason ?: e.name);
      return std::nullopt;
    }
    return p;
  }

 private:
  void reg(const char* selector, const std::string& uuid, std::function<void()> cb) {
    NSUUID* u = [[NSUUID alloc] initWithUUIDString:[NSString stringWithUTF8String:uuid.c_str()]];
    auto shared = std::make_shared<std::function<void()>>(std::move(cb));
    void (^block)(id) = ^(id) {
      (*shared)();
    };
    send<void>(d_, selector, u, block);
  }
  id d_;
};

class MacPort : public IOPort {
 public:
  explicit MacPort(id p) : p_(p) {}
  bool RespondsToDescriptor() const override { return answers(p_, "descriptor"); }
  DisplayDescriptorPtr Descriptor() override {
    id d = send<id>(p_, "descriptor");
    return d ? std::make_shared<MacDisplay>(d) : nullptr;
  }

 private:
  id p_;
};

class MacDevice : public SimDevice {
 public:
  explicit MacDevice(id d) : d_(d) {}
  std::string UDIDString() const override { return text(send<NSUUID*>(d_, "UDID").UUIDString); }
  std::string StateString() const override { return text(send<NSString*>(d_, "stateString")); }
  std::vector<std::shared_ptr<IOPort>> IOPorts() override {
    std::vector<std::shared_ptr<IOPort>> out;
    id io = send<id>(d_, "io");
    for (id port in send<NSArray*>(io, "ioPorts")) out.push_back(std::make_shared<MacPort>(port));
    return out;
  }

 private:
  id d_;
};

class MacContext : public SimServiceContext {
 public:
  explicit MacContext(id c) : c_(c) {}
  bool DefaultDeviceSetDevices(std::vector<std::shared_ptr<SimDevice>>* out, std::string* error) override {
    NSError* __autoreleasing err = nil;
    id set = send<id, OutError>(c_, "defaultDeviceSetWithError:", &err);
    if (!set) {
      *error = describe(err);
      return false;
    }
    for (id d in send<NSArray*>(set, "devices")) out->push_back(std::make_shared<MacDevice>(d));
    return true;
  }

 private:
  id c_;
};

class MacSample : public EncodedSample {
 public:
  explicit MacSample(CMSampleBufferRef s) : s_(s) { CFRetain(s_); }
  ~MacSample() override { CFRelease(s_); }
  bool DataReady() const override { return CMSampleBufferDataIsReady(s_); }
  std::optional<bool> FirstAttachmentNotSync() const override {
    CFArrayRef a = CMSampleBufferGetSampleAttachmentsArray(s_, false);
    if (!a || CFArrayGetCount(a) == 0) return std::nullopt;
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, 0));
    return CFDictionaryContainsKey(first, kCMSampleAttachmentKey_NotSync);
  }
  int ParameterSetCount(bool hevc, std::size_t* count, int* nal_length_size) const override {
    CMFormatDescriptionRef f = CMSampleBufferGetFormatDescription(s_);
    if (!f) return -1;
    size_t n = 0;
    int len = 0;
    OSStatus st = hevc ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(f, 0, nullptr, nullptr, &n, &len)
                       : CMVideoFormatDescriptionGetH264ParameterSetAtIndex(f, 0, nullptr, nullptr, &n, &len);
    *count = n;
    *nal_length_size = len;
    return st;
  }
  int ParameterSetAt(bool hevc, std::size_t index, Bytes* out) const override {
    CMFormatDescriptionRef f = CMSampleBufferGetFormatDescription(s_);
    const uint8_t* p = nullptr;
    size_t size = 0;
    OSStatus st = hevc ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(f, index, &p, &size, nullptr, nullptr)
                       : CMVideoFormatDescriptionGetH264ParameterSetAtIndex(f, index, &p, &size, nullptr, nullptr);
    if (st == noErr) out->assign(p, p + size);
    return st;
  }
  bool Data(const std::uint8_t** data, std::size_t* size) const override {
    CMBlockBufferRef b = CMSampleBufferGetDataBuffer(s_);
    if (!b) return false;
    size_t at = 0, total = 0;
    char* p = nullptr;
    if (CMBlockBufferGetDataPointer(b, 0, &at, &total, &p) != kCMBlockBufferNoErr) return false;
    if (at == total) {
      *data = reinterpret_cast<const std::uint8_t*>(p);
      *size = total;
      return true;
    }
    copy_.resize(total);  // a block buffer in pieces: one contiguous copy
    if (CMBlockBufferCopyDataBytes(b, 0, total, copy_.data()) != kCMBlockBufferNoErr) return false;
    *data = copy_.data();
    *size = total;
    return true;
  }
  void PresentationTime(std::int64_t* value, std::int32_t* timescale) const override {
    CMTime t = CMSampleBufferGetPresentationTimeStamp(s_);
    *value = t.value;
    *timescale = t.timescale;
  }

 private:
  CMSampleBufferRef s_;
  mutable Bytes copy_;
};

void vtOutputTrampoline(void* refcon, void*, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
  auto* out = static_cast<EncoderOutput*>(refcon);
  EncodedSamplePtr s = sample ? std::make_shared<MacSample>(sample) : nullptr;
  (*out)(status, (flags & kVTEncodeInfo_FrameDropped) != 0, s);
}

// One owned Core Foundation reference, released at the end of the scope.
struct CFHold {
  explicit CFHold(CFTypeRef r) : ref(r) {}
  ~CFHold() {
    if (ref) CFRelease(ref);
  }
  CFHold(const CFHold&) = delete;
  CFHold& operator=(const CFHold&) = delete;
  CFTypeRef ref;
};

class MacSession : public EncoderSession {
 public:
  MacSession(VTCompressionSessionRef s, std::unique_ptr<EncoderOutput> out) : s_(s), out_(std::move(out)) {}
  ~MacSession() override { Invalidate(); }

  int SetProperty(SessionProperty key, const PropertyValue& v) override {
    CFStringRef k = nullptr;
    CFTypeRef value = nullptr;
    // Numbers are owned CF objects held until the call returns: a bridged @(...) literal is owned by no one once
    // the cast is done, and ARC may release it before the encoder has read it.
    CFHold number(nullptr);
    auto integer = [&] { return number.ref = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v.integer); };
    auto real = [&] { return number.ref = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &v.real); };
    switch (key) {
      case SessionProperty::RealTime:
        k = kVTCompressionPropertyKey_RealTime;
        value = v.flag ? kCFBooleanTrue : kCFBooleanFalse;
        break;
      case SessionProperty::AllowFrameReordering:
        k = kVTCompressionPropertyKey_AllowFrameReordering;
        value = v.flag ? kCFBooleanTrue : kCFBooleanFalse;
        break;
      case SessionProperty::AverageBitRate:
        k = kVTCompressionPropertyKey_AverageBitRate;
        value = integer();
        break;
      case SessionProperty::ExpectedFrameRate:
        k = kVTCompressionPropertyKey_ExpectedFrameRate;
        value = integer();
        break;
      case SessionProperty::MaxKeyFrameInterval:
        k = kVTCompressionPropertyKey_MaxKeyFrameInterval;
        value = integer();
        break;
      case SessionProperty::MaxKeyFrameIntervalDuration:
        k = kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;
        value = real();
        break;
      case SessionProperty::ProfileLevel:
        k = kVTCompressionPropertyKey_ProfileLevel;
        value = v.profile == Profile::HEVCMainAutoLevel ? kVTProfileLevel_HEVC_Main_AutoLevel
                                                        : kVTProfileLevel_H264_Main_AutoLevel;
        break;
    }
    if (!value) return kStatusParameterError;  // a number that could not be made
    return VTSessionSetProperty(s_, k, value);
  }
  int PrepareToEncodeFrames() override { return VTCompressionSessionPrepareToEncodeFrames(s_); }
  std::optional<bool> UsingHardwareAcceleratedEncoder() override {
    CFBooleanRef b = nullptr;
    if (VTSessionCopyProperty(s_, kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, kCFAllocatorDefault,
                              &b) != noErr ||
        !b) {
      return std::nullopt;
    }
    bool yes = CFBooleanGetValue(b);
    CFRelease(b);
    return yes;
  }
  int EncodeFrame(const PixelBuffer& frame, std::int64_t pts, std::int32_t timescale, bool force) override {
    auto* pb = dynamic_cast<const MacPixelBuffer*>(&frame);
    if (!pb) return kStatusParameterError;
    NSDictionary* opts = force ? @{(__bridge NSString*)kVTEncodeFrameOptionKey_ForceKeyFrame : @YES} : nil;
    return VTCompressionSessionEncodeFrame(s_, pb->buffer, CMTimeMake(pts, timescale), kCMTimeInvalid,
                                           (__bridge CFDictionaryRef)opts, nullptr, nullptr);
  }
  void Invalidate() override {
    if (!s_) return;
    // Frames still inside the encoder are emitted (through out_) before the session goes, so no callback can
    // arrive once out_ is freed.
    VTCompressionSessionCompleteFrames(s_, kCMTimeInvalid);
    VTCompressionSessionInvalidate(s_);
    CFRelease(s_);
    s_ = nullptr;
  }

 private:
  VTCompressionSessionRef s_;
  std::unique_ptr<EncoderOutput> out_;  // the callback's context; freed only after Invalidate
};

class MacScaler : public Scaler {
 public:
  MacScaler(CIContext* ctx, CVPixelBufferPoolRef pool) : ctx_(ctx), pool_(pool) {}
  ~MacScaler() override { CVPixelBufferPoolRelease(pool_); }
  PixelBufferPtr TakeBuffer() override {
    CVPixelBufferRef b = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool_, &b) != kCVReturnSuccess || !b) return nullptr;
    return std::make_shared<MacPixelBuffer>(b);
  }
  void Render(const PixelBuffer& src, PixelBuffer& dst, double sx, double sy) override {
    auto* s = dynamic_cast<const MacPixelBuffer*>(&src);
    auto* d = dynamic_cast<MacPixelBuffer*>(&dst);
    if (!s || !d) return;
    CIImage* image = [[CIImage imageWithCVPixelBuffer:s->buffer] imageByApplyingTransform:CGAffineTransformMakeScale(sx, sy)];
    [ctx_ render:image toCVPixelBuffer:d->buffer];
  }

 private:
  CIContext* ctx_;
  CVPixelBufferPoolRef pool_;
};

class MacPlatform : public Platform {
 public:
  void RunFrame(const std::function<void()>& work) override {
    @autoreleasepool {
      work();
    }
  }

  // Each stop signal is a dispatch source on the main queue, and the main thread serves that queue for good (the
  // frameworks may also post work to it). The signals stay blocked on every other thread.
  void ServeUntilStopped(const sigset_t& stops, const std::function<void(int)>& on_stop) override {
    auto stop = std::make_shared<std::function<void(int)>>(on_stop);
    for (int sig : {SIGTERM, SIGINT}) {
      if (sigismember(&stops, sig) != 1) continue;
      dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(sig), 0,
                                                        dispatch_get_main_queue());
      if (!source) continue;
      dispatch_source_set_event_handler(source, ^{
        (*stop)(sig);
      });
      dispatch_resume(source);
      signal_sources_.push_back(source);
    }
    // A stop that came before the sources listened is still pending; ignoring the signal would discard it.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
      for (int sig : {SIGTERM, SIGINT}) {
        if (sigismember(&stops, sig) == 1 && sigismember(&pending, sig) == 1) (*stop)(sig);
      }
    }
    // The sources only observe a signal: its default action would still end the process, so it is ignored, and
    // the main thread takes it (every other thread keeps it blocked).
    for (int sig : {SIGTERM, SIGINT}) {
      if (sigismember(&stops, sig) == 1) ::signal(sig, SIG_IGN);
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    dispatch_main();
  }

  bool HasServiceContextClass() override { return NSClassFromString(@"SimServiceContext") != nil; }

  std::shared_ptr<SimServiceContext> SharedServiceContext(const std::string& devdir, std::string* error) override {
    Class cls = NSClassFromString(@"SimServiceContext");
    if (!answers(cls, "sharedServiceContextForDeveloperDir:error:")) {
      *error = "sharedServiceContextForDeveloperDir:error: not available";
      return nullptr;
    }
    NSError* __autoreleasing err = nil;
    id ctx = send<id, NSString*, OutError>(cls, "sharedServiceContextForDeveloperDir:error:",
                                           [NSString stringWithUTF8String:devdir.c_str()], &err);
    if (!ctx) {
      *error = describe(err);
      return nullptr;
    }
    return std::make_shared<MacContext>(ctx);
  }

  int CreateCompressionSession(int width, int height, std::uint32_t codec, EncoderOutput output,
                               std::unique_ptr<EncoderSession>* session) override {
    NSDictionary* spec =
        @{(__bridge NSString*)kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder : @YES};
    auto out = std::make_unique<EncoderOutput>(std::move(output));
    VTCompressionSessionRef s = nullptr;
    OSStatus st = VTCompressionSessionCreate(kCFAllocatorDefault, width, height, codec, (__bridge CFDictionaryRef)spec,
                                             nullptr, nullptr, vtOutputTrampoline, out.get(), &s);
    if (st != noErr || !s) return st != noErr ? st : kStatusParameterError;
    *session = std::make_unique<MacSession>(s, std::move(out));
    return kStatusOK;
  }

  PixelBufferPtr WrapSurface(const SurfacePtr& surface) override {
    auto* s = dynamic_cast<MacSurface*>(surface.get());
    if (!s) return nullptr;
    CVPixelBufferRef pb = nullptr;
    if (CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, s->surface, nullptr, &pb) != kCVReturnSuccess || !pb) {
      return nullptr;
    }
    return std::make_shared<MacPixelBuffer>(pb);
  }

  std::unique_ptr<Scaler> CreateScaler(std::uint32_t pixel_format, int w, int h) override {
    NSDictionary* attrs = @{
      (__bridge NSString*)kCVPixelBufferPixelFormatTypeKey : @(pixel_format),
      (__bridge NSString*)kCVPixelBufferWidthKey : @(w),
      (__bridge NSString*)kCVPixelBufferHeightKey : @(h),
      (__bridge NSString*)kCVPixelBufferIOSurfacePropertiesKey : @{},
    };
    id<MTLDevice> device = MTLCreateSystemDefaultDevice();
    if (!device) return nullptr;
    CIContext* ctx = [CIContext contextWithMTLDevice:device options:@{kCIContextCacheIntermediates : @NO}];
    if (!ctx) return nullptr;
    CVPixelBufferPoolRef pool = nullptr;
    if (CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, (__bridge CFDictionaryRef)attrs, &pool) !=
            kCVReturnSuccess ||
        !pool) {
      return nullptr;
    }
    return std::make_unique<MacScaler>(ctx, pool);
  }

 private:
  std::vector<dispatch_source_t> signal_sources_;  // live for the process
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<MacPlatform>(); }

}  // namespace nolvo::simhelper
