// The operators' endpoint of a runner: GET /metrics answers the runner's
// figures in the Prometheus text format, GET /healthz says whether the runner
// can do its work (its container engine answers and its stream to the control
// server is up, or was within the session time-out). It reads only the
// runner's atomic figures and the result of its own engine checks, so a scrape
// never waits on a task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/mutex.h"
#include "common/http/http_endpoint.h"
#include "common/metrics/runner_stats.h"

namespace ombrel {

struct HealthOptions {
  std::string version;  // the build_info label
  // How long a lost stream still counts as healthy.
  std::chrono::milliseconds sessionTimeout{10000};
  std::chrono::milliseconds engineCheckInterval{10000};
  // An engine whose last good answer is older than this is unhealthy.
  std::chrono::milliseconds engineMaxAge{30000};
  HttpLimits http;
};

class HealthServer {
 public:
  // Answers when the engine is reachable; returns soon after `ctx` ends.
  using EngineCheck = std::function<Status(const Context&)>;

  // Binds `address` ("host:port") and serves; the error names what failed.
  static Result<std::unique_ptr<HealthServer>> listen(std::string_view address,
                                                      std::shared_ptr<const RunnerStats> stats, HealthOptions options);

  // Checks the engine now and then every engineCheckInterval, on a thread of
  // its own. Until the first answer, /healthz reports the engine unchecked.
  void watchEngine(EngineCheck check);

  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  const std::string& address() const { return http_->address(); }

 private:
  HealthServer(std::shared_ptr<const RunnerStats> stats, HealthOptions options);
  HttpAnswer answer(std::string_view method, std::string_view path) const;
  HttpAnswer health() const;
  std::string engineProblem() const EXCLUDES(engineMu_);
  void recordCheck(const Status& result) EXCLUDES(engineMu_);

  const std::shared_ptr<const RunnerStats> stats_;
  const HealthOptions options_;

  struct EngineState {
    bool checked = false;
    Status last;
    std::chrono::steady_clock::time_point answeredAt;
    std::chrono::system_clock::time_point answeredAtWall;
  };
  mutable Mutex engineMu_;  // held only to copy or replace engine_
  EngineState engine_ GUARDED_BY(engineMu_);

  Context ctx_;  // ends the engine checks
  CancelFunc cancel_;
  std::thread checker_;
  std::unique_ptr<HttpEndpoint> http_;
};

}  // namespace ombrel
