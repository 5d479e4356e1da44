// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Byte sinks for the output of started children. The copying runs on the process machinery's own threads
// and one sink may serve several children at once, so every Writer must accept concurrent Write calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::system {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of data or fails. Must be safe to call from several threads at once.
  virtual base::Status Write(std::string_view data) = 0;
};

using WriterPtr = std::shared_ptr<Writer>;

// Appends to a file descriptor (a log file, stderr). Each Write is one locked sequence of write calls,
// so chunks from different children never interleave inside one chunk.
class FileWriter : public Writer {
 public:
  // Opens (creating with mode 0600 when absent) a file for appending.
  static base::Result<std::shared_ptr<FileWriter>> Append(const std::string& path);
  // Writes to fd; closes it at destruction only when owned.
  FileWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  base::Status Write(std::string_view data) override;

 private:
  std::mutex mu_;  // serialises writes to fd_
  const int fd_;
  const bool owned_;
};

// How large a log file may grow and how many earlier files are kept beside it.
struct RotationLimits {
  std::int64_t max_bytes = 10 * 1024 * 1024;
  int keep = 3;
};

// A log file bounded in size: when a write would take it past max_bytes, it becomes path.1 (path.1 becomes path.2,
// and so on; the file beyond keep goes) and writing goes on in a new path. The switch falls between lines: a chunk
// that starts in the middle of a line (a child's output arrives in pieces) first finishes that line in the old
// file, so no line is lost or split across two files; only a line longer than max_bytes is cut. At most keep + 1
// files exist at any time.
class RotatingFileWriter : public Writer {
 public:
  static base::Result<std::shared_ptr<RotatingFileWriter>> Open(const std::string& path, RotationLimits limits);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  base::Status Write(std::string_view data) override;
  const std::string& Path() const { return path_; }

  // Public for make_shared; use Open.
  RotatingFileWriter(std::string path, RotationLimits limits, int fd, std::int64_t size, bool mid_line);

 private:
  base::Status writeLocked(std::string_view data);
  base::Status rotateLocked();

  const std::string path_;
  const RotationLimits limits_;
  std::mutex mu_;  // guards fd_, size_, mid_line_
  int fd_;
  std::int64_t size_;
  bool mid_line_;  // the file does not end with a line break
};

// "10MiB", "512KiB", "2G", "1048576" (bytes): a log size setting; nothing for anything else or below 4 KiB.
std::optional<std::int64_t> ParseLogSize(std::string_view text);

// Collects everything in memory (tests, small captures).
class BufferWriter : public Writer {
 public:
  base::Status Write(std::string_view data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace nolvo::system
