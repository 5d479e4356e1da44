/*
 * Reads zip archives through libzip. Open lists the entries once, with name, directory flag and
 * permissions, and OpenEntry uses the stored index to start a reader whose Read returns
 * decompressed bytes. The destructors release the libzip handles.
 */
#include "system/zip_archive.h"

#include <sys/stat.h>

#include <zip.h>

namespace nolvo::system {

using base::Error;
using base::Fail;

namespace {

// Creator systems whose attributes carry a Unix mode, and those that carry MS-DOS attribute bits.
constexpr std::uint8_t kCreatorFAT = 0x00, kCreatorUnix = 0x03, kCreatorNTFS = 0x0a, kCreatorVFAT = 0x0e,
                       kCreatorMacOSX = 0x13;
constexpr std::uint32_t kMsdosReadOnly = 0x01, kMsdosDir = 0x10;

std::string ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied into a std::string because the text belongs to e and may go away with zip_error_fini.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

}  // namespace

base::Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) return Fail(base::Errorf("zip: open {}: {}", path, ZipErrorText(code)));
  // Takes over z at once, so that the early return below also closes the archive.
  std::unique_ptr<ZipArchive> a(new ZipArchive(z));
  zip_int64_t n = zip_get_num_entries(z, 0);
  a->entries_.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    if (name == nullptr) return Fail(base::Errorf("zip: entry {}: {}", i, zip_strerror(z)));
    ZipEntry e;
    e.index = idx;
    e.name = name;
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) == 0) {
      if (opsys == kCreatorUnix || opsys == kCreatorMacOSX) {
        // The Unix mode sits in the upper 16 bits: attr 0x81ED0000 gives mode 0x81ED, octal
        // 100755, hence a regular file with permissions 0755.
        std::uint32_t mode = attr >> 16;
        e.perm = mode & 0777;
        if ((mode & S_IFMT) == S_IFDIR) e.is_dir = true;
      } else if (opsys == kCreatorFAT || opsys == kCreatorNTFS || opsys == kCreatorVFAT) {
        std::uint32_t perm = (attr & kMsdosDir) ? 0777 : 0666;
        // Clears the write bits: a read-only file goes from 0666 to 0444.
        if (attr & kMsdosReadOnly) perm &= ~0222u;
        e.perm = perm;
        if (attr & kMsdosDir) e.is_dir = true;
      }
    }
    a->entries_.push_back(std::move(e));
  }
  return a;
}

// Closes without writing anything back, which suits an archive opened read-only.
ZipArchive::~ZipArchive() { zip_discard(z_); }

base::Result<ZipEntryReader> ZipArchive::OpenEntry(const ZipEntry& e) {
  zip_file_t* f = zip_fopen_index(z_, e.index, 0);
  if (f == nullptr) return Fail(Error(std::string("zip: ") + zip_strerror(z_)));
  return ZipEntryReader(f);
}

ZipEntryReader::~ZipEntryReader() {
  if (f_ != nullptr) zip_fclose(f_);
}

base::Result<std::size_t> ZipEntryReader::Read(char* buf, std::size_t n) {
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return Fail(Error(std::string("zip: ") + zip_file_strerror(f_)));
  // Zero means the end of the entry when n is not zero.
  return static_cast<std::size_t>(got);
}

}  // namespace nolvo::system
