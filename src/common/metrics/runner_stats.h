// The runner's live figures for the metrics endpoint: counters, gauges and the
// task-duration histogram, each a lock-free atomic so that the threads that
// move them (workers, the session, the outbound queue, the engine client) never
// wait on a scrape and a scrape never waits on them. `snapshot` copies them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/base/mutex.h"

namespace ombrel {

// Only grows.
class Counter {
 public:
  void add(std::int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Moves both ways; kept by deltas so that concurrent movers cannot leave a
// stale value behind.
class Gauge {
 public:
  void add(std::int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds of the task-duration buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 14> kTaskDurationBounds = {0.1, 0.25, 0.5, 1,   2.5, 5,    10,
                                                               30,  60,   120, 300, 600, 1800, 3600};

struct HistogramSnapshot {
  std::array<std::int64_t, kTaskDurationBounds.size() + 1> buckets{};  // per bucket, not cumulative; last is +Inf
  double sum = 0;
};

class DurationHistogram {
 public:
  void observe(double seconds) noexcept;
  HistogramSnapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<std::int64_t>, kTaskDurationBounds.size() + 1> buckets_{};
  std::atomic<double> sum_{0};
};

struct RunnerStatsSnapshot {
  std::int64_t tasksCompleted = 0, tasksFailed = 0, tasksStopped = 0;
  std::int64_t tasksRunning = 0, tasksQueued = 0;
  std::int64_t tasksRejectedQueueFull = 0, tasksRejectedTooLarge = 0;
  HistogramSnapshot taskDuration;
  std::int64_t stdoutBytes = 0, stderrBytes = 0;
  bool streamConnected = false;
  // When the stream was last seen connected, or the stats were made when it
  // never was: the start of the current disconnection.
  std::chrono::system_clock::time_point disconnectedSince;
  std::int64_t streamReconnects = 0;
  std::int64_t outboundMessages = 0, outboundBytes = 0;
  std::int64_t outboundFullMicroseconds = 0;
  std::int64_t engineErrors = 0;
  std::int64_t warmStarts = 0, coldStarts = 0;
  std::map<std::string, std::int64_t> warmContainers;  // by language
};

class RunnerStats {
 public:
  RunnerStats();

  // A final status was sent: "completed", "failed" or "stopped" (others are
  // not counted).
  void taskFinished(std::string_view status) noexcept;

  void streamUp() noexcept;
  void streamDown() noexcept;

  Counter streamReconnects;
  Gauge tasksRunning, tasksQueued;
  // Assignments answered "failed" without being queued; each is also a
  // "failed" final status.
  Counter tasksRejectedQueueFull, tasksRejectedTooLarge;
  DurationHistogram taskDuration;  // from "run" to the final status
  Counter stdoutBytes, stderrBytes;
  Gauge outboundMessages, outboundBytes;
  // Time task output waited because the outbound queue was at its cap.
  Counter outboundFullMicroseconds;
  Counter engineErrors;
  // Tasks whose program started in a sandbox made ahead of time, or in a
  // container made for it.
  Counter warmStarts, coldStarts;
  // The ready sandboxes of `language`, a gauge made at its first use. The
  // lock is taken only then and by the snapshot: the reference stays valid as
  // long as the stats, so its holder moves it without one.
  Gauge& warmContainers(std::string_view language) EXCLUDES(warmMu_);

  RunnerStatsSnapshot snapshot() const noexcept EXCLUDES(warmMu_);

 private:
  mutable Mutex warmMu_;
  std::map<std::string, Gauge, std::less<>> warm_ GUARDED_BY(warmMu_);
  Counter completed_, failed_, stopped_;
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> disconnectedSinceNs_;  // system clock, since the epoch
};

}  // namespace ombrel
