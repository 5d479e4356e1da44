// The build identity: version, commit and build time fixed at build time, plus toolchain and target.
#pragma once

#include <string>

namespace nolvo::buildinfo {

extern const char* const Version;  // "v0.2.0"
std::string Commit();              // short commit, "" when unknown
std::string BuildTime();           // RFC 3339 UTC, "" when unknown
std::string Toolchain();           // compiler that built the program
std::string Target();              // "darwin/arm64", "linux/amd64", …

// "nolvo-ios v0.2.0 (62b3b22, 2026-07-25T09:38:22Z, gcc 12.2.0, linux/amd64)"
std::string Human();
// The same from explicit parts (for tests).
std::string HumanOf(const std::string& version, const std::string& commit, const std::string& built,
                    const std::string& toolchain, const std::string& target);

}  // namespace nolvo::buildinfo
