// Host and process telemetry for the server's telemetry requests, measured at
// most once per cache lifetime; the runner's counters are always current.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/base/context.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

class MetricsCollector {
 public:
  explicit MetricsCollector(std::chrono::nanoseconds cacheTTL = std::chrono::seconds(1));

  // Never fails: a failed measurement leaves its fields at zero. The result is
  // the caller's; request_id is left empty.
  solvarin::runner::v1::TelemetryResponse Collect(const Context& ctx, std::int64_t running, std::int64_t queued,
                                                  std::int64_t total, std::int64_t failed);

  // (The private part is the implementer's.)
};

}  // namespace ombrel
