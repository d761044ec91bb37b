// Events, waiting on several, and callbacks that outlive no one.
#include "common/base/event.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, WaitAnyReturnsFirstRaised) {
  Event a, b;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.set();
  });
  EXPECT_EQ(waitAny({&a, &b}), 1);
  EXPECT_EQ(waitAny({&a}, Clock::now() + 10ms), -1);
}

// Like std::stop_callback: once the callback object is gone, its function has
// finished, even when it was running on another thread, so it may use what its
// owner destroys next.
TEST(EventTest, CallbackDestructorWaitsForARunningCallback) {
  Event raised, entered, release;
  std::atomic<bool> finished = false;
  auto cb = std::make_unique<EventCallback>(raised, [&] {
    entered.set();
    release.waitFor(10s);
    finished = true;
  });
  std::jthread raiser([&] { raised.set(); });
  ASSERT_TRUE(entered.waitFor(10s));
  std::atomic<bool> finishedWhenGone = false;
  std::jthread owner([&] {
    cb.reset();
    finishedWhenGone = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // room for a wrong early return
  release.set();
  owner.join();
  EXPECT_TRUE(finishedWhenGone);
}

TEST(EventTest, CallbackMayDropItselfAndRunsAtOnceWhenAlreadyRaised) {
  Event raised;
  std::unique_ptr<EventCallback> self;
  int runs = 0;
  self = std::make_unique<EventCallback>(raised, [&] {
    ++runs;
    self.reset();  // on the raising thread: no wait, no deadlock
  });
  raised.set();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
  const EventCallback late(raised, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace ombrel
