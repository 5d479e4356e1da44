// One shared timer thread. Callbacks run on it and must be short (set a flag, cancel a context, post work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace nolvo::base {

using Clock = std::chrono::steady_clock;

class TimerService {
 public:
  using Id = std::uint64_t;

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service.
  static TimerService& Shared();

  Id At(Clock::time_point when, std::function<void()> fn);
  Id After(Clock::duration d, std::function<void()> fn) { return At(Clock::now() + d, std::move(fn)); }
  // True when the timer was removed before it fired. A callback already running is not waited for.
  bool Cancel(Id id);

 private:
  void Loop();

  std::mutex mu_;  // guards next_id_, by_time_, by_id_, stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  Id next_id_ = 1;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> by_time_;
  std::map<Id, Clock::time_point> by_id_;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace nolvo::base
