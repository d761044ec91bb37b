// Messages waiting to go to the control server. A message leaves the queue only
// after a stream accepted it, so nothing produced while disconnected is lost and
// the order holds across reconnections.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "common/base/event.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

class outboundQueue {
 public:
  using Message = std::shared_ptr<const ::solvarin::runner::v1::RunnerToServer>;

  // Appends the message (a null one is ignored) and raises the wake-up.
  void Enqueue(Message msg);
  // The oldest message, left in place; null when the queue is empty.
  Message Peek() const;
  // Removes the oldest message; nothing happens when the queue is empty.
  void PopFront();

  // Raised after each Enqueue; one pending raise is enough because the sender
  // drains the whole queue each time it wakes.
  Notifier& notifier() { return notify_; }
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Message> q_;  // guarded by mu_, oldest first
  Notifier notify_;
};

}  // namespace ombrel
