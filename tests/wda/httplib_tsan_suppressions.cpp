// ThreadSanitizer, in this test program only: a test that holds two requests at once inside Debian's cpp-httplib
// (a prebuilt library without instrumentation) shows races between httplib's own worker threads, whose
// synchronisation TSan cannot see. Every other program checks races on httplib's threads, handlers included.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
