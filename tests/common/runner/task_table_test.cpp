// The task table alone: which stops it accepts, what a worker's claim and
// release then answer, and the stop-versus-take race with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/runner/task_table.h"

namespace ombrel {
namespace {

const std::string kKey = "6f1c2a3b-0000-4000-8000-00000000000a";
using Claim = TaskTable::Claim;

CommandRequest request(const std::string& id) { return CommandRequest{.CommandID = id, .Command = "print(1)"}; }

// Where a task is in its life when the stop arrives.
enum class At { NeverOffered, Queued, TakenNotClaimed, Running, Released };

TEST(TaskTable, AStopCountsExactlyWhileTheTaskIsQueuedOrRunning) {
  struct Case {
    At at;
    bool accepted, givesCancel;
    Claim claim;
    bool releaseSaysStopped;
  } cases[] = {
      {At::NeverOffered, false, false, Claim::Run, false},
      {At::Queued, true, false, Claim::StoppedWhileQueued, false},
      {At::TakenNotClaimed, true, false, Claim::StoppedWhileQueued, false},
      {At::Running, true, true, Claim::Run, true},
      {At::Released, false, false, Claim::Run, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.at));
    TaskTable table(4);
    bool cancelled = false;
    std::optional<CancelFunc> stop;
    const auto stopHere = [&](At at) {
      if (at == c.at) stop = table.markStop(kKey);
    };
    stopHere(At::NeverOffered);
    ASSERT_TRUE(table.offer(kKey, request(kKey)));
    stopHere(At::Queued);
    ASSERT_TRUE(table.take().has_value());
    stopHere(At::TakenNotClaimed);
    const Claim claim = table.claim(kKey, [&] { cancelled = true; });
    EXPECT_EQ(claim, c.claim);
    stopHere(At::Running);
    const bool releaseSaysStopped = claim == Claim::Run && table.release(kKey);
    EXPECT_EQ(releaseSaysStopped, c.releaseSaysStopped);
    stopHere(At::Released);

    ASSERT_EQ(stop.has_value(), c.accepted);
    EXPECT_EQ(c.accepted && static_cast<bool>(*stop), c.givesCancel);
    if (c.givesCancel) {
      (*stop)();
      EXPECT_TRUE(cancelled);
    }
    // No mark outlives its task: the same ID runs afresh.
    EXPECT_EQ(table.running(), 0);
    ASSERT_TRUE(table.offer(kKey, request(kKey)));
    ASSERT_TRUE(table.take().has_value());
    EXPECT_EQ(table.claim(kKey, [] {}), Claim::Run);
    EXPECT_FALSE(table.release(kKey));
  }
}

TEST(TaskTable, AStopOnARunningCopyBelongsToThatCopy) {
  TaskTable table(4);
  ASSERT_TRUE(table.offer(kKey, request(kKey)));
  ASSERT_TRUE(table.offer(kKey, request(kKey)));
  EXPECT_EQ(table.queued(), 2);
  ASSERT_TRUE(table.take().has_value());
  ASSERT_EQ(table.claim(kKey, [] {}), Claim::Run);
  ASSERT_TRUE(table.markStop(kKey).has_value());
  // The second copy is dropped while the first runs, and leaves the mark alone.
  ASSERT_TRUE(table.take().has_value());
  EXPECT_EQ(table.claim(kKey, [] {}), Claim::AlreadyExecuting);
  EXPECT_EQ(table.running(), 1);
  EXPECT_TRUE(table.release(kKey));
  EXPECT_EQ(table.running(), 0);
  EXPECT_FALSE(table.markStop(kKey).has_value());
}

TEST(TaskTable, ARefusedOfferLeavesNothingToStop) {
  TaskTable table(1);
  const std::string other = "6f1c2a3b-0000-4000-8000-00000000000b";
  ASSERT_TRUE(table.offer(kKey, request(kKey)));
  EXPECT_FALSE(table.offer(other, request(other)));  // full
  EXPECT_FALSE(table.markStop(other).has_value());
  table.close();
  EXPECT_FALSE(table.offer(other, request(other)));  // closed
  EXPECT_FALSE(table.markStop(other).has_value());
  EXPECT_EQ(table.queued(), 1);
  ASSERT_TRUE(table.take().has_value());
  EXPECT_FALSE(table.take().has_value());  // closed and drained
}

// Each round a worker takes, claims, runs and releases a task while another
// thread stops it. Whichever step the stop lands beside, an accepted stop must
// end the task as stopped (and reach a running copy's cancel), and a refused
// one must find the task finished and change nothing.
TEST(TaskTable, AStopRacingTheWorkerThatTakesTheTaskIsNeverLost) {
  constexpr int kRounds = 2000;
  TaskTable table(2);
  int stoppedBeforeRunning = 0, stoppedWhileRunning = 0, tooLate = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(table.offer(kKey, request(kKey)));
    std::latch go(2);
    std::atomic<bool> cancelled{false};
    std::optional<Claim> claim;
    bool releaseSaysStopped = false;
    std::optional<CancelFunc> stop;
    std::thread worker([&] {
      go.arrive_and_wait();
      ASSERT_TRUE(table.take().has_value());
      claim = table.claim(kKey, [&] { cancelled = true; });
      if (claim != Claim::Run) return;
      // A running task ends at once when cancelled, else after a moment.
      for (int i = 0; i < round % 4 && !cancelled; ++i) std::this_thread::yield();
      releaseSaysStopped = table.release(kKey);
    });
    std::thread stopper([&] {
      go.arrive_and_wait();
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      stop = table.markStop(kKey);
      if (stop && *stop) (*stop)();
    });
    worker.join();
    stopper.join();

    ASSERT_TRUE(claim.has_value());
    ASSERT_NE(*claim, Claim::AlreadyExecuting);
    const bool endedStopped = *claim == Claim::StoppedWhileQueued || releaseSaysStopped;
    ASSERT_EQ(endedStopped, stop.has_value());
    if (!stop) {
      ++tooLate;
    } else if (*stop) {
      ASSERT_TRUE(cancelled.load());
      ++stoppedWhileRunning;
    } else {
      ASSERT_EQ(*claim, Claim::StoppedWhileQueued);
      ++stoppedBeforeRunning;
    }
    ASSERT_EQ(table.running(), 0);
    ASSERT_EQ(table.queued(), 0);
  }
  // No mark is left over from any round.
  ASSERT_TRUE(table.offer(kKey, request(kKey)));
  ASSERT_TRUE(table.take().has_value());
  EXPECT_EQ(table.claim(kKey, [] {}), Claim::Run);
  EXPECT_FALSE(table.release(kKey));
  RecordProperty("stopped_before_running", stoppedBeforeRunning);
  RecordProperty("stopped_while_running", stoppedWhileRunning);
  RecordProperty("too_late", tooLate);
}

}  // namespace
}  // namespace ombrel
