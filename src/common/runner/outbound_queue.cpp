#include "common/runner/outbound_queue.h"

namespace ombrel {

void outboundQueue::Enqueue(Message msg) {
  if (!msg) return;
  {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(msg));
  }
  notify_.notify();
}

outboundQueue::Message outboundQueue::Peek() const {
  std::lock_guard lock(mu_);
  return q_.empty() ? nullptr : q_.front();
}

void outboundQueue::PopFront() {
  std::lock_guard lock(mu_);
  if (!q_.empty()) q_.pop_front();
}

std::size_t outboundQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace ombrel
