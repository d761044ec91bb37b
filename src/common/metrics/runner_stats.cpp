/*
 * Counts what happens in the runner with atomics and copies the figures into one plain struct when
 * asked. The copy reads field after field while other threads go on counting, so it is not one
 * instant: a task may show in one figure and not yet in another. The connection flag and its time
 * depend on a fixed order between writer and reader, and the map of gauges by language on a lock.
 */
#include "common/metrics/runner_stats.h"

#include <algorithm>

namespace ombrel {
namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void DurationHistogram::observe(double seconds) noexcept {
  // Finds the first bound not below the value, so bounds are inclusive: 0.25 lands in bucket 1,
  // 0.3 in bucket 2. Above 3600 the search ends past the last bound, at index 14, the extra
  // bucket.
  const auto* bound = std::lower_bound(kTaskDurationBounds.begin(), kTaskDurationBounds.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - kTaskDurationBounds.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::snapshot() const noexcept {
  HistogramSnapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

RunnerStats::RunnerStats() : disconnectedSinceNs_(nowNs()) {}

void RunnerStats::taskFinished(std::string_view status) noexcept {
  if (status == "completed") {
    completed_.add();
  } else if (status == "failed") {
    failed_.add();
  } else if (status == "stopped") {
    stopped_.add();
  }
}

void RunnerStats::streamUp() noexcept { connected_.store(true, std::memory_order_relaxed); }

void RunnerStats::streamDown() noexcept {
  // The time first, so that a reader who sees "down" never sees an old time.
  disconnectedSinceNs_.store(nowNs(), std::memory_order_relaxed);
  connected_.store(false, std::memory_order_release);
}

Gauge& RunnerStats::warmContainers(std::string_view language) {
  MutexLock lock(warmMu_);
  if (auto it = warm_.find(language); it != warm_.end()) return it->second;
  // Built in place, since an atomic can be neither copied nor moved. Map nodes stay put when
  // others are added, which keeps references handed out earlier valid.
  return warm_.try_emplace(std::string(language)).first->second;
}

RunnerStatsSnapshot RunnerStats::snapshot() const noexcept {
  RunnerStatsSnapshot s;
  s.tasksCompleted = completed_.value();
  s.tasksFailed = failed_.value();
  s.tasksStopped = stopped_.value();
  s.tasksRunning = tasksRunning.value();
  s.tasksQueued = tasksQueued.value();
  s.tasksRejectedQueueFull = tasksRejectedQueueFull.value();
  s.tasksRejectedTooLarge = tasksRejectedTooLarge.value();
  s.taskDuration = taskDuration.snapshot();
  s.stdoutBytes = stdoutBytes.value();
  s.stderrBytes = stderrBytes.value();
  // Read before the time: this acquire pairs with the release in streamDown, so a "down" stored
  // there brings its time along.
  s.streamConnected = connected_.load(std::memory_order_acquire);
  s.disconnectedSince =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(disconnectedSinceNs_.load(std::memory_order_relaxed))));
  s.streamReconnects = streamReconnects.value();
  s.outboundMessages = outboundMessages.value();
  s.outboundBytes = outboundBytes.value();
  s.outboundFullMicroseconds = outboundFullMicroseconds.value();
  s.engineErrors = engineErrors.value();
  s.warmStarts = warmStarts.value();
  s.coldStarts = coldStarts.value();
  // Keeps warmContainers from adding a node during the walk; holders of a gauge can still move it.
  MutexLock lock(warmMu_);
  for (const auto& [language, gauge] : warm_) s.warmContainers.emplace(language, gauge.value());
  return s;
}

}  // namespace ombrel
