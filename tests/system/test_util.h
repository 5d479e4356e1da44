// Helpers for the system tests: temporary directories, environment overrides, zip archives made with
// libzip, and a stand-in `xcrun` that records how it was called.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.h"

namespace nolvo::system::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string Fixture(const std::string& name) { return ReadAll(std::string(NOLVO_SYSTEM_FIXTURES) + "/" + name); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/nolvo-system-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Names directly inside the directory, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

using nolvo::testing::ScopedEnv;

// Builds a zip file entry by entry.
class ZipBuilder {
 public:
  explicit ZipBuilder(const std::string& path) : path_(path) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z_, nullptr) << "zip_open " << err;
  }
  ~ZipBuilder() {
    if (z_) zip_discard(z_);
  }
  // unix_mode: full st_mode (type and permission bits) stored as Unix attributes; 0 leaves libzip's default.
  ZipBuilder& File(const std::string& name, const std::string& data, unsigned unix_mode = 0, bool deflate = false) {
    keep_.push_back(data);
    zip_source_t* src = zip_source_buffer(z_, keep_.back().data(), keep_.back().size(), 0);
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_RAW);
    EXPECT_GE(idx, 0) << zip_strerror(z_);
    if (idx < 0) {
      zip_source_free(src);
      return *this;
    }
    zip_set_file_compression(z_, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (unix_mode != 0) {
      zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                        static_cast<zip_uint32_t>(unix_mode) << 16);
    }
    return *this;
  }
  ZipBuilder& Dir(const std::string& name) {
    EXPECT_GE(zip_dir_add(z_, name.c_str(), ZIP_FL_ENC_RAW), 0) << zip_strerror(z_);
    return *this;
  }
  std::string Close() {
    EXPECT_EQ(zip_close(z_), 0) << zip_strerror(z_);
    z_ = nullptr;
    keep_.clear();
    return path_;
  }

 private:
  std::string path_;
  zip_t* z_ = nullptr;
  std::deque<std::string> keep_;  // libzip reads the buffers at Close; a deque never moves them
};

// Writes a zip of empty stored files in one go; much faster than libzip for archives with many entries.
inline std::string WriteEmptyFilesZip(const std::string& path, const std::vector<std::string>& names) {
  std::string local, central;
  auto u16 = [](std::string& o, unsigned v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& o, std::uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  for (const auto& n : names) {
    const auto offset = static_cast<std::uint32_t>(local.size());
    u32(local, 0x04034b50);
    for (unsigned v : {20u, 0u, 0u, 0u, 0x21u}) u16(local, v);  // version, flags, stored, time, date
    for (int i = 0; i < 3; ++i) u32(local, 0);                  // crc, sizes
    u16(local, static_cast<unsigned>(n.size()));
    u16(local, 0);
    local += n;
    u32(central, 0x02014b50);
    for (unsigned v : {0x031eu, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    for (int i = 0; i < 3; ++i) u32(central, 0);
    for (unsigned v : {static_cast<unsigned>(n.size()), 0u, 0u, 0u, 0u}) u16(central, v);
    u32(central, 0100644u << 16);
    u32(central, offset);
    central += n;
  }
  std::string out = local + central;
  u32(out, 0x06054b50);
  for (unsigned v : {0u, 0u, static_cast<unsigned>(names.size()), static_cast<unsigned>(names.size())}) u16(out, v);
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(local.size()));
  u16(out, 0);
  WriteAll(path, out);
  return path;
}

// A stand-in `xcrun` first on PATH. Each run writes its arguments, one per line, to argv; for
// `simctl install` it also writes the files found under the path it was given to install_tree. Its output
// and exit status come from the files stdout, stderr and exit in its directory.
class StubXcrun {
 public:
  StubXcrun() : path_env_("PATH", dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    const std::string d = dir_.path();
    WriteAll(d + "/xcrun",
             "#!/bin/sh\n"
             "d='" + d + "'\n"
             ": > \"$d/argv\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/argv\"; done\n"
             "if [ \"$1\" = simctl ] && [ \"$2\" = install ]; then\n"
             "  if [ -d \"$4\" ]; then (cd \"$4\" && find . -type f | sort) > \"$d/install_tree\";\n"
             "  else echo \"not a directory\" > \"$d/install_tree\"; fi\n"
             "fi\n"
             "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
             "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
             "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n",
             0755);
  }
  void SetStdout(const std::string& s) { WriteAll(dir_ / "stdout", s); }
  void SetStderr(const std::string& s) { WriteAll(dir_ / "stderr", s); }
  void SetExit(int code) { WriteAll(dir_ / "exit", std::to_string(code)); }
  bool Ran() const { return std::filesystem::exists(dir_ / "argv"); }
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_ / "argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string InstallTree() const { return ReadAll(dir_ / "install_tree"); }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

}  // namespace nolvo::system::testing
