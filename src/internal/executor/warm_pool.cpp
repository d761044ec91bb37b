/*
 * Keeps running sandboxes in step with the wanted counts through one background loop: run()
 * discards the expired, makes one that is missing, or sleeps until the next expiry or change.
 * claim() takes from the same queues and wakes the loop, which then finds the shortage. mu_ guards
 * that shared state and is released around each factory call, so the loop looks at everything anew
 * after each step.
 */
#include "internal/executor/warm_pool.h"

#include <utility>

#include "common/base/logger.h"
#include "common/base/thread_tally.h"

namespace ombrel {

WarmPool::WarmPool(WarmCounts counts, std::shared_ptr<SandboxFactory> factory, WarmPoolOptions options)
    : counts_(std::move(counts)), factory_(std::move(factory)), options_(std::move(options)) {
  // Each kept language shows in the gauge from the start, at 0.
  for (const auto& [language, n] : counts_) count(language, 0);
}

WarmPool::~WarmPool() { stop(); }

void WarmPool::start() {
  // Held to the end, so that two calls at once cannot both find no thread and start two.
  MutexLock threadLock(threadMu_);
  if (thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
  }
  thread_ = std::thread([this] {
    const ThreadTally counted;
    run();
  });
}

std::optional<WarmSandbox> WarmPool::claim(std::string_view language) {
  MutexLock lock(mu_);
  const auto it = ready_.find(language);
  if (it == ready_.end() || it->second.empty()) return std::nullopt;
  // One past its age is the pool thread's to replace, not a task's to use.
  if (Clock::now() - it->second.front().createdAt >= options_.maxAge) return std::nullopt;
  WarmSandbox sandbox = std::move(it->second.front());
  it->second.pop_front();
  count(it->first, -1);
  changed_.notifyAll();
  return sandbox;
}

int WarmPool::ready(std::string_view language) const {
  MutexLock lock(mu_);
  return readyLocked(language);
}

int WarmPool::readyLocked(std::string_view language) const {
  const auto it = ready_.find(language);
  return it == ready_.end() ? 0 : static_cast<int>(it->second.size());
}

bool WarmPool::awaitReady(std::string_view language, int n, Clock::time_point until) const {
  MutexLock lock(mu_);
  return changed_.waitUntil(lock, until, [&]() REQUIRES(mu_) { return readyLocked(language) >= n; });
}

void WarmPool::stop() {
  MutexLock threadLock(threadMu_);
  {
    MutexLock lock(mu_);
    // The flag comes first, so that a make cut short by the cancel below finds it set in fill()
    // and is not taken for a language that cannot start.
    stopping_ = true;
    changed_.notifyAll();
  }
  end_.second();
  // mu_ is free by now: run() needs it to leave its loop.
  if (thread_.joinable()) thread_.join();
}

void WarmPool::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    // Expired ones go first: taking them out of ready_ opens the gap that wanting() fills on a
    // later turn.
    if (auto expired = takeExpired(Clock::now()); !expired.empty()) {
      lock.unlock();
      discard(expired);
      lock.lock();
    } else if (auto language = wanting(); !language.empty()) {
      lock.unlock();
      fill(language);
      lock.lock();
    } else if (auto next = nextExpiry()) {
      changed_.waitUntil(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
  std::vector<WarmSandbox> left;
  for (auto& [language, sandboxes] : ready_) {
    // Brings the gauge back down, as the stats object is shared and may outlive the pool.
    count(language, -static_cast<int>(sandboxes.size()));
    std::move(sandboxes.begin(), sandboxes.end(), std::back_inserter(left));
  }
  ready_.clear();
  lock.unlock();
  discard(left);
}

std::string WarmPool::wanting() const {
  for (const auto& [language, n] : counts_) {
    // Languages in disabled_ are passed over, or run() would retry a failing make without pause.
    if (!disabled_.contains(language) && readyLocked(language) < n) return language;
  }
  return {};
}

std::vector<WarmSandbox> WarmPool::takeExpired(Clock::time_point now) {
  std::vector<WarmSandbox> expired;
  for (auto& [language, sandboxes] : ready_) {
    // fill() appends, so the front is the oldest and the first one young enough ends the search.
    while (!sandboxes.empty() && now - sandboxes.front().createdAt >= options_.maxAge) {
      expired.push_back(std::move(sandboxes.front()));
      sandboxes.pop_front();
      count(language, -1);
    }
  }
  return expired;
}

std::optional<Clock::time_point> WarmPool::nextExpiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& [language, sandboxes] : ready_) {
    if (sandboxes.empty()) continue;
    const auto at = sandboxes.front().createdAt + options_.maxAge;
    if (!next || at < *next) next = at;
  }
  return next;
}

void WarmPool::fill(const std::string& language) {
  auto made = factory_->make(end_.first, language);
  MutexLock lock(mu_);
  // ready_ never saw this sandbox, and run() clears only what is in ready_, so it is discarded
  // here.
  if (stopping_) {
    lock.unlock();
    if (made) discard({*made});
    return;
  }
  if (!made) {
    // Tried again only by a new runner: a language that cannot start a
    // sandbox now most likely never will with these settings.
    disabled_.insert(language);
    lock.unlock();
    logf("Warning: no warm containers for {}: {}; its tasks run cold", language, made.error().message());
    return;
  }
  ready_[language].push_back(std::move(*made));
  count(language, 1);
  changed_.notifyAll();
}

void WarmPool::discard(const std::vector<WarmSandbox>& sandboxes) {
  for (const auto& s : sandboxes) factory_->discard(s);
}

void WarmPool::count(const std::string& language, int delta) const {
  if (options_.stats) options_.stats->warmContainers(language).add(delta);
}

}  // namespace ombrel
