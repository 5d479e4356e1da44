// Collects the process log while alive, for tests that wait for or count the lines the code under test writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace nolvo::testing {

class LogCapture {
 public:
  LogCapture() {
    base::LogSetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::LogSetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Every line, for a failure message.
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Lines containing text.
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    return CountLocked(text);
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(text) > 0; });
  }

 private:
  int CountLocked(const std::string& text) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace nolvo::testing
