// Defaults of the libFuzzer programs: an undefined-behaviour finding stops the run like any crash (the build
// compiles UBSan's checks as recoverable), with the stack that led to it.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
