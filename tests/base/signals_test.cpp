// Stop signals through the watcher: a real SIGTERM/SIGINT to this process cancels the context instead of ending
// the process, and the old dispositions come back afterwards.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/signals.h"

namespace nolvo::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, StopSignalsCancelTheContextAndDispositionsComeBack) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  for (int sig : {SIGTERM, SIGINT}) {
    auto ctx = Context::WithCancel(Context::Background());
    {
      SignalWatcher w(ctx);
      EXPECT_FALSE(ctx->WaitFor(150ms)) << "cancelled with no signal";
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(ctx->WaitFor(10s)) << "signal " << sig;
      // Later ones are swallowed while the watcher lives.
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      std::this_thread::sleep_for(50ms);
    }
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace nolvo::base
