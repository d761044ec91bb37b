// The outbound queue: order, listener, concurrent producers, spilling to disk,
// acknowledged delivery, the cap, and merging task logs while the stream is behind.
#include "common/runner/outbound_queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/event.h"
#include "common/base/logger.h"
#include "common/base/scope_exit.h"
#include "support/scoped_env.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
namespace wire = ::solvarin::runner::v1;

outboundQueue::Message logMessage(const std::string& id) {
  auto m = std::make_shared<wire::RunnerToServer>();
  m->set_message_id(id);
  return m;
}

TEST(OutboundQueue, HeadStaysUntilPoppedAndOrderHolds) {
  outboundQueue q;
  EXPECT_EQ(q.Peek(), nullptr);
  q.PopFront();  // harmless when empty
  q.Enqueue(nullptr);
  EXPECT_EQ(q.size(), 0u);

  q.Enqueue(logMessage("a"));
  q.Enqueue(logMessage("b"));
  // A failed write leaves the head in place: peeking again gives the same message.
  EXPECT_EQ(q.Peek()->message_id(), "a");
  EXPECT_EQ(q.Peek()->message_id(), "a");
  q.PopFront();
  q.Enqueue(logMessage("c"));
  std::vector<std::string> drained;
  while (auto m = q.Peek()) {
    drained.push_back(m->message_id());
    q.PopFront();
  }
  EXPECT_EQ(drained, (std::vector<std::string>{"b", "c"}));
}

