// Environment and file helpers shared by modules.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::base {

// The variable's value, or "" when unset.
std::string Getenv(const char* name);
// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Replaces a file's content; a new file gets mode (less the umask).
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
// The absolute, symlink-free path of the running program: "cannot find executable path" when the system cannot
// tell it.
Result<std::string> ExecutablePath();
// Joins path parts with "/" (an absolute second part does not reset the first).
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace nolvo::base
