// The process logger: "2006/01/02 15:04:05.000000 [tag] message", local time, one line per call.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nolvo::base {

// Writes to stderr unless redirected. Thread-safe; each line is written with one call.
void LogSetFile(std::FILE* f);
// Sends lines to fn instead of a file (tests); an empty function restores the file output.
void LogSetSink(std::function<void(std::string_view line)> fn);
// The formatted line without its line break, for sinks and tests.
std::string LogLine(std::string_view tag, std::string_view msg);
void LogRaw(std::string_view tag, std::string_view msg);

// tag is the text inside the brackets: "main", "agent 1A2B3C4D", "gateway".
template <class... A>
void Logf(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
  LogRaw(tag, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace nolvo::base
