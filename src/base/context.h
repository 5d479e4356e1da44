// Cancellation with an optional deadline, shaped as a tree: a child ends when its parent ends.
// Blocking I/O registers an on-cancel callback (close a socket, kill a child) to be interrupted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/timers.h"

namespace nolvo::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  // A root that is never cancelled by itself.
  static ContextPtr Background();
  // Children: cancelled with the parent, or by Cancel(), or at their deadline.
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration d);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point when);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left until the deadline (nullopt without one; zero or less when passed).
  std::optional<Clock::duration> Remaining() const;

  void Wait() const;
  // True when the context ended within d.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  // Callbacks run on the cancelling thread without any lock of the context held.
  CallbackId OnCancel(Callback fn);
  // Removes a callback; returns false when it already ran or is running.
  bool RemoveOnCancel(CallbackId id);

 private:
  struct Tag {};

 public:
  explicit Context(Tag) {}

 private:
  void Finish(const ErrorKind& why);

  std::shared_ptr<Context> parent_;
  CallbackId parent_cb_ = 0;
  std::optional<Clock::time_point> deadline_;
  TimerService::Id timer_ = 0;

  mutable std::mutex mu_;  // guards done_, why_, callbacks_, next_cb_
  mutable std::condition_variable cv_;
  bool done_ = false;
  const ErrorKind* why_ = nullptr;
  CallbackId next_cb_ = 1;
  std::map<CallbackId, Callback> callbacks_;
};

// Removes an on-cancel callback when it goes out of scope.
class CancelHook {
 public:
  CancelHook(ContextPtr ctx, Context::Callback fn) : ctx_(std::move(ctx)) {
    if (ctx_) id_ = ctx_->OnCancel(std::move(fn));
  }
  ~CancelHook() {
    if (ctx_) ctx_->RemoveOnCancel(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  ContextPtr ctx_;
  Context::CallbackId id_ = 0;
};

}  // namespace nolvo::base
