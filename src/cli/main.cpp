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

// Sanitizer builds only read these. GLib and GStreamer keep a few allocations for the life of the process (interned
// strings, blocks made by library constructors), and OpenSSL keeps per-thread state made on GStreamer's DTLS
// streaming threads (error queue, random generators) until the thread ends, which a pooled thread still parked
// at exit has not; the leak check ignores exactly those, as the test programs do (scripts/lsan.supp).
// Matching them needs whole stacks through GLib, which is built without frame pointers: allocations are unwound the
// slow way.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
// The leak check's list of suppressions it used would land on standard error, which is the program's own output.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:g_intern_string\nleak:_dl_init\n"
         "leak:ERR_clear_error\nleak:RAND_get0_private\nleak:RAND_get0_public\n";
}
