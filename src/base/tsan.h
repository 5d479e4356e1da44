// Hand-off marks for ThreadSanitizer. GStreamer and GLib pass objects between their threads with atomics in
// libraries TSan does not instrument, so it cannot see that a buffer's release notify runs after the push that
// handed the buffer over; marking both sides orders them. Nothing at all without TSan.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define NOLVO_HAVE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NOLVO_HAVE_TSAN 1
#endif
#endif

#ifdef NOLVO_HAVE_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace nolvo::base {

// Everything this thread did so far happens before a later HandOffAcquire of the same address.
inline void HandOffRelease([[maybe_unused]] void* addr) {
#ifdef NOLVO_HAVE_TSAN
  __tsan_release(addr);
#endif
}

inline void HandOffAcquire([[maybe_unused]] void* addr) {
#ifdef NOLVO_HAVE_TSAN
  __tsan_acquire(addr);
#endif
}

}  // namespace nolvo::base
