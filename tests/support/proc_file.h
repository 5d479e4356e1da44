// Reads a file under /proc of another process. Such a process may end between listing and reading, and the kernel
// then fails the read itself (ESRCH); a stream iterator would throw from its buffer, so this reads with read(2)
// and gives back what it got, empty when the process is gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nolvo::testing {

inline std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace nolvo::testing
