/*
 * Chooses the helper's path from the two arguments and one file check, keeping no state.
 */
#include "simvideo/resolve.h"

#include <sys/stat.h>

#include <filesystem>

namespace nolvo::simvideo {

std::string ResolveBinary(const std::string& configured, const std::string& executable) {
  if (!configured.empty()) return configured;
  if (executable.empty()) return "";
  std::string candidate = (std::filesystem::path(executable).parent_path() / "nolvo-sim-video").string();
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0) return "";
  // stat has followed symbolic links, so their target is judged; mode 0744 passes, 0644 does not.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "";
  return candidate;
}

}  // namespace nolvo::simvideo
