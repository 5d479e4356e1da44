// Stop signals turned into a cancelled context, on every system (no signal-waiting call that only some have).
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace nolvo::base {

// While it lives, SIGINT and SIGTERM no longer end the process: the first of them cancels ctx, later ones are
// swallowed. The handler only writes the signal's number to a pipe that a thread of the watcher reads. One watcher
// at a time per process; the dispositions it found are put back when it is destroyed.
class SignalWatcher {
 public:
  explicit SignalWatcher(ContextPtr ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  ContextPtr ctx_;
  struct sigaction old_int_ {}, old_term_ {};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace nolvo::base
