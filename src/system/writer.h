// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Byte sinks for the output of started children. The copying runs on the process machinery's own threads
// and one sink may serve several children at once, so every Writer must accept concurrent Write calls.
#pragma once

#include <memory>
#include <mutex>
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
