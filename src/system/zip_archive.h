// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// A small read-only view of a zip archive over libzip: the entry list and streaming reads of one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct zip;
struct zip_file;

namespace nolvo::system {

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;        // raw bytes as stored
  bool is_dir = false;     // name ends in "/" or the stored attributes say directory
  std::uint32_t perm = 0;  // permission bits (0777 mask) from the stored attributes; 0 when none
};

class ZipEntryReader;

class ZipArchive {
 public:
  // Opens read-only and lists the entries.
  static base::Result<std::unique_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  base::Result<ZipEntryReader> OpenEntry(const ZipEntry& e);

 private:
  explicit ZipArchive(struct zip* z) : z_(z) {}
  struct zip* z_;
  std::vector<ZipEntry> entries_;
};

// Decompressed bytes of one entry; closed at destruction.
class ZipEntryReader {
 public:
  explicit ZipEntryReader(struct zip_file* f) : f_(f) {}
  ZipEntryReader(ZipEntryReader&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ~ZipEntryReader();

  // Up to n bytes; 0 at the end of the entry.
  base::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  struct zip_file* f_;
};

}  // namespace nolvo::system
