// A bounded queue whose put never waits: a full queue refuses the item and the caller logs the drop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace nolvo::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

  // False when the queue is full or closed; the item is not taken.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Like Pop, but gives up after d (nullopt).
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // Wakes every waiter; queued items can still be popped, nothing new is accepted.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return cap_; }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;  // guards items_, closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace nolvo::base
