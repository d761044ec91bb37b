// Messages waiting to go to the control server. A message leaves the waiting
// part only after a stream accepted it, so nothing produced while disconnected
// is lost and the order holds across reconnections. A written message is then
// kept as sent until the server acknowledges it (or, with a server that never
// does, until it falls out of a small window), so that what the transport
// still held when a stream broke can go again on the next one.
//
// Memory stays bounded: past the memory limit, later messages go in order to a
// spill file and come back as the stream drains the part held in memory. The
// file is unlinked as soon as it is made, so it disappears with its descriptor
// (when it empties, at shutdown, or when the process dies). A disk that refuses
// a write is logged once and the queue falls back to memory: nothing is dropped.
//
// One cap covers what waits, in memory and spilled, and what is kept as sent:
// producers of task output wait at it (enqueueWhenRoom), so that a task that
// outruns the server is slowed rather than the host filled. Statuses and other
// small messages never wait (Enqueue).
//
// When the stream falls behind, task output piles up as many small messages.
// The oldest waiting message, as the stream takes it (Peek), absorbs the task
// logs that follow it of the same task and stream, up to a bound: fewer, larger
// writes, the same bytes in the same order. Only messages never handed to a
// stream change, so a message sent again keeps its ID and its content; a
// stream that keeps up finds one message waiting and takes it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/base/context.h"
#include "common/base/event.h"
#include "common/base/mutex.h"
#include "common/metrics/runner_stats.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

struct OutboundQueueOptions {
  std::size_t memoryLimit = std::size_t{16} << 20;  // bytes of messages held in memory
  std::string spillDir;                             // empty: never spills
  // Bytes waiting and kept as sent, together, past which enqueueWhenRoom waits;
  // 0: no cap.
  std::size_t totalLimit = 0;
  // When given, follow the messages waiting and their serialized bytes,
  // spilled ones included, for readers that must not take the queue's lock.
  Gauge* messagesGauge = nullptr;
  Gauge* bytesGauge = nullptr;
  // When given, counts the microseconds producers spent waiting at the cap.
  Counter* fullMicroseconds = nullptr;
  // Most data bytes a task log may reach by absorbing the ones behind it; 0:
  // every message goes as it was queued.
  std::size_t mergeBytes = 0;
};

// The bound on a merged task log's data: large writes, well under a receiver's
// usual 4 MiB message limit, and small beside the memory a draining runner
// holds: with 1 MiB its peak was 2-5 MiB above that without merging.
inline constexpr std::size_t kDefaultMergeBytes = std::size_t{512} << 10;

class outboundQueue {
 public:
  using Message = std::shared_ptr<const ::solvarin::runner::v1::RunnerToServer>;

  explicit outboundQueue(OutboundQueueOptions options = {});
  ~outboundQueue();
  outboundQueue(const outboundQueue&) = delete;
  outboundQueue& operator=(const outboundQueue&) = delete;

  // Whether a task log may merge with its neighbours: a program's output may;
  // a notice of the runner stays a message of its own.
  enum class Merge : std::uint8_t { Never, WithNeighbours };

  // Appends the message (a null one is ignored), then calls the listener.
  void Enqueue(Message msg, Merge merge = Merge::Never);
  // As Enqueue, after waiting while the queue holds its total limit or more,
  // until it drains below or `ctx` ends.
  void enqueueWhenRoom(Message msg, const Context& ctx, Merge merge = Merge::Never);
  // The oldest message, left in place; null when the queue is empty. Reads
  // spilled messages back when the part in memory is empty. The first time a
  // message is returned it takes in the mergeable task logs behind it (those
  // in memory); from then on it stays as returned.
  Message Peek();
  // Removes the oldest message; nothing happens when the queue is empty.
  void PopFront();

  // What a stream does with the messages it wrote. markSent moves the oldest
  // waiting message to the sent ones; forgetSentBeyond drops the oldest sent
  // ones until at most `bytes` remain; acknowledge drops the sent ones up to
  // and including the one with `messageID` (false when none has it).
  void markSent();
  void forgetSentBeyond(std::size_t bytes);
  bool acknowledge(const std::string& messageID);
  // At a stream's end: the sent messages go back, in order, before the waiting
  // ones, to be written again; or they are dropped (counted in the result).
  struct Count {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  Count resendSent();
  Count forgetSent();
  std::size_t sentBytes() const;

  // Runs after each Enqueue on the enqueuing thread, without the queue's lock,
  // so that the stream can start a write there and then instead of waking a
  // thread. Returns once no call of the listener it replaces is under way, so
  // that what the old one uses may go; a listener must not call it.
  void setListener(std::function<void()> listener);
  // Messages held, waiting or sent.
  std::size_t size() const;
  // Bytes of messages held in memory (the spilled ones are on disk), sent ones included.
  std::size_t memoryBytes() const;
  // Bytes of every message held, waiting (in memory or spilled) or sent.
  std::size_t totalBytes() const;
  std::size_t totalLimit() const { return options_.totalLimit; }

 private:
  class SpillFile;
  struct Entry {
    Message msg;
    std::size_t bytes;  // serialized size, taken once
    // May still merge: mergeable output, never handed to a stream.
    bool open = false;
  };

  bool spillLocked(const Entry& entry) REQUIRES(mu_);
  void countLocked(std::int64_t messages, std::int64_t bytes) REQUIRES(mu_);
  void refillLocked() REQUIRES(mu_);
  std::size_t totalBytesLocked() const REQUIRES(mu_);
  // Makes the oldest waiting message final, after it took in what may follow it.
  void closeFrontLocked() REQUIRES(mu_);
  // Drops the oldest sent message; wakes producers waiting at the cap.
  void dropOldestSentLocked() REQUIRES(mu_);
  // Whether the queue just emptied after holding enough in memory that the
  // heap is worth trimming.
  bool drainedLocked() REQUIRES(mu_);

  const OutboundQueueOptions options_;
  mutable Mutex mu_;
  // In order: head_, then the spill file's records, then tail_.
  std::deque<Entry> head_ GUARDED_BY(mu_);
  std::size_t headBytes_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<SpillFile> spill_ GUARDED_BY(mu_);  // null when nothing is spilled
  std::deque<Entry> tail_ GUARDED_BY(mu_);            // only after the disk refused a write
  std::size_t tailBytes_ GUARDED_BY(mu_) = 0;
  std::deque<Entry> sent_ GUARDED_BY(mu_);  // written, not yet acknowledged; oldest first
  std::size_t sentBytes_ GUARDED_BY(mu_) = 0;
  std::string ackedAhead_ GUARDED_BY(mu_);  // acknowledged while its write was in flight
  std::size_t peakMemoryBytes_ GUARDED_BY(mu_) = 0;  // since the queue was last empty
  CondVar room_;  // the total fell, or a waiter's context ended
  bool diskRefusalLogged_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> listener_ GUARDED_BY(mu_);
  int listenerCalls_ GUARDED_BY(mu_) = 0;  // calls under way, of any listener
  CondVar listenerIdle_;
};

}  // namespace ombrel
