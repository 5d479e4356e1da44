/*
 * Implements the cancellation tree: a parent's end, a timer or Cancel all lead to Finish, which
 * ends a context once and keeps the first reason. Finish then wakes the blocked waiters and runs
 * the registered callbacks, and those that children registered carry the end down the tree.
 */
#include "base/context.h"

#include <vector>

namespace nolvo::base {

ContextPtr Context::Background() { return std::make_shared<Context>(Tag{}); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Tag{});
  if (parent) {
    c->parent_ = parent;
    c->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = c;
    c->parent_cb_ = parent->OnCancel([weak, parent = parent.get()] {
      // A strong pointer to the child would form a cycle with its parent_. Once self is locked,
      // its parent_ keeps the raw parent pointer valid.
      if (auto self = weak.lock()) {
        auto err = parent->Err();
        self->Finish(err && Is(*err, kDeadlineExceeded) ? kDeadlineExceeded : kCanceled);
      }
    });
  }
  return c;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point when) {
  auto c = WithCancel(parent);
  if (c->deadline_ && *c->deadline_ <= when) return c;  // the parent's deadline comes first
  c->deadline_ = when;
  if (when <= Clock::now()) {
    c->Finish(kDeadlineExceeded);
    return c;
  }
  std::weak_ptr<Context> weak = c;
  c->timer_ = TimerService::Shared().At(when, [weak] {
    if (auto self = weak.lock()) self->Finish(kDeadlineExceeded);
  });
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context::~Context() {
  // The weak pointers make a late callback harmless, but without this the entries would pile up on
  // a long-lived parent.
  if (timer_ != 0) TimerService::Shared().Cancel(timer_);
  if (parent_ && parent_cb_ != 0) parent_->RemoveOnCancel(parent_cb_);
}

void Context::Cancel() { Finish(kCanceled); }

void Context::Finish(const ErrorKind& why) {
  std::map<CallbackId, Callback> cbs;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    why_ = &why;
    // Taking the callbacks out under the lock makes each run once. RemoveOnCancel finds nothing
    // from here on and does not wait for a running callback, so callbacks must own what they
    // touch.
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(mu_);
  if (!done_) return std::nullopt;
  return Error(*why_);
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return done_; });
}

Context::CallbackId Context::OnCancel(Callback fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      CallbackId id = next_cb_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Real ids start at 1, so removing 0 later does nothing.
  return 0;
}

bool Context::RemoveOnCancel(CallbackId id) {
  std::lock_guard lk(mu_);
  return callbacks_.erase(id) > 0;
}

}  // namespace nolvo::base
