// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Preparation of an app archive for `simctl install`: simctl takes an .app directory or an .ipa (app under
// Payload/), but not a plain zip with the .app at its top, so such a zip is unpacked into a temporary
// directory first, under strict limits on entries, bytes and paths.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "system/zip_archive.h"

namespace nolvo::system {

// Most entries in an install zip.
inline constexpr std::int64_t kInstallZipMaxEntries = 50000;
// Most uncompressed bytes written from an install zip (4096 MB).
inline constexpr std::int64_t kInstallZipMaxBytes = 4294967296;
// Prefix of the temporary extraction directory in the system's temporary directory.
inline constexpr const char* kInstallTempPrefix = "nolvo-app-";

struct PreparedInstall {
  std::string path;               // what to hand to simctl
  std::function<void()> cleanup;  // never empty; removes the temporary directory when one was made
};

// Unpacks a zip with one top-level .app into a new temporary directory and returns the .app inside it;
// anything else (a directory, an .ipa, a file that is not a readable zip) is returned unchanged with a no-op
// clean-up. A failed extraction leaves no temporary directory behind.
base::Result<PreparedInstall> prepareSimctlInstall(const std::string& path);

// The file starts with a zip local file header (50 4B 03 04).
bool isZipFile(const std::string& path);

// The single top-level .app (letter case ignored in the suffix); nothing when the archive only has the
// Payload/ layout of an .ipa. Errors: more than one top-level .app, or no .app at all.
base::Result<std::optional<std::string>> classifyInstallZip(const std::vector<ZipEntry>& entries);

// Extracts every entry under dest. Refuses more than entryLimit entries before writing anything, entries
// whose cleaned path leaves dest, and stops one byte past byteLimit in total. Directory entries are created
// 0755; files get their stored permission bits or 0644; links and other kinds are written as plain files.
base::Status extractInstallZip(ZipArchive& zip, const std::string& dest, std::int64_t entryLimit,
                               std::int64_t byteLimit);

// Writes one entry to target (created or truncated with perm), copying at most budget + 1 bytes so that an
// overrun shows as exactly one byte over; every byte copied is added to written, also on failure.
base::Status writeZipEntry(ZipArchive& zip, const ZipEntry& entry, const std::string& target, unsigned perm,
                           std::int64_t budget, std::int64_t& written);

}  // namespace nolvo::system
