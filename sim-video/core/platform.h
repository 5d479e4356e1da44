// The seam between the helper's decisions (core/) and the host's simulator, GPU and encoder services. Every
// operation here maps to one platform call the helper makes; optional operations of the simulator framework are
// asked with a RespondsTo… check first, exactly as the caller would ask the real objects. The Mac implementation
// is mac/platform_mac.mm; the Linux one (linux/) speaks to the emulated host.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolvo::simhelper {

using Bytes = std::vector<std::uint8_t>;

// Four-character video codec types.
inline constexpr std::uint32_t kCodecAVC1 = 0x61766331;  // 'avc1', H.264
inline constexpr std::uint32_t kCodecHVC1 = 0x68766331;  // 'hvc1', H.265

// Encoder session statuses the core itself produces or tests for (values of the Mac encoder's own codes).
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusParameterError = -12902;  // refused size or argument
inline constexpr int kStatusPropertyNotSupported = -12900;

// A framebuffer surface: the pixels the simulator draws, shared with it, never copied by the helper.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual std::uint32_t PixelFormat() const = 0;
};
using SurfacePtr = std::shared_ptr<Surface>;

// A frame that can be submitted to the encoder: a surface wrapped without copying, or a scaler pool buffer.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};
using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

// GPU scaling into pooled, surface-backed buffers of one output size.
class Scaler {
 public:
  virtual ~Scaler() = default;
  // A free buffer of the pool, or null when every buffer is in use.
  virtual PixelBufferPtr TakeBuffer() = 0;
  // Draws src scaled by sx horizontally and sy vertically into dst.
  virtual void Render(const PixelBuffer& src, PixelBuffer& dst, double sx, double sy) = 0;
};

// One entry of the display's supported screen modes, as far as the entry answers the three questions.
struct ScreenMode {
  bool answers = false;  // responds to sizeRule, exactSize and preferredUIScale
  unsigned long size_rule = 0;
  double exact_w = 0, exact_h = 0;
  double ui_scale = 0;
};

struct ScreenProperties {
  bool has_pixel_size = false;  // the properties answer pixelSize
  double pixel_w = 0, pixel_h = 0;
  bool has_modes = false;  // the properties answer supportedScreenModes
  std::vector<ScreenMode> modes;
};

// What reading the screen properties raised: the exception's reason, or its name when it has no reason.
struct ProbeFailure {
  std::string reason;
};

class DisplayDescriptor {
 public:
  virtual ~DisplayDescriptor() = default;
  virtual bool RespondsToFramebufferSurface() const = 0;
  virtual bool RespondsToSurfacesChangeCallback() const = 0;
  virtual bool RespondsToDamageCallback() const = 0;
  virtual bool RespondsToScreenProperties() const = 0;
  // The current framebuffer, or null when none is mounted.
  virtual SurfacePtr FramebufferSurface() = 0;
  // The callbacks run on the framework's threads for as long as the process lives.
  virtual void RegisterDamageCallback(const std::string& uuid, std::function<void()> cb) = 0;
  virtual void RegisterSurfacesChangeCallback(const std::string& uuid, std::function<void()> cb) = 0;
  // Reads pixelSize and supportedScreenModes (each where answered); a raised exception becomes ProbeFailure.
  virtual std::optional<ScreenProperties> ReadScreenProperties(ProbeFailure* failure) = 0;
};
using DisplayDescriptorPtr = std::shared_ptr<DisplayDescriptor>;

class IOPort {
 public:
  virtual ~IOPort() = default;
  virtual bool RespondsToDescriptor() const = 0;
  virtual DisplayDescriptorPtr Descriptor() = 0;
};

class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual std::string UDIDString() const = 0;
  virtual std::string StateString() const = 0;
  virtual std::vector<std::shared_ptr<IOPort>> IOPorts() = 0;
};

// Failures of the simulator service carry the framework's error description.
class SimServiceContext {
 public:
  virtual ~SimServiceContext() = default;
  // The default device set's devices; false with *error set when there is no device set.
  virtual bool DefaultDeviceSetDevices(std::vector<std::shared_ptr<SimDevice>>* devices, std::string* error) = 0;
};

// Encoder session properties, in the order the helper sets them; PropertyKeyName gives the key's name.
enum class SessionProperty {
  RealTime,
  AllowFrameReordering,
  AverageBitRate,
  ExpectedFrameRate,
  MaxKeyFrameInterval,
  MaxKeyFrameIntervalDuration,
  ProfileLevel,
};
const char* PropertyKeyName(SessionProperty p);

