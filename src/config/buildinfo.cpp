/*
 * Puts together the one-line build identity from the fixed version, two generated macros and what
 * the compiler predefines about itself and the platform. Human collects the five values and passes
 * them to HumanOf, which formats its arguments alone.
 */
#include "config/buildinfo.h"

#include <vector>

#include "buildinfo_gen.h"

namespace nolvo::buildinfo {

const char* const Version = "v0.2.0";

std::string Commit() { return NOLVO_BUILD_COMMIT; }
std::string BuildTime() { return NOLVO_BUILD_TIME; }

// Clang defines __GNUC__ as well, so it has to be tested first.
std::string Toolchain() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string Target() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(__arm64__)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

std::string HumanOf(const std::string& version, const std::string& commit, const std::string& built,
                    const std::string& toolchain, const std::string& target) {
  std::vector<std::string> parts;
  // Unknown parts are dropped with their separator: without commit and time the brackets hold "gcc
  // 12.2.0, linux/amd64".
  if (!commit.empty()) parts.push_back(commit);
  if (!built.empty()) parts.push_back(built);
  parts.push_back(toolchain);
  parts.push_back(target);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += ", ";
    joined += parts[i];
  }
  return "nolvo-ios " + (version.empty() ? std::string("dev") : version) + " (" + joined + ")";
}

std::string Human() { return HumanOf(Version, Commit(), BuildTime(), Toolchain(), Target()); }

}  // namespace nolvo::buildinfo
