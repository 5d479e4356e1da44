/*
 * Writes one UTC-stamped line per message to the sink set by SetLogSink, or to standard error when
 * there is none. One mutex covers the choice and the write, so lines from several threads do not
 * mix.
 */
#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace nolvo::simhelper {

std::atomic<bool> gVerbose{false};

namespace {
std::mutex& sinkMu() {
  static auto* mu = new std::mutex;  // never destroyed: threads may log while the process exits
  return *mu;
}
std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}
}  // namespace

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(sinkMu());
  sink() = std::move(s);
}

void slogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("{} [sim-video] {}\n", stamp, message);
  std::lock_guard lk(sinkMu());
  if (sink()) {
    // The sink runs with the mutex held, so it must not log or call SetLogSink itself.
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nolvo::simhelper
