// The bounded first-in first-out queue between the receive loop and the workers.
// Offers never wait: a full or closed queue refuses, so a burst of assignments
// cannot stall the receive loop.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "common/base/mutex.h"
#include "common/runner/executor.h"

namespace ombrel {

class TaskQueue {
 public:
  explicit TaskQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed.
  bool offer(CommandRequest req);
  // Waits for the next request; nothing once the queue is closed and empty.
  std::optional<CommandRequest> take();
  // Refuses every later offer and wakes the waiting takers.
  void close();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<CommandRequest> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ombrel
