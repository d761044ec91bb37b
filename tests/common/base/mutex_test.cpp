// The wrappers' own logic: a CondVar wait borrows the std::mutex from its
// MutexLock and must give it back, locked, whatever happens in the wait; a
// MutexLock let go with unlock() must not release again. A wrong hand-over is
// a double unlock, which the TSan build of this test reports.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "common/base/mutex.h"

using namespace ombrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Takes and releases `mu` on another thread; false when that did not finish in time.
bool otherThreadCanLock(Mutex& mu) {
  auto done = std::async(std::launch::async, [&] { MutexLock lock(mu); });
  return done.wait_for(10s) == std::future_status::ready;
}

}  // namespace

TEST(MutexTest, CondVarWaitsWakeOnNotifyAndHoldTheLockAfter) {
  Mutex mu;
  CondVar cv;
  int stage = 0;  // guarded by mu: TSan sees a race if a wait returns without it
  std::jthread peer([&] {
    MutexLock lock(mu);
    stage = 1;
    cv.notifyAll();
    cv.wait(lock, [&] { return stage == 2; });
    stage = 3;
    cv.notifyAll();
  });
  MutexLock lock(mu);
  EXPECT_TRUE(cv.waitUntil(lock, Clock::now() + 10s, [&] { return stage == 1; }));
  stage = 2;
  cv.notifyAll();
  EXPECT_TRUE(cv.waitUntil(lock, Clock::now() + 10s, [&] { return stage == 3; }));
  EXPECT_FALSE(cv.waitUntil(lock, Clock::now() + 10ms, [&] { return stage == 4; }));
  EXPECT_EQ(cv.waitUntil(lock, Clock::now() + 10ms), std::cv_status::timeout);
}

TEST(MutexTest, ThrowingPredicateLeavesTheLockWithItsMutexLock) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_THROW(cv.wait(lock, []() -> bool { throw std::runtime_error("predicate"); }), std::runtime_error);
    EXPECT_THROW(cv.waitUntil(lock, Clock::now() + 10s, []() -> bool { throw std::runtime_error("predicate"); }),
                 std::runtime_error);
  }
  EXPECT_TRUE(otherThreadCanLock(mu));
}

TEST(MutexTest, MutexLockCanLetGoForAWhile) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(otherThreadCanLock(mu));
    lock.lock();
    lock.unlock();  // the scope ends unlocked: nothing more to release
  }
  EXPECT_TRUE(otherThreadCanLock(mu));
}
