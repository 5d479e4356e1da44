/*
 * Implements two byte sinks: one loops over write until the descriptor has taken all the data or
 * fails, the other appends to a string. Both hold their mutex for the whole call.
 */
#include "system/writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace nolvo::system {

using base::Error;
using base::Fail;

base::Result<std::shared_ptr<FileWriter>> FileWriter::Append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return std::make_shared<FileWriter>(fd, true);
}

FileWriter::~FileWriter() {
  if (owned_) ::close(fd_);
}

base::Status FileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    // write may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status BufferWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  return {};
}

std::string BufferWriter::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace nolvo::system
