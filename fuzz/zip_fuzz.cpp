// Install archives: the zip reader (libzip through our entry list), the classification of a plain zip against an
// .ipa, and the extraction under its limits (small ones here: the checks are the same at any size). Whatever the
// entries' names, nothing may be written outside the extraction directory and no link may appear in it.
//
// Input: the archive's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "system/install_zip.h"
#include "system/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace nolvo::system;

constexpr std::int64_t kEntryLimit = 64;
constexpr std::int64_t kByteLimit = 1 << 20;

// A scratch directory of this process, removed at exit: root/in.zip and root/x/dest, nothing else.
fs::path* g_root = nullptr;

void removeScratch() {
  std::error_code ec;
  fs::remove_all(*g_root, ec);
}

const fs::path& scratch() {
  if (g_root == nullptr) {
    std::string tmpl = (fs::temp_directory_path() / "nolvo-zip-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    g_root = new fs::path(tmpl);
    std::atexit(removeScratch);
  }
  return *g_root;
}

std::size_t countEntries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = scratch();
  const fs::path zip_path = root / "in.zip";
  const fs::path box = root / "x";
  const fs::path dest = box / "dest";
  {
    std::ofstream out(zip_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  const bool pk = size >= 4 && data[0] == 0x50 && data[1] == 0x4B && data[2] == 0x03 && data[3] == 0x04;
  FUZZ_CHECK(isZipFile(zip_path.string()) == pk);

  auto zip = ZipArchive::Open(zip_path.string());
  if (!zip) return 0;
  if (auto app = classifyInstallZip((*zip)->Entries()); app && app->has_value()) {
    // The one top-level .app, a single path element.
    const std::string& name = **app;
    FUZZ_CHECK(name.size() >= 4 && name.find('/') == std::string::npos);
  }

  std::error_code ec;
  fs::create_directories(dest, ec);
  FUZZ_CHECK(!ec);
  (void)extractInstallZip(**zip, dest.string(), kEntryLimit, kByteLimit);
  // Nothing beside the destination, no link inside it, and no more than one byte past the limit.
  FUZZ_CHECK(countEntries(root) == 2 && countEntries(box) == 1 && fs::is_directory(dest));
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    FUZZ_CHECK(!it->is_symlink());
    if (it->is_regular_file()) bytes += it->file_size();
  }
  FUZZ_CHECK(bytes <= static_cast<std::uintmax_t>(kByteLimit) + 1);
  fs::remove_all(dest, ec);
  FUZZ_CHECK(!ec);
  return 0;
}
