#include "base/log.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace nolvo::base {
namespace {

std::mutex g_mu;  // guards g_file, g_sink
std::FILE* g_file = nullptr;
std::function<void(std::string_view)> g_sink;

// Outside text (session ids, method names, frames, errors) reaches log lines: its line breaks and other control
// characters are escaped, so it can never start a line of its own.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((u < 0x20 && c != '\t') || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out.push_back(c);
  }
}

}  // namespace

void LogSetFile(std::FILE* f) {
  std::lock_guard lk(g_mu);
  g_file = f;
}

void LogSetSink(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(fn);
}

std::string LogLine(std::string_view tag, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string line = fmt::format("{} [", stamp);
  AppendEscaped(line, tag);
  line += "] ";
  AppendEscaped(line, msg);
  return line;
}

void LogRaw(std::string_view tag, std::string_view msg) {
  std::string line = LogLine(tag, msg);
  std::lock_guard lk(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  line.push_back('\n');
  std::FILE* f = g_file ? g_file : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace nolvo::base
