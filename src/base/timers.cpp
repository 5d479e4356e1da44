/*
 * Runs callbacks at their due times on one thread. by_time_ orders the pending timers and holds
 * their callbacks, while by_id_ gives Cancel the time to search under; both change together under
 * mu_. Loop sleeps until the earliest entry, takes out what is due and runs it unlocked.
 */
#include "base/timers.h"

#include <vector>

namespace nolvo::base {

TimerService::TimerService() : thread_([this] { Loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Shared() {
  // Never destroyed: contexts may still cancel timers during static destruction.
  static TimerService* s = new TimerService();
  return *s;
}

TimerService::Id TimerService::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  by_time_.emplace(when, std::make_pair(id, std::move(fn)));
  by_id_.emplace(id, when);
  cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // Several timers can share a time, so the id picks the right one.
  auto range = by_time_.equal_range(it->second);
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second.first == id) {
      by_time_.erase(t);
      break;
    }
  }
  by_id_.erase(it);
  return true;
}

void TimerService::Loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (by_time_.empty()) {
      cv_.wait(lk, [&] { return stopping_ || !by_time_.empty(); });
      continue;
    }
    auto first = by_time_.begin();
    auto now = Clock::now();
    if (first->first > now) {
      auto when = first->first;
      // An earlier timer or a cancelled last one ends the wait, and the loop then looks again.
      cv_.wait_until(lk, when, [&] { return stopping_ || by_time_.empty() || by_time_.begin()->first < when; });
      continue;
    }
    std::vector<std::function<void()>> due;
    while (!by_time_.empty() && by_time_.begin()->first <= now) {
      auto it = by_time_.begin();
      by_id_.erase(it->second.first);
      due.push_back(std::move(it->second.second));
      by_time_.erase(it);
    }
    // Callbacks may call At or Cancel, which lock mu_.
    lk.unlock();
    for (auto& fn : due) fn();
    lk.lock();
  }
}

}  // namespace nolvo::base
