/*
 * Implements the two-span read over a file descriptor and over memory. Both fill first before
 * second and may return less than was asked for, so a caller loops until it has enough.
 */
#include "scrcpy/source.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nolvo::scrcpy {

base::Result<std::size_t> FdSource::Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  iovec iov[2];
  int n = 0;
  // Empty spans are dropped; with none left the result is 0 without a system call.
  if (!first.empty()) iov[n++] = iovec{first.data(), first.size()};
  if (!second.empty()) iov[n++] = iovec{second.data(), second.size()};
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = n == 1 ? ::read(fd_, iov[0].iov_base, iov[0].iov_len) : ::readv(fd_, iov, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

void FdSource::Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::size_t> MemorySource::Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  std::size_t budget = remaining();
  if (max_chunk_ != 0) budget = std::min(budget, max_chunk_);
  std::size_t done = 0;
  for (std::span<std::uint8_t> dst : {first, second}) {
    // With 10 bytes left, max_chunk 6 and spans of 4 and 8, first gets 4 and second 2.
    const std::size_t k = std::min(budget - done, dst.size());
    if (k == 0) continue;
    std::memcpy(dst.data(), data_.data() + pos_ + done, k);
    done += k;
    if (k < dst.size()) break;
  }
  pos_ += done;
  return done;
}

}  // namespace nolvo::scrcpy
