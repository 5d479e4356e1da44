// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Byte streams the packet reader pulls from: a connected socket (or pipe) and bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace nolvo::scrcpy {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Scatter read: blocks until at least one byte is available, then fills `first` and, once `first` is full,
  // `second`. Returns the number of bytes stored (0 only at the end of the stream, or when both spans are
  // empty) or the stream's error.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) = 0;
};

// A connected stream socket or pipe. The fd is not owned: the caller closes it. Signals are retried.
// To stop a thread blocked in Read, call Shutdown() (or shutdown(fd, SHUT_RDWR)) from another thread; the
// reader then sees the end of the stream. Closing the fd alone does not wake a blocked read on Linux and
// lets the number be reused under the reader, so close only after the reading thread is gone.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override;

  // Shuts the socket down in both directions; safe from any thread. A no-op for non-sockets.
  void Shutdown() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes in memory, not copied: the caller keeps them alive. `max_chunk` (0 = unlimited) caps the bytes one
// Read returns, so tests and fuzzing can model a stream that trickles in.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data, std::size_t max_chunk = 0)
      : data_(data), max_chunk_(max_chunk) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override;

  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t max_chunk_;
  std::size_t pos_ = 0;
};

}  // namespace nolvo::scrcpy