// Profile values for ProfileLevel.
enum class Profile { H264MainAutoLevel, HEVCMainAutoLevel };

struct PropertyValue {
  bool flag = false;
  std::int64_t integer = 0;
  double real = 0;
  Profile profile = Profile::H264MainAutoLevel;
};

// One encoded frame as the encoder hands it out: NAL units with big-endian length fields, plus its format's
// parameter sets.
class EncodedSample {
 public:
  virtual ~EncodedSample() = default;
  virtual bool DataReady() const = 0;
  // Whether the first entry of the sample's attachments holds the not-sync key; nullopt without attachments.
  virtual std::optional<bool> FirstAttachmentNotSync() const = 0;
  // Count of parameter sets and the NAL length-field size of the sample's format (H.265 when hevc); a non-zero
  // status when the format is missing or does not answer.
  virtual int ParameterSetCount(bool hevc, std::size_t* count, int* nal_length_size) const = 0;
  virtual int ParameterSetAt(bool hevc, std::size_t index, Bytes* out) const = 0;
  // The sample's bytes as one contiguous block; false when they cannot be had.
  virtual bool Data(const std::uint8_t** data, std::size_t* size) const = 0;
  // Presentation time as value / timescale.
  virtual void PresentationTime(std::int64_t* value, std::int32_t* timescale) const = 0;
};
using EncodedSamplePtr = std::shared_ptr<EncodedSample>;

// The encoder's output callback: status, whether the frame was dropped, and the sample (null when none).
using EncoderOutput = std::function<void(int status, bool dropped, const EncodedSamplePtr& sample)>;

class EncoderSession {
 public:
  virtual ~EncoderSession() = default;
  virtual int SetProperty(SessionProperty key, const PropertyValue& value) = 0;
  virtual int PrepareToEncodeFrames() = 0;
  // Whether a hardware encoder is in use; nullopt when the session does not answer.
  virtual std::optional<bool> UsingHardwareAcceleratedEncoder() = 0;
  // Submits a frame; output arrives through the session's EncoderOutput, possibly on another thread.
  virtual int EncodeFrame(const PixelBuffer& frame, std::int64_t pts_value, std::int32_t timescale,
                          bool force_keyframe) = 0;
  // Stops the session; no output is delivered after it returns.
  virtual void Invalidate() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The simulator service class, looked up by name once the framework is loaded; null when it is missing.
  virtual bool HasServiceContextClass() = 0;
  // The shared service context for the developer directory; null with *error set on failure.
  virtual std::shared_ptr<SimServiceContext> SharedServiceContext(const std::string& developer_dir,
                                                                  std::string* error) = 0;
  // A compression session asking for the hardware encoder (a preference); a non-zero status on failure.
  virtual int CreateCompressionSession(int width, int height, std::uint32_t codec, EncoderOutput output,
                                       std::unique_ptr<EncoderSession>* session) = 0;
  // Wraps the surface in a pixel buffer without copying; null on failure.
  virtual PixelBufferPtr WrapSurface(const SurfacePtr& surface) = 0;
  // The GPU scaler for out_w × out_h buffers of the pixel format; null when the device, the context or the
  // pool cannot be had.
  virtual std::unique_ptr<Scaler> CreateScaler(std::uint32_t pixel_format, int out_w, int out_h) = 0;
  // The port has been announced and the server runs: what the first capture will need may be readied now, off
  // the path to the announcement.
  virtual void PortAnnounced() {}
  // Runs one frame's platform work (surface, scaling, encoding) on the calling thread. The Mac drains an
  // autorelease pool around it: the capture runs on long-lived threads, where the frameworks' autoreleased
  // objects would otherwise pile up for the life of the thread.
  virtual void RunFrame(const std::function<void()>& work) { work(); }
  // Hands the calling (main) thread to the platform's event dispatch for good. The stop signals are blocked in
  // every thread (BlockStopSignals); each one that arrives calls on_stop on this thread. This default waits for
  // them with sigwait; the Mac serves its main dispatch queue.
  virtual void ServeUntilStopped(const sigset_t& stops, const std::function<void(int)>& on_stop);
};

// The host's implementation (linux/ or mac/).
std::unique_ptr<Platform> NewPlatform();

}  // namespace nolvo::simhelper
