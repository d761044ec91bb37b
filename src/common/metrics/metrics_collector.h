// Host and process telemetry for the server's telemetry requests, measured at
// most once per cache lifetime; the runner's counters are always current.
//
// Figures come from the process-information tree named by HOST_PROC (else
// "/proc"), read once when the collector is made; the runner's own process is
// looked up there by its process ID. The host CPU share compares with the
// previous measurement of any collector; the very first sample is taken by a
// static initialiser when the program starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/mutex.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

class MetricsCollector {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  explicit MetricsCollector(std::chrono::nanoseconds cacheTTL = std::chrono::seconds(1));
  // For tests: a given process-information tree and clock (cache age, uptime).
  MetricsCollector(std::chrono::nanoseconds cacheTTL, std::string procRoot, SteadyNow now);

  // Never fails: a failed measurement leaves its fields at zero. The result is
  // the caller's; request_id is left empty. Measurements never block, so it
  // takes no context.
  solvarin::runner::v1::TelemetryResponse Collect(std::int64_t running, std::int64_t queued, std::int64_t total,
                                                  std::int64_t failed) EXCLUDES(mu_);

 private:
  using Response = solvarin::runner::v1::TelemetryResponse;

  // Sets the fields that are current on every call, cached or not.
  void enrich(Response& r, std::int64_t running, std::int64_t queued, std::int64_t total, std::int64_t failed) const
      REQUIRES_SHARED(mu_);
  Response collectFresh(std::int64_t running, std::int64_t queued, std::int64_t total, std::int64_t failed)
      REQUIRES(mu_);
  void measureProcess(Response& r) EXCLUDES(procMu_);
  std::optional<Response> servable(std::chrono::steady_clock::time_point now) const REQUIRES_SHARED(mu_);

  SharedMutex mu_;
  std::optional<Response> cached_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastPoll_ GUARDED_BY(mu_);
  // The process's threads at the last fresh measurement, and the runner's own
  // thread tally then: later calls add the tally's change since.
  std::int64_t threadsAtPoll_ GUARDED_BY(mu_) = 1;
  std::int64_t tallyAtPoll_ GUARDED_BY(mu_) = 0;

  const std::chrono::nanoseconds cacheTTL_;
  const SteadyNow now_;
  const std::chrono::steady_clock::time_point started_;
  const std::string procRoot_;

  Mutex procMu_ ACQUIRED_AFTER(mu_);  // taken only inside mu_
  std::optional<std::string> procDir_ GUARDED_BY(procMu_);  // this process's directory in the tree, once found
  bool procInitd_ GUARDED_BY(procMu_) = false;
};

}  // namespace ombrel
