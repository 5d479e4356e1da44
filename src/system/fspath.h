// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Lexical path helpers and directory creation/removal for archive extraction (module-internal).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::system::detail {

// Lexical clean-up: doubled slashes, "." and ".." resolved without looking at the file system; "" -> ".".
std::string CleanPath(std::string_view p);
// a and b joined with "/" and cleaned; an empty part is left out.
std::string JoinClean(std::string_view a, std::string_view b);
// Everything before the last element ("a/b" -> "a", "a" -> ".").
std::string DirName(std::string_view p);
// Whether p is root or lies under it (both cleaned).
bool IsWithin(std::string_view root, std::string_view p);

// Creates target and its missing parents below root (which must exist) with mode perm. Existing components
// must be real directories: symbolic links are never followed. target must be root or lie under it.
base::Status MkdirUnder(const std::string& root, const std::string& target, unsigned perm);

// A new directory in the system's temporary directory ($TMPDIR, else /tmp) named prefix + a unique suffix.
base::Result<std::string> MakeTempDir(std::string_view prefix);

// Removes path and everything below it without following links; errors are ignored.
void RemoveAll(const std::string& path);

}  // namespace nolvo::system::detail
