// The helper's log: standard error, one line per message, "<UTC time> [sim-video] <message>". Standard output
// is reserved for the single PORT= line.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nolvo::simhelper {

// Set by --verbose while the arguments are read, before any other thread starts.
extern std::atomic<bool> gVerbose;

void slogLine(std::string_view message);

template <typename... A>
void slog(fmt::format_string<A...> f, A&&... a) {
  slogLine(fmt::format(f, std::forward<A>(a)...));
}

template <typename... A>
void vlog(fmt::format_string<A...> f, A&&... a) {
  if (gVerbose.load(std::memory_order_relaxed)) slogLine(fmt::format(f, std::forward<A>(a)...));
}

// Where log lines go instead of standard error (tests); an empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace nolvo::simhelper
