#include "common/runner/task_queue.h"

namespace ombrel {

bool TaskQueue::offer(CommandRequest req) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(req));
  }
  cv_.notify_one();
  return true;
}

std::optional<CommandRequest> TaskQueue::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  CommandRequest req = std::move(items_.front());
  items_.pop_front();
  return req;
}

void TaskQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t TaskQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace ombrel
