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

// GLib and GStreamer keep some allocations for the life of the process (type system, interned strings, the plugin
// registry). GLib is built without frame pointers, so such a block's stack ends in GLib's allocator: leak checking
// in sanitizer builds ignores blocks allocated through GLib. Only the leak checker calls this.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}
