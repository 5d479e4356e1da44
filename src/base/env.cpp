/*
 * Small POSIX helpers that look up environment variables, locate the running program, move whole
 * files in and out of memory and join paths. The file calls restart after a signal and report
 * failures with the errno and the path.
 */
#include "base/env.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdint>
#include <vector>

namespace nolvo::base {

Result<std::string> ExecutablePath() {
  std::string raw;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // tells the size it needs
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(Error("cannot find executable path"));
  raw = buf.data();
#elif defined(__linux__)
  raw = "/proc/self/exe";
#else
#error "ExecutablePath: no way to find the running program on this system"
#endif
  // The loader's path may be relative or go through symlinks; the resolved one names the real file.
  char resolved[PATH_MAX];
  // On Linux this also follows the /proc/self/exe link to the program's real path.
  if (::realpath(raw.c_str(), resolved) == nullptr || resolved[0] != '/') {
    return Fail(Error("cannot find executable path"));
  }
  return std::string(resolved);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // The old content is gone once this succeeds, so a later write failure leaves only the part
  // written so far.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "write " + path));
    }
    // A write may take fewer bytes than offered: if 60 of 100 are accepted, the next round sends
    // the last 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a delayed write error only at close, so its result counts here.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

// Exactly one slash ends up at the seam: "/data/" and "/logs" give "/data/logs". An empty part
// adds no slash.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

}  // namespace nolvo::base
