#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (nolvo::cli::legacyInvocation(args)) return nolvo::cli::runLegacy(args);
  nolvo::cli::SetProcessArgs(args);
  auto root = nolvo::cli::rootCmd();
  if (auto st = root->Execute(args); !st) {
    std::fprintf(stderr, "nolvo-ios: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
