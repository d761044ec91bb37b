// The runner engine: one session with the control server (greeting, heartbeat,
// reconnection, the outbound queue) and the dispatch of the tasks it assigns to
// a fixed pool of workers that run them through the executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/mutex.h"
#include "common/config/config.h"
#include "common/metrics/metrics_collector.h"
#include "common/metrics/runner_stats.h"
#include "common/runner/executor.h"
#include "common/runner/outbound_queue.h"
#include "common/runner/task_table.h"

namespace ombrel {

// The session's timers; the defaults are the real ones, tests shrink them.
struct RunnerOptions {
  std::chrono::nanoseconds reconnectBaseDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMaxDelay = std::chrono::seconds(30);
  // Replaces the interval derived from SessionTimeout when set.
  std::optional<std::chrono::nanoseconds> heartbeatInterval;
  // Messages beyond this many bytes wait on disk, in $STATE_DIRECTORY (systemd's)
  // or else ArtifactTmp, unless spillDir names another folder.
  std::size_t outboundMemoryLimit = std::size_t{16} << 20;
  std::string spillDir;
  // Replaces the outbound_limit setting when set: bytes the queue may hold in
  // memory and spilled together before task output waits.
  std::optional<std::size_t> outboundLimit;
  // Where the runner keeps its live figures for the metrics endpoint; one of
  // its own when not given.
  std::shared_ptr<RunnerStats> stats;
};

// Half the session time-out, 5 s when that is not positive, 100 ms to 30 s.
std::chrono::nanoseconds heartbeatInterval(std::int64_t sessionTimeoutMs);

class Runner {
 public:
  Runner(std::shared_ptr<Executor> executor, std::string runnerType, std::string version, Config config,
         RunnerOptions options = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the executor, then the workers and the connect loop; returns at once.
  void Start();
  // Cancels everything and returns once every thread has ended and the
  // executor has stopped. Messages still queued are not sent.
  void Stop();

 private:
  class StreamReactor;

  // Session.
  void connectLoop();
  Error connectOnce(bool& heardFromServer);
  void heartbeatLoop(StreamReactor& stream, std::chrono::nanoseconds interval);
  // At a stream's end, what it wrote: sent again on the next stream when the
  // server acknowledges, else dropped and counted in the log.
  void settleSent(bool serverAcknowledges);
  // Takes what it keeps out of `msg` instead of copying it.
  void handleIncoming(::solvarin::runner::v1::ServerToRunner& msg);
  ::solvarin::runner::v1::Hello buildHello(const std::string& authorization) const;
  std::vector<::solvarin::runner::v1::VariableSpec> variableSpecs() const;
  std::string getConnectID() const EXCLUDES(connectIDMutex_);
  void setConnectID(const std::string& id) EXCLUDES(connectIDMutex_);
  void enqueueOutgoing(::solvarin::runner::v1::RunnerToServer msg);

  // Dispatch.
  void handleTaskAssignment(::solvarin::runner::v1::TaskAssignment& a);
  // A final "failed" status for an assignment that is not queued, counted
  // under `counted`.
  void rejectTask(const std::string& id, const std::string& reason, Counter& counted);
  void handleStopTask(const ::solvarin::runner::v1::StopTask& s);
  void handleTelemetryRequest(const ::solvarin::runner::v1::TelemetryRequest& r);
  void worker();
  void executeCommand(const CommandRequest& req);
  CommandStatus runExecutor(const Context& taskCtx, const CommandRequest& req);
  void sendTaskLog(const std::string& taskID, const std::string& chunk, OutputStream stream);
  // What a task_status message says besides the task's ID and the time;
  // fields left out go as empty.
  struct StatusReport {
    std::string_view status;
    std::string_view output;
    std::string_view error;
    std::string_view artifactID;
  };
  void sendTaskStatus(const std::string& taskID, const StatusReport& report);
  std::int64_t countRunningTasks() const;
  std::int64_t countQueuedTasks() const;
  std::int64_t getTasksTotal() const;
  std::int64_t getTasksFailed() const;

  const Config config_;
  const RunnerOptions options_;
  const std::shared_ptr<Executor> executor_;
  const std::string runnerType_;
  const std::string version_;
  const std::int64_t workers_;  // Concurrency, at least 1
  const std::int64_t taskQueueCapacity_;
  const std::int64_t maxTaskBytes_;  // max_task_size
  const std::shared_ptr<RunnerStats> stats_;

  Context ctx_;  // root: parent of every stream and task context
  CancelFunc cancel_;

  // The queue to the workers and which tasks are queued, running or asked to
  // stop. Keys are task IDs in canonical form; messages carry the ID as the
  // server sent it.
  TaskTable tasks_;
  outboundQueue outbound_;
  MetricsCollector metrics_;

  mutable SharedMutex connectIDMutex_;
  std::string connectID_ GUARDED_BY(connectIDMutex_);

  // Counters since start; each is read on its own, so no lock ties them.
  std::atomic<std::int64_t> tasksTotal_{0};
  std::atomic<std::int64_t> tasksFailed_{0};
  // The server sent an Ack on some stream.
  std::atomic<bool> serverAcknowledges_{false};

  // Owned by Start and Stop, which run on one thread, once each.
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// `executor` may also implement VariableProvider; the runner finds it itself.
std::unique_ptr<Runner> NewRunner(std::shared_ptr<Executor> executor, std::string runnerType, std::string version,
                                  Config config, RunnerOptions options = {});

}  // namespace ombrel
