#include "system/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace nolvo::system {

using base::Error;
using base::Fail;

namespace {

base::Status writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int openAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

}  // namespace

base::Result<std::shared_ptr<FileWriter>> FileWriter::Append(const std::string& path) {
  int fd = openAppend(path);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return std::make_shared<FileWriter>(fd, true);
}

FileWriter::~FileWriter() {
  if (owned_) ::close(fd_);
}

base::Status FileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  return writeFull(fd_, data);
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


base::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Open(const std::string& path,
                                                                            RotationLimits limits) {
  limits.max_bytes = std::max<std::int64_t>(limits.max_bytes, 1);
  limits.keep = std::max(limits.keep, 0);
  int fd = openAppend(path);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  bool mid_line = false;
  if (int rfd = size > 0 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1; rfd >= 0) {
    char last = '\n';
    if (::pread(rfd, &last, 1, static_cast<off_t>(size - 1)) == 1) mid_line = last != '\n';
    ::close(rfd);
  }
  return std::make_shared<RotatingFileWriter>(path, limits, fd, size, mid_line);
}

RotatingFileWriter::RotatingFileWriter(std::string path, RotationLimits limits, int fd, std::int64_t size,
                                       bool mid_line)
    : path_(std::move(path)), limits_(limits), fd_(fd), size_(size), mid_line_(mid_line) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  const std::int64_t max = limits_.max_bytes;
  while (!data.empty()) {
    const auto n = static_cast<std::int64_t>(data.size());
    if (size_ + n <= max) return writeLocked(data);
    if (mid_line_) {
      // The file ends inside a line: that line ends here first. A line with no end in sight is cut once it has run
      // a whole file's length past the limit.
      const auto nl = data.find('\n');
      if (nl != std::string_view::npos) {
        if (auto st = writeLocked(data.substr(0, nl + 1)); !st) return st;
        data.remove_prefix(nl + 1);
        continue;
      }
      if (size_ + n <= 2 * max) return writeLocked(data);
    }
    // As many whole lines as still fit (a pipe's backlog comes many lines at once), then a new file.
    if (const std::int64_t room = max - size_; room > 0) {
      if (const auto cut = data.substr(0, static_cast<std::size_t>(room)).rfind('\n'); cut != std::string_view::npos) {
        if (auto st = writeLocked(data.substr(0, cut + 1)); !st) return st;
        data.remove_prefix(cut + 1);
        continue;
      }
    }
    if (size_ > 0) {
      if (auto st = rotateLocked(); !st) {
        // Nothing is dropped for want of a rotation: the current file takes it.
        (void)writeLocked(data);
        return st;
      }
      continue;
    }
    // A new file and a first line longer than a file: that line goes in whole.
    const auto nl = data.find('\n');
    if (nl == std::string_view::npos) return writeLocked(data);
    if (auto st = writeLocked(data.substr(0, nl + 1)); !st) return st;
    data.remove_prefix(nl + 1);
  }
  return {};
}

base::Status RotatingFileWriter::writeLocked(std::string_view data) {
  if (fd_ < 0) {
    fd_ = openAppend(path_);
    if (fd_ < 0) return Fail(Error::FromErrno(errno, "open " + path_));
  }
  auto st = writeFull(fd_, data);
  // What reached the file counts, also when the write failed part of the way.
  struct stat s {};
  if (::fstat(fd_, &s) == 0) size_ = static_cast<std::int64_t>(s.st_size);
  if (st) mid_line_ = data.back() != '\n';
  return st;
}

base::Status RotatingFileWriter::rotateLocked() {
  auto numbered = [this](int i) { return path_ + "." + std::to_string(i); };
  std::optional<Error> err;
  if (limits_.keep == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = Error::FromErrno(errno, "remove " + path_);
  } else {
    for (int i = limits_.keep - 1; i >= 1; --i) {
      if (::rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0 && errno != ENOENT && !err)
        err = Error::FromErrno(errno, "rename " + numbered(i));
    }
    if (::rename(path_.c_str(), numbered(1).c_str()) != 0 && !err) err = Error::FromErrno(errno, "rename " + path_);
  }
  if (err) return Fail(base::Wrap(*err, "rotate " + path_));
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  mid_line_ = false;
  fd_ = openAppend(path_);
  if (fd_ < 0) return Fail(base::Wrap(Error::FromErrno(errno, "open " + path_), "rotate " + path_));
  return {};
}

std::optional<std::int64_t> ParseLogSize(std::string_view raw) {
  const std::string trimmed = base::TrimSpace(raw);
  const std::string_view text = trimmed;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (text[i] - '0');
  std::string unit;
  for (char c : base::TrimSpace(text.substr(digits))) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::int64_t mult = 0;
  if (unit.empty() || unit == "b") mult = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib") mult = 1024;
  else if (unit == "m" || unit == "mb" || unit == "mib") mult = 1024 * 1024;
  else if (unit == "g" || unit == "gb" || unit == "gib") mult = 1024LL * 1024 * 1024;
  else return std::nullopt;
  if (n > (std::int64_t{1} << 40) / mult) return std::nullopt;
  n *= mult;
  if (n < 4096) return std::nullopt;
  return n;
}

}  // namespace nolvo::system
