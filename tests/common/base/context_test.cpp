// Cancellation and deadlines down a tree of contexts.
#include "common/base/context.h"

#include <chrono>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_FALSE(child.isDone());
  EXPECT_FALSE(child.err().has_value());
  cancelParent();
  // The wait returns as soon as the event is raised; one second is only the limit for a failing
  // run.
  EXPECT_TRUE(child.done().waitFor(1s));
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_EQ(child.err()->kind(), Error::Kind::Canceled);
  cancelChild();  // a second cancel changes nothing
  EXPECT_EQ(child.err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = Context::withCancel(ctx);
  // Only the parent has a 20 ms limit; the child, made without one, must end through it and report
  // the same cause.
  EXPECT_TRUE(child.done().waitFor(2s));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child.deadlineExceeded());
  cancel();
  EXPECT_TRUE(ctx.deadlineExceeded());  // the first ending counts
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  // The deadline already lies one second back, so the context must be done on return, without
  // waiting for a timer.
  auto [ctx, cancel] = Context::withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.isDone());
  EXPECT_TRUE(ctx.deadlineExceeded());
}

// A deadline days away must not hold the timer's memory once its context ends,
// whichever way it ends.
TEST(ContextTest, EndedContextsLeaveTheTimerAtOnce) {
  // The counts below are relative to this one, so nothing else may add or end a deadline while the
  // test runs.
  const auto before = pendingDeadlineCount();
  constexpr auto kFar = std::chrono::hours(24 * 7);
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kFar);
    EXPECT_EQ(pendingDeadlineCount(), before + 1);
    cancel();
    EXPECT_EQ(pendingDeadlineCount(), before);
  }
  {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [ctx, cancel] = Context::withTimeout(parent, kFar);
    // Cancelling the parent must end ctx and take its week-long deadline out before this call
    // returns, as the count is read straight after.
    cancelParent();
    EXPECT_TRUE(ctx.isDone());
    EXPECT_EQ(pendingDeadlineCount(), before);
  }
  { auto dropped = Context::withTimeout(Context::background(), kFar); }
  // The pair above was destroyed at its closing brace without a cancel, and its entry must be gone
  // too.
  EXPECT_EQ(pendingDeadlineCount(), before);
}

}  // namespace
}  // namespace ombrel