// The stream starts its writes from the listener, on the producing thread; the
// stream's owner clears it at the end of the stream and then frees what it used.
TEST(OutboundQueue, ListenerFollowsEachEnqueueAndClearingItWaitsForACallUnderWay) {
  outboundQueue q;
  std::atomic<int> calls = 0;
  Event entered, release;
  q.setListener([&] {
    if (++calls == 2) {
      entered.set();
      release.waitFor(10s);
    }
  });
  q.Enqueue(logMessage("a"));
  EXPECT_EQ(calls, 1);  // before Enqueue returned
  std::jthread producer([&] { q.Enqueue(logMessage("b")); });
  ASSERT_TRUE(entered.waitFor(10s));
  std::atomic<bool> cleared = false;
  std::jthread owner([&] {
    q.setListener(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cleared);
  release.set();
  owner.join();
  EXPECT_TRUE(cleared);
  q.Enqueue(logMessage("c"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(q.size(), 3u);
}

TEST(OutboundQueue, ConcurrentProducersLoseNothing) {
  outboundQueue q;
  constexpr int kPerThread = 500;
  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; ++i) q.Enqueue(logMessage(std::to_string(t) + ":" + std::to_string(i)));
    });
  std::map<int, int> nextPerThread;
  int seen = 0;
  const auto deadline = Clock::now() + 10s;
  while (seen < 4 * kPerThread) {
    if (auto m = q.Peek()) {
      const auto& id = m->message_id();
      const int t = std::stoi(id.substr(0, id.find(':')));
      EXPECT_EQ(std::stoi(id.substr(id.find(':') + 1)), nextPerThread[t]++);  // each producer's order kept
      q.PopFront();
      ++seen;
    } else {
      ASSERT_LT(Clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(q.Peek(), nullptr);
}

outboundQueue::Message bigMessage(int n) {
  auto m = std::make_shared<wire::RunnerToServer>();
  m->set_message_id(std::to_string(n));
  m->mutable_task_log()->set_data(std::string(1000, static_cast<char>('a' + n % 26)));
  return m;
}

int openDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Drains `q`, enqueueing one more message after every `every` taken (0: none),
// and checks that the IDs come out as 0, 1, 2, ... with their payloads intact.
void drainInOrder(outboundQueue& q, int enqueued, int every, std::size_t memoryBound) {
  int next = 0, total = enqueued;
  while (auto m = q.Peek()) {
    ASSERT_EQ(m->message_id(), std::to_string(next));
    ASSERT_EQ(m->task_log().data(), bigMessage(next)->task_log().data());
    EXPECT_LE(q.memoryBytes(), memoryBound);
    q.PopFront();
    ++next;
    if (every > 0 && next % every == 0 && total < 2 * enqueued) q.Enqueue(bigMessage(total++));
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(q.size(), 0u);
}

// Past the memory limit messages wait on disk and come back in order, also
// while new ones keep arriving; the file never shows in the folder and is gone
// once the queue is empty.
TEST(OutboundQueue, SpillsPastTheMemoryLimitAndReadsBackInOrder) {
  testing::TempDir dir;
  constexpr std::size_t kLimit = 16 * 1024;
  const std::size_t one = bigMessage(0)->ByteSizeLong();
  const int fdsBefore = openDescriptors();
  {
    outboundQueue q({.memoryLimit = kLimit, .spillDir = dir.path()});
    constexpr int kCount = 2000;  // about 2 MB, over a hundred times the limit
    for (int i = 0; i < kCount; ++i) q.Enqueue(bigMessage(i));
    EXPECT_EQ(q.size(), static_cast<std::size_t>(kCount));
    EXPECT_LE(q.memoryBytes(), kLimit);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(openDescriptors(), fdsBefore + 1);
    drainInOrder(q, kCount, 3, kLimit + one);
    EXPECT_EQ(openDescriptors(), fdsBefore);  // the spill file closed when it emptied
    q.Enqueue(bigMessage(0));  // and the queue works on
    drainInOrder(q, 1, 0, kLimit);
  }
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

// A disk that refuses writes (here a file-size limit, part-way through) costs
// memory, never a message or the order.
TEST(OutboundQueue, ADiskThatRefusesFallsBackToMemory) {
  testing::TempDir dir;
  std::vector<std::string> logged;  // only this thread logs here
  setLogSink([&](const std::string& line) { logged.push_back(line); });
  constexpr std::size_t kLimit = 4 * 1024;
  outboundQueue q({.memoryLimit = kLimit, .spillDir = dir.path()});
  constexpr int kCount = 300;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;  // room for about a hundred spilled messages
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < kCount; ++i) q.Enqueue(bigMessage(i));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_GT(q.memoryBytes(), kLimit);  // the rest is held in memory
  drainInOrder(q, kCount, 0, SIZE_MAX);
  setLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Outbound queue: cannot spill to disk, keeping messages in memory: "), std::string::npos)
      << logged[0];

  const testing::TempDir parent;
  const std::string notAFolder = parent.write("file", "x") + "/spill";
  outboundQueue noDisk({.memoryLimit = kLimit, .spillDir = notAFolder});
  for (int i = 0; i < 50; ++i) noDisk.Enqueue(bigMessage(i));
  drainInOrder(noDisk, 50, 0, SIZE_MAX);
}

// IDs from the front of the queue, writing each (Peek, then markSent).
std::vector<std::string> writeAll(outboundQueue& q) {
  std::vector<std::string> ids;
  while (auto m = q.Peek()) {
    ids.push_back(m->message_id());
    q.markSent();
  }
  return ids;
}

// Written messages stay until an acknowledgement covers them; at a stream's
// end they go again, first and in order, or are dropped and counted.
TEST(OutboundQueue, SentMessagesStayUntilAcknowledgedAndGoAgainFirst) {
  outboundQueue q;
  for (const char* id : {"a", "b", "c", "d"}) q.Enqueue(logMessage(id));
  EXPECT_EQ(writeAll(q), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_FALSE(q.acknowledge("unknown"));
  EXPECT_TRUE(q.acknowledge("b"));  // covers "a" too
  EXPECT_EQ(q.size(), 2u);

  q.Enqueue(logMessage("e"));
  const auto again = q.resendSent();
  EXPECT_EQ(again.messages, 2u);
  EXPECT_EQ(writeAll(q), (std::vector<std::string>{"c", "d", "e"}));

  // An acknowledgement that overtakes its write's completion.
  q.Enqueue(logMessage("f"));
  ASSERT_EQ(q.Peek()->message_id(), "f");
  EXPECT_TRUE(q.acknowledge("f"));
  q.markSent();
  EXPECT_EQ(q.size(), 0u);

  q.Enqueue(logMessage("g"));
  q.Enqueue(logMessage("h"));
  writeAll(q);
  q.forgetSentBeyond(q.sentBytes() - 1);  // drops the oldest only
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.forgetSent().messages, 1u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.totalBytes(), 0u);
}

// Output waits while the queue, sent messages included, holds its total limit;
// an acknowledgement makes room, and a context that ends lets it through.
TEST(OutboundQueue, OutputWaitsAtTheTotalLimit) {
  Counter waited;
  const std::size_t one = logMessage("x0")->ByteSizeLong();
  outboundQueue q(OutboundQueueOptions{.totalLimit = 2 * one, .fullMicroseconds = &waited});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  q.enqueueWhenRoom(logMessage("x0"), ctx);
  q.enqueueWhenRoom(logMessage("x1"), ctx);
  writeAll(q);

  Event enqueued;
  std::jthread producer([&, ctx = ctx] {
    q.enqueueWhenRoom(logMessage("x2"), ctx);
    enqueued.set();
  });
  const ScopeExit unblock([cancel = cancel] { cancel(); });  // before the join, should a check fail
  EXPECT_FALSE(enqueued.waitFor(50ms)) << "went past the limit";
  q.Enqueue(logMessage("s"));  // a status never waits
  EXPECT_EQ(q.size(), 3u);
  ASSERT_TRUE(q.acknowledge("x1"));
  ASSERT_TRUE(enqueued.waitFor(5s));
  EXPECT_GT(waited.value(), 0);
  EXPECT_FALSE(ctx.isDone());

  q.Enqueue(logMessage("x3"));
  std::jthread stopped([&, ctx = ctx] { q.enqueueWhenRoom(logMessage("x4"), ctx); });
  cancel();
  stopped.join();
  EXPECT_EQ(q.size(), 4u);  // the status, x2, x3 and x4
}

// What a producer queues: a task log (program output or a notice) or a status.
struct Queued {
  std::string task;
  wire::TaskStream stream = wire::TASK_STREAM_STDOUT;
  std::string data;  // empty: a status of `task`
  outboundQueue::Merge merge = outboundQueue::Merge::WithNeighbours;
};

outboundQueue::Message messageOf(const Queued& q, int n) {
  auto m = std::make_shared<wire::RunnerToServer>();
  m->set_message_id("m" + std::to_string(n));
  if (q.data.empty()) {
    m->mutable_task_status()->set_task_id(q.task);
    return m;
  }
  auto* log = m->mutable_task_log();
  log->set_task_id(q.task);
  log->set_stream(q.stream);
  log->set_data(q.data);
  log->mutable_time()->set_seconds(1000 + n);
  return m;
}

// A message as the server would see it: "task/stream:data", or "task/status".
std::string shown(const wire::RunnerToServer& m) {
  if (!m.has_task_log()) return m.task_status().task_id() + "/status";
  const auto& log = m.task_log();
  return log.task_id() + (log.stream() == wire::TASK_STREAM_STDERR ? "/err:" : "/out:") + log.data();
}

// Writes everything queued, one stream write at a time, as the server sees it.
std::vector<std::string> written(outboundQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.Peek()) {
    out.push_back(shown(*m));
    q.markSent();
  }
  return out;
}

// What a backlog becomes once the stream takes it, for each rule of merging.
TEST(OutboundQueue, ABacklogMergesOnlyAdjacentLogsOfOneTaskAndStreamWithinTheBound) {
  constexpr auto kErr = wire::TASK_STREAM_STDERR;
  constexpr auto kNotice = outboundQueue::Merge::Never;
  struct Case {
    std::string name;
    std::size_t mergeBytes;
    std::vector<Queued> queued;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"same task and stream", 8, {{"t", {}, "ab"}, {"t", {}, "cd"}, {"t", {}, "e"}}, {"t/out:abcde"}},
      {"streams interleaved",
       8,
       {{"t", {}, "a"}, {"t", kErr, "b"}, {"t", {}, "c"}, {"t", {}, "d"}},
       {"t/out:a", "t/err:b", "t/out:cd"}},
      {"two tasks", 8, {{"t", {}, "a"}, {"u", {}, "b"}, {"t", {}, "c"}}, {"t/out:a", "u/out:b", "t/out:c"}},
      {"a notice on either side",
       8,
       {{"t", {}, "a"}, {"t", {}, "notice", kNotice}, {"t", {}, "b"}, {"t", {}, "c"}},
       {"t/out:a", "t/out:notice", "t/out:bc"}},
      {"a notice first", 8, {{"t", {}, "n", kNotice}, {"t", {}, "a"}}, {"t/out:n", "t/out:a"}},
      {"a status between", 8, {{"t", {}, "a"}, {"t"}, {"t", {}, "b"}}, {"t/out:a", "t/status", "t/out:b"}},
      {"up to the bound", 4, {{"t", {}, "ab"}, {"t", {}, "cd"}, {"t", {}, "e"}}, {"t/out:abcd", "t/out:e"}},
      {"one over the bound alone", 4, {{"t", {}, "abcde"}, {"t", {}, "f"}}, {"t/out:abcde", "t/out:f"}},
      {"merging off", 0, {{"t", {}, "a"}, {"t", {}, "b"}}, {"t/out:a", "t/out:b"}},
  };
  for (const auto& c : cases) {
    outboundQueue q({.mergeBytes = c.mergeBytes});
    for (std::size_t i = 0; i < c.queued.size(); ++i)
      q.Enqueue(messageOf(c.queued[i], static_cast<int>(i)), c.queued[i].merge);
    EXPECT_EQ(written(q), c.want) << c.name;
  }
}

// A merged message is the first one grown: its ID, its time (the oldest of
// those it holds), and the queue's counts and gauges follow the change.
TEST(OutboundQueue, AMergedLogKeepsTheFirstIDAndTimeAndTheAccountsFollow) {
  Gauge messages, bytes;
  outboundQueue q({.messagesGauge = &messages, .bytesGauge = &bytes, .mergeBytes = 1024});
  for (int i = 0; i < 5; ++i)
    q.Enqueue(messageOf({"t", {}, std::string(10, 'a' + i)}, i), outboundQueue::Merge::WithNeighbours);
  q.Enqueue(messageOf({"t"}, 5));
  const auto m = q.Peek();
  EXPECT_EQ(m->message_id(), "m0");
  EXPECT_EQ(m->task_log().time().seconds(), 1000);
  EXPECT_EQ(m->task_log().data(), "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee");
  EXPECT_EQ(q.size(), 2u);
  const std::size_t held = m->ByteSizeLong() + messageOf({"t"}, 5)->ByteSizeLong();
  EXPECT_EQ(q.totalBytes(), held);
  EXPECT_EQ(q.memoryBytes(), held);
  EXPECT_EQ(messages.value(), 2);
  EXPECT_EQ(bytes.value(), static_cast<std::int64_t>(held));
  q.markSent();
  q.PopFront();
  EXPECT_EQ(q.forgetSent().bytes, m->ByteSizeLong());
  EXPECT_EQ(q.totalBytes(), 0u);
  EXPECT_EQ(messages.value(), 0);
  EXPECT_EQ(bytes.value(), 0);
}

// Once a stream has had a message it never changes: logs queued behind it
// after the Peek merge among themselves, and one sent again after a break
// comes back with its ID and content, nothing merged into or out of it.
TEST(OutboundQueue, AMessageHandedToAStreamNeverChanges) {
  constexpr auto kMerge = outboundQueue::Merge::WithNeighbours;
  outboundQueue q({.mergeBytes = 1024});
  q.Enqueue(messageOf({"t", {}, "a"}, 0), kMerge);
  ASSERT_EQ(shown(*q.Peek()), "t/out:a");
  q.Enqueue(messageOf({"t", {}, "b"}, 1), kMerge);
  q.Enqueue(messageOf({"t", {}, "c"}, 2), kMerge);
  ASSERT_EQ(shown(*q.Peek()), "t/out:a") << "a write that failed goes again as it was";
  q.markSent();
  ASSERT_EQ(q.Peek()->message_id(), "m1");
  q.markSent();  // "bc", written
  q.Enqueue(messageOf({"t", {}, "d"}, 3), kMerge);
  EXPECT_EQ(q.resendSent().messages, 2u);
  std::vector<std::string> again;
  while (auto m = q.Peek()) {
    again.push_back(m->message_id() + " " + shown(*m));
    q.markSent();
  }
  EXPECT_EQ(again, (std::vector<std::string>{"m0 t/out:a", "m1 t/out:bc", "m3 t/out:d"}));
}

// Spilled logs merge as they come back from the file, and a notice that went
// through the file still stays alone; every byte comes back once, in order.
TEST(OutboundQueue, SpilledLogsMergeWhenReadBackAndNoticesStayAlone) {
  testing::TempDir dir;
  constexpr std::size_t kLimit = 16 * 1024;
  outboundQueue q({.memoryLimit = kLimit, .spillDir = dir.path(), .mergeBytes = 64 * 1024});
  constexpr int kCount = 2000;
  std::string want;
  for (int i = 0; i < kCount; ++i) {
    const bool notice = i == 1500;
    const std::string data = notice ? "notice" : fmt::format("{:08d}", i) + std::string(1016, 'x');
    q.Enqueue(messageOf({"t", {}, data}, i),
              notice ? outboundQueue::Merge::Never : outboundQueue::Merge::WithNeighbours);
    want += data;
  }
  std::string got;
  int messages = 0;
  bool noticeAlone = false;
  while (auto m = q.Peek()) {
    got += m->task_log().data();
    noticeAlone = noticeAlone || m->task_log().data() == "notice";
    EXPECT_LE(m->task_log().data().size(), 64u * 1024);
    ++messages;
    q.PopFront();
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(noticeAlone);
  EXPECT_LT(messages, kCount / 8);
  EXPECT_EQ(q.totalBytes(), 0u);
}

}  // namespace
}  // namespace ombrel
