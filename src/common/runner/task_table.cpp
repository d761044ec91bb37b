/*
 * Keeps a count per key of copies not yet claimed, the cancel function of the running copy and a
 * set of stop marks, in step with the queue. A task passes through offer, take, claim and, only if
 * claim answered Run, release.
 */
#include "common/runner/task_table.h"

#include <utility>

namespace ombrel {

TaskTable::TaskTable(std::size_t capacity) : queue_(capacity) {}

bool TaskTable::offer(const std::string& key, CommandRequest req) {
  MutexLock lock(mu_);
  if (!queue_.offer(std::move(req))) return false;
  ++queued_[key];
  return true;
}

// Runs without the table's lock: a taker blocked here would otherwise hold up offers, stops and
// releases.
std::optional<CommandRequest> TaskTable::take() { return queue_.take(); }

void TaskTable::close() { queue_.close(); }

std::optional<CancelFunc> TaskTable::markStop(const std::string& key) {
  MutexLock lock(mu_);
  const auto running = running_.find(key);
  if (running == running_.end() && !queued_.contains(key)) return std::nullopt;
  stopped_.insert(key);
  return running != running_.end() ? running->second : CancelFunc{};
}

TaskTable::Claim TaskTable::claim(const std::string& key, CancelFunc cancel) {
  MutexLock lock(mu_);
  // With two copies queued, the first claim leaves a count of 1 and the second erases the key, so
  // presence alone means queued.
  if (auto q = queued_.find(key); q != queued_.end() && --q->second == 0) queued_.erase(q);
  if (running_.contains(key)) return Claim::AlreadyExecuting;
  // Looked at after the running table: a mark on an executing copy is that copy's.
  if (stopped_.erase(key) != 0) return Claim::StoppedWhileQueued;
  running_.emplace(key, std::move(cancel));
  return Claim::Run;
}

bool TaskTable::release(const std::string& key) {
  MutexLock lock(mu_);
  running_.erase(key);
  return stopped_.erase(key) != 0;
}

bool TaskTable::holds(const std::string& key) const {
  MutexLock lock(mu_);
  return queued_.contains(key) || running_.contains(key);
}

std::int64_t TaskTable::running() const {
  MutexLock lock(mu_);
  return static_cast<std::int64_t>(running_.size());
}

std::int64_t TaskTable::queued() const { return static_cast<std::int64_t>(queue_.size()); }

}  // namespace ombrel
