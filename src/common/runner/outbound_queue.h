// Messages waiting to go to the control server. A message leaves the queue only
// after a stream accepted it, so nothing produced while disconnected is lost and
// the order holds across reconnections.
//
// Memory stays bounded: past the memory limit, later messages go in order to a
// spill file and come back as the stream drains the part held in memory. The
// file is unlinked as soon as it is made, so it disappears with its descriptor
// (when it empties, at shutdown, or when the process dies). A disk that refuses
// a write is logged once and the queue falls back to memory: nothing is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/base/event.h"
#include "common/base/mutex.h"
#include "common/metrics/runner_stats.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

struct OutboundQueueOptions {
  std::size_t memoryLimit = std::size_t{16} << 20;  // bytes of messages held in memory
  std::string spillDir;                             // empty: never spills
  // When given, follow the messages waiting and their serialized bytes,
  // spilled ones included, for readers that must not take the queue's lock.
  Gauge* messagesGauge = nullptr;
  Gauge* bytesGauge = nullptr;
};

class outboundQueue {
 public:
  using Message = std::shared_ptr<const ::solvarin::runner::v1::RunnerToServer>;

  explicit outboundQueue(OutboundQueueOptions options = {});
  ~outboundQueue();
  outboundQueue(const outboundQueue&) = delete;
  outboundQueue& operator=(const outboundQueue&) = delete;

  // Appends the message (a null one is ignored), then calls the listener.
  void Enqueue(Message msg);
  // The oldest message, left in place; null when the queue is empty. Reads
  // spilled messages back when the part in memory is empty.
  Message Peek();
  // Removes the oldest message; nothing happens when the queue is empty.
  void PopFront();

  // Runs after each Enqueue on the enqueuing thread, without the queue's lock,
  // so that the stream can start a write there and then instead of waking a
  // thread. Returns once no call of the listener it replaces is under way, so
  // that what the old one uses may go; a listener must not call it.
  void setListener(std::function<void()> listener);
  std::size_t size() const;
  // Bytes of messages held in memory (the spilled ones are on disk).
  std::size_t memoryBytes() const;

 private:
  class SpillFile;
  struct Entry {
    Message msg;
    std::size_t bytes;  // serialized size, taken once
  };

  bool spillLocked(const ::solvarin::runner::v1::RunnerToServer& msg) REQUIRES(mu_);
  void countLocked(std::int64_t messages, std::int64_t bytes) REQUIRES(mu_);
  void refillLocked() REQUIRES(mu_);

  const OutboundQueueOptions options_;
  mutable Mutex mu_;
  // In order: head_, then the spill file's records, then tail_.
  std::deque<Entry> head_ GUARDED_BY(mu_);
  std::size_t headBytes_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<SpillFile> spill_ GUARDED_BY(mu_);  // null when nothing is spilled
  std::deque<Entry> tail_ GUARDED_BY(mu_);            // only after the disk refused a write
  std::size_t tailBytes_ GUARDED_BY(mu_) = 0;
  bool diskRefusalLogged_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> listener_ GUARDED_BY(mu_);
  int listenerCalls_ GUARDED_BY(mu_) = 0;  // calls under way, of any listener
  CondVar listenerIdle_;
};

}  // namespace ombrel
