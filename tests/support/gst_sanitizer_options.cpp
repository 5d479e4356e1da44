// Sanitizer options for test programs that run GStreamer in their own process: GLib and GStreamer keep some
// allocations for the life of the process, and the leak check ignores them through the project's suppressions
// (NOLVO_LSAN_SUPPRESSIONS, the absolute path of scripts/lsan.supp). Matching them needs full stacks through GLib's
// frames, which is built without frame pointers, so allocations are unwound the slow way.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_options() { return "suppressions=" NOLVO_LSAN_SUPPRESSIONS; }
// GLib's locks and atomics are invisible to ThreadSanitizer (not instrumented; GMutex is a bare futex), so what
// GLib reads and writes through intercepted calls cannot be ordered: leave those unchecked, as scripts/test.sh does.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
