// A live count of the runner's own threads that come and go with streams,
// stages and the worker pool. Telemetry moves the kernel's thread count of its
// last full measurement by the changes seen here, so that a cached answer
// still follows them without reading the process-information tree each time.
#pragma once

#include <atomic>
#include <cstdint>

namespace ombrel {

// Held by a thread body for as long as the thread runs.
class ThreadTally {
 public:
  ThreadTally() noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
  ~ThreadTally() { live_.fetch_sub(1, std::memory_order_relaxed); }
  ThreadTally(const ThreadTally&) = delete;
  ThreadTally& operator=(const ThreadTally&) = delete;

  static std::int64_t live() noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<std::int64_t> live_{0};
};

}  // namespace ombrel
