#include "internal/executor/removals.h"

#include <utility>

#include "common/base/logger.h"
#include "common/base/thread_tally.h"

namespace ombrel {

Removals::Removals(std::shared_ptr<ContainerEngine> engine) : engine_(std::move(engine)) {
  MutexLock threadLock(threadMu_);
  thread_ = std::thread([this] {
    const ThreadTally counted;
    run();
  });
}

Removals::~Removals() { finish(); }

void Removals::add(Item item) {
  {
    MutexLock lock(mu_);
    if (!finishing_) {
      queued_.push_back(std::move(item));
      changed_.notifyAll();
      return;
    }
  }
  removeNow(item);
}

bool Removals::freeName(std::string_view name) {
  std::optional<Item> taken;
  {
    MutexLock lock(mu_);
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (!it->name.empty() && it->name == name) {
        taken.emplace(std::move(*it));
        queued_.erase(it);
        ++busy_;
        break;
      }
    }
    if (!taken) {
      if (underWay_.empty() || underWay_ != name) return false;
      changed_.wait(lock, [&]() REQUIRES(mu_) { return underWay_ != name; });
      return true;
    }
  }
  // Only the container is in the way: its workspace goes back to the queue.
  std::optional<Workspace> workspace = std::move(taken->workspace);
  taken->workspace.reset();
  removeNow(*taken);
  if (workspace) add({.workspace = std::move(workspace)});
  MutexLock lock(mu_);
  --busy_;
  changed_.notifyAll();
  return true;
}

bool Removals::awaitAtMost(const Context& ctx, std::size_t most) const {
  // The context's end wakes the wait; the lock orders it after the check.
  const EventCallback onEnd(ctx.done(), [this] {
    { MutexLock lock(mu_); }
    changed_.notifyAll();
  });
  MutexLock lock(mu_);
  changed_.wait(lock, [&]() REQUIRES(mu_) { return queued_.size() + busy_ <= most || ctx.isDone(); });
  return queued_.size() + busy_ <= most;
}

std::size_t Removals::pending() const {
  MutexLock lock(mu_);
  return queued_.size() + busy_;
}

void Removals::finish() {
  MutexLock threadLock(threadMu_);
  {
    MutexLock lock(mu_);
    finishing_ = true;
    changed_.notifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void Removals::removeNow(Item& item) {
  // Results are reported, not returned: nobody waits for them. A container
  // gone meanwhile (removed by hand) is no fault.
  if (!item.containerId.empty()) {
    if (auto st =
            engine_->containerRemove(Context::background(), item.containerId, {.force = true, .removeVolumes = true});
        !st)
      logf("Warning: could not remove container {}: {}", item.containerId, st.error().message());
  }
  // Its destructor removes the directory, the lock last.
  item.workspace.reset();
}

void Removals::run() {
  MutexLock lock(mu_);
  while (true) {
    changed_.wait(lock, [&]() REQUIRES(mu_) { return finishing_ || !queued_.empty(); });
    if (queued_.empty()) return;
    std::list<Item> next;
    next.splice(next.end(), queued_, queued_.begin());
    ++busy_;
    underWay_ = next.front().name;
    lock.unlock();
    removeNow(next.front());
    lock.lock();
    --busy_;
    underWay_.clear();
    changed_.notifyAll();
  }
}

}  // namespace ombrel
