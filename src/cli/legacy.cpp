#include <cstdio>

#include "cli/commands.h"

namespace nolvo::cli {

bool legacyInvocation(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') continue;
    std::string rest = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    rest = rest.substr(0, rest.find('='));
    if (rest == "udid" || rest == "probe") return true;
  }
  return false;
}

int runLegacy(const std::vector<std::string>&) {
  std::fprintf(stderr, "nolvo-ios-gantry: %s\n", NotBuiltYet("the single-device mode").message().c_str());
  return 1;
}

}  // namespace nolvo::cli
