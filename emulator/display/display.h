// The shared display of an emulated simulator: a file in the emulator home that the simulator's renderer (the
// WDA runner emulator, or the tools at boot and rotation) draws into and that any process maps to read the
// screen without a copy. It stands in for a simulator's framebuffer surface.
//
//   offset 0      header page (kDisplayHeaderBytes): magic, version, surface size and pixel format, surface
//                 generation, frame sequence number (a futex word beside it), front buffer index, last reader
//                 activity, one slot per buffer describing the frame it holds, the writers' mutex
//   offset 4096   buffer 0: Y plane (w*h), U plane ((w/2)*(h/2)), V plane ((w/2)*(h/2)) at the frame's size
//   + capacity    buffer 1: the same
//
// Writers draw into the back buffer and publish it by flipping the front index, so a reader never sees a
// picture in the middle of being drawn as long as it reads it within one frame interval; Intact tells it
// afterwards whether the writer has begun to reuse that buffer. Rotation swaps width and height, so the buffer
// capacity never changes. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "emulator/video/frame.h"

namespace nolvo::emulator {

inline constexpr std::uint32_t kDisplayMagic = 0x50534456;  // "VDSP" in the file
inline constexpr std::uint32_t kDisplayVersion = 1;
inline constexpr std::uint32_t kPixelFormatY420 = 0x79343230;  // 'y420': planar 4:2:0, 8-bit, three planes
inline constexpr std::size_t kDisplayHeaderBytes = 4096;
inline constexpr int kMaxDisplaySide = 16384;

// home + "/display-" + udid + ".shm".
std::string DisplayPath(const std::string& emulator_home, const std::string& udid);

// One published picture: pointers into the shared mapping (no copy).
struct DisplayView {
  int width = 0, height = 0;
  std::uint32_t pixel_format = kPixelFormatY420;
  std::uint64_t generation = 0;  // of the surface the picture was drawn for
  std::uint64_t seq = 0;         // the frame's sequence number
  const std::uint8_t* planes[3] = {};  // Y, U, V
  int strides[3] = {};                 // w, w/2, w/2
  int buffer = 0;                      // which of the two buffers holds it
};

namespace display_detail {

struct Header;

// The mapped file, shared by readers and writers.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps an existing display file, checking that it is one.
  static base::Result<Mapping> Open(const std::string& path);

  Header* header() const { return reinterpret_cast<Header*>(base_); }
  std::uint8_t* buffer(int i) const;
  const std::string& path() const { return path_; }
  bool Replaced() const;

 private:
  friend base::Result<Mapping> MapFd(int fd, const std::string& path);
  std::string path_;
  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace display_detail

// The drawing side. Several writers (processes) may hold one display; a process-shared robust mutex in the
// header serialises them, so a writer killed mid-frame leaves the display usable.
class DisplayWriter {
 public:
  // Creates the display at width x height (rounded up to even), or re-opens an existing one of the same
  // capacity and re-initialises it at that size; either way a black frame is published. A file that is not a
  // display, or has another capacity, is replaced atomically.
  static base::Result<DisplayWriter> Create(const std::string& path, int width, int height);
  // An existing display, as it is.
  static base::Result<DisplayWriter> Open(const std::string& path);

  DisplayWriter(DisplayWriter&&) noexcept = default;
  DisplayWriter& operator=(DisplayWriter&&) noexcept = default;

  // Calls draw with a frame at the display's current size (holding the previous drawing at that size), copies
  // it into the back buffer and publishes it: front flip, seq + 1, futex wake.
  base::Status Render(const std::function<void(Frame&)>& draw);
  // Swaps width and height (generation + 1) and publishes the current picture turned 90 degrees clockwise.
  base::Status Rotate();

  // Whether a reader called MarkActive within the last d.
  bool ReaderActiveWithin(std::chrono::nanoseconds d) const;

  int Width() const;
  int Height() const;
  std::uint64_t Generation() const;
  std::uint64_t Seq() const;
  const std::string& path() const { return map_.path(); }
  // The path no longer names this display (removed, or replaced by a new file).
  bool Replaced() const { return map_.Replaced(); }

 private:
  explicit DisplayWriter(display_detail::Mapping m) : map_(std::move(m)) {}

  display_detail::Mapping map_;
  std::optional<Frame> frame_;  // reused between renders of one size
};

// The reading side: never blocks a writer, never copies.
class DisplayReader {
 public:
  // Fails with kNotExist for a missing file, and with "display: PATH is not a simulator display" for a file
  // that is not one.
  static base::Result<DisplayReader> Open(const std::string& path);

  DisplayReader(DisplayReader&&) noexcept = default;
  DisplayReader& operator=(DisplayReader&&) noexcept = default;

  // The newest published picture (width 0 and no planes only for a file corrupted by someone else).
  DisplayView Front() const;
  // True while v's buffer still holds v's frame: read the pixels, then check, and take a new Front when false.
  bool Intact(const DisplayView& v) const;
  // Sleeps until a frame other than `seen` is published or the timeout passes; returns the current frame
  // sequence number (equal to seen on a timeout, or when the display was removed or replaced: see Replaced).
  std::uint64_t WaitFrame(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  std::uint64_t Seq() const;
  // + 1 whenever the surface changes size in place (rotation, re-initialisation turned back); a display
  // re-created as a new file shows as Replaced instead.
  std::uint64_t Generation() const;
  // Tells the writers a reader is watching, so the renderer runs at full rate for about a second.
  void MarkActive();
  const std::string& path() const { return map_.path(); }
  // The path no longer names this display (the simulator shut down, or the display was re-created): re-open.
  bool Replaced() const { return map_.Replaced(); }

 private:
  explicit DisplayReader(display_detail::Mapping m) : map_(std::move(m)) {}

  display_detail::Mapping map_;
};

// Removes the display file and wakes its sleeping readers so they notice (Replaced). A missing file is fine.
base::Status RemoveDisplay(const std::string& path);

}  // namespace nolvo::emulator
