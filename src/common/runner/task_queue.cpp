/*
 * A deque under one mutex, with a condition variable that wakes takers when an item arrives or the
 * queue closes.
 */
#include "common/runner/task_queue.h"

namespace ombrel {

bool TaskQueue::offer(CommandRequest req) {
  {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(req));
  }
  cv_.notifyOne();
  return true;
}

std::optional<CommandRequest> TaskQueue::take() {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
  // Empty here means closed: requests queued before the close are still handed out first.
  if (items_.empty()) return std::nullopt;
  CommandRequest req = std::move(items_.front());
  items_.pop_front();
  return req;
}

void TaskQueue::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notifyAll();
}

std::size_t TaskQueue::size() const {
  MutexLock lock(mu_);
  return items_.size();
}

}  // namespace ombrel
