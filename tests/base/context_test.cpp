/*
 * Checks how an end spreads through a tree of contexts, and how a bounded queue behaves when it is
 * full and when it is closed. The context tests start from Background, end one node by Cancel or
 * by a deadline, and read the result through Done, Err and the wait calls. An end travels down to
 * the descendants with its error kind and leaves the ancestors running.
 */
#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/queue.h"

using namespace std::chrono_literals;
using nolvo::base::Context;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto root = Context::Background();
  auto parent = Context::WithCancel(root);
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> fired{0};
  grandchild->OnCancel([&] { fired++; });
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Err().has_value());

  parent->Cancel();
  // A second Cancel must change nothing: the callback two levels down has to leave fired at 1, not
  // 2.
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(nolvo::base::Is(*grandchild->Err(), nolvo::base::kCanceled));
  EXPECT_EQ(grandchild->Err()->message(), "context canceled");
  EXPECT_FALSE(root->Done());

  // A callback registered after the end runs at once.
  bool late = false;
  grandchild->OnCancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, DeadlineEndsWaitersAndChildren) {
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithCancel(ctx);
  ASSERT_TRUE(child->Deadline().has_value());
  // 1ms lies well inside the 50ms timeout, so this wait gives up; the 5s wait on the child
  // succeeds because the parent's deadline ends the child too.
  EXPECT_FALSE(ctx->WaitFor(1ms));
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(nolvo::base::Is(*ctx->Err(), nolvo::base::kDeadlineExceeded));
  EXPECT_TRUE(nolvo::base::Is(*child->Err(), nolvo::base::kDeadlineExceeded));
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");

  // A child's later deadline never extends its parent's.
  auto shortp = Context::WithTimeout(Context::Background(), 10s);
  auto longc = Context::WithTimeout(shortp, 1h);
  EXPECT_EQ(*longc->Deadline(), *shortp->Deadline());

  // A deadline already past ends the context at once.
  auto past = Context::WithDeadline(Context::Background(), nolvo::base::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, RemovedCallbackNeverRunsAndChildrenDoNotLeak) {
  auto root = Context::WithCancel(Context::Background());
  bool ran = false;
  auto id = root->OnCancel([&] { ran = true; });
  EXPECT_TRUE(root->RemoveOnCancel(id));
  {
    nolvo::base::CancelHook hook(root, [&] { ran = true; });
  }
  // Short-lived children unregister from the parent when they go away, and nothing keeps them alive. The
  // callback ids handed out between two probes are those of the children: only the one still alive holds its own.
  const auto first = root->OnCancel([] {});
  std::vector<std::weak_ptr<Context>> gone;
  // The returned pointer is a temporary, so the weak reference expires with this statement unless
  // the parent holds a strong one.
  for (int i = 0; i < 1000; ++i) gone.push_back(Context::WithTimeout(root, 1h));
  auto alive = Context::WithCancel(root);
  for (int i = 0; i < 1000; ++i) gone.push_back(Context::WithCancel(root));
  const auto last = root->OnCancel([] {});
  for (const auto& w : gone) EXPECT_TRUE(w.expired());
  int registered = 0;
  // 2001 children were made between the two probes. RemoveOnCancel is true only for an id still
  // registered, so the sum counts the children that still hold a callback.
  for (auto id = first + 1; id < last; ++id) registered += root->RemoveOnCancel(id);
  EXPECT_EQ(registered, 1);
  EXPECT_TRUE(root->RemoveOnCancel(first));
  EXPECT_TRUE(root->RemoveOnCancel(last));
  root->Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::WithCancel(Context::Background());
  // Declared after ctx, so the thread is joined before the context it refers to goes away.
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

TEST(BoundedQueue, PutNeverWaitsAndCloseDrains) {
  nolvo::base::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  q.Close();
  // A slot is free after the Pop, so this refusal comes from Close alone; the 2 already queued is
  // still handed out.
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
}
