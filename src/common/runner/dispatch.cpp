// The task side of Runner: assignments and stop requests from the receive loop,
// the worker pool, time-outs, and the task_log / task_status / telemetry messages.
#include <exception>
#include <optional>

#include "common/base/logger.h"
#include "common/base/text.h"
#include "common/base/uuid.h"
#include "common/runner/runner.h"
#include "common/runner/wire_mappings.h"
#include "common/runner/wire_time.h"

namespace ombrel {

namespace {

// Not the five-minute default (the settings give a zero that): a negative
// task_timeout from a settings file is kept as written and means this.
constexpr std::int64_t kDefaultTaskTimeoutMs = 604800000;  // seven days

std::chrono::milliseconds taskTimeout(std::int64_t configuredMs) {
  return std::chrono::milliseconds(configuredMs > 0 ? configuredMs : kDefaultTaskTimeoutMs);
}

// The form in which a task is looked up, whichever textual form the server
// used; nothing for an ID that is not a valid UUID.
std::optional<std::string> taskKey(const std::string& id) {
  auto bytes = parseUUID(id);
  if (id.empty() || !bytes) return std::nullopt;
  return formatUUID(*bytes);
}

// Why an assignment is ignored without a word to the server, or nothing when
// it is valid. The server's text is quoted: it must not shape the log.
std::optional<std::string> invalidAssignment(const wire::TaskAssignment& a, const std::optional<std::string>& key) {
  if (a.task_id().empty()) return "empty task ID";
  if (!key) return fmt::format("task ID {} is not a valid UUID", quote(a.task_id()));
  if (a.command().empty()) return fmt::format("task {} has no code", a.task_id());
  return std::nullopt;
}

// What `max_task_size` weighs: the code and the variables as they were encoded.
std::int64_t taskSize(const wire::TaskAssignment& a) {
  std::size_t bytes = a.command().size();
  for (const auto& v : a.variables()) bytes += v.ByteSizeLong();
  return static_cast<std::int64_t>(bytes);
}

// Takes the code and the variable names out of `a`, which the receive loop
// reuses anyway: the code may be tens of megabytes.
CommandRequest commandRequestFrom(wire::TaskAssignment& a) {
  CommandRequest req{.CommandID = a.task_id(), .Command = std::move(*a.mutable_command())};
  req.Variables.reserve(static_cast<std::size_t>(a.variables_size()));
  for (auto& v : *a.mutable_variables()) {
    req.Variables.push_back(
        TaskVariable{.Name = std::move(*v.mutable_name()), .value = valueFromProto(*v.mutable_value())});
  }
  return req;
}

}  // namespace

void Runner::handleTaskAssignment(wire::TaskAssignment& a) {
  const auto key = taskKey(a.task_id());
  if (auto reason = invalidAssignment(a, key)) {
    logf("Ignored task assignment: {}", *reason);
    return;
  }
  if (ctx_.isDone()) return;
  if (const auto size = taskSize(a); size > maxTaskBytes_) {
    rejectTask(a.task_id(),
               fmt::format("the task's code and variables take {} bytes, more than max_task_size of {} bytes", size,
                           maxTaskBytes_),
               stats_->tasksRejectedTooLarge);
    return;
  }
  // Counted before the offer: a worker may take the task at once, and the
  // gauge must not dip below zero.
  stats_->tasksQueued.add(1);
  const bool queued = tasks_.offer(*key, commandRequestFrom(a));
  if (!queued) stats_->tasksQueued.add(-1);
  // A runner that is stopping has closed its queue and sends nothing more.
  if (queued || ctx_.isDone()) return;
  // A repeat of a task that is queued or running is not a new task: a failed
  // status would contradict the one its copy will send.
  if (tasks_.holds(*key)) {
    logf("Ignored task assignment: task {} is queued or running already", a.task_id());
    return;
  }
  rejectTask(a.task_id(),
             fmt::format("the runner's queue is full ({} running, {} waiting)", workers_, taskQueueCapacity_),
             stats_->tasksRejectedQueueFull);
}

void Runner::rejectTask(const std::string& id, const std::string& reason, Counter& counted) {
  logf("Task {} rejected: {}", id, reason);
  const std::string error = "task rejected: " + reason;
  sendTaskStatus(id, {.status = kStatusFailed, .error = error});
  counted.add();
  stats_->taskFinished(kStatusFailed);
}

void Runner::handleStopTask(const wire::StopTask& s) {
  const std::string& id = s.task_id();
  const auto key = taskKey(id);
  const auto cancel = key ? tasks_.markStop(*key) : std::nullopt;
  if (!cancel) {
    // Often a stop that crossed the task's final status: nothing to do. A
    // malformed ID is quoted, since it is the server's text.
    logf("Stop requested for task {}, which is not queued or running", key ? id : quote(id));
    return;
  }
  if (*cancel) (*cancel)();  // outside the lock: it wakes the task's own waiters
}

void Runner::handleTelemetryRequest(const wire::TelemetryRequest& r) {
  const auto running = countRunningTasks();
  const auto queued = countQueuedTasks();
  const auto total = getTasksTotal();
  const auto failed = getTasksFailed();
  wire::RunnerToServer msg;
  *msg.mutable_telemetry_response() = metrics_.Collect(running, queued, total, failed);
  msg.mutable_telemetry_response()->set_request_id(r.request_id());
  enqueueOutgoing(std::move(msg));
}

void Runner::worker() {
  for (;;) {
    auto req = tasks_.take();
    if (req) stats_->tasksQueued.add(-1);
    if (!req || ctx_.isDone()) return;
    executeCommand(*req);
  }
}

void Runner::executeCommand(const CommandRequest& req) {
  const std::string& id = req.CommandID;
  tasksTotal_.fetch_add(1, std::memory_order_relaxed);
  // Quoted onto one line: a task's code must not write lines of the runner's log.
  logf("Executing command: {} (ID: {})", quote(req.Command), id);
  const auto timeout = taskTimeout(config_.TaskTimeout);
  auto [taskCtx, cancelTask] = Context::withTimeout(ctx_, timeout);
  // Only valid IDs are queued.
  const std::string key = taskKey(id).value_or(id);

  switch (tasks_.claim(key, cancelTask)) {
    case TaskTable::Claim::AlreadyExecuting: cancelTask(); return;
    case TaskTable::Claim::StoppedWhileQueued:
      cancelTask();
      sendTaskStatus(id, {.status = kStatusStopped});
      stats_->taskFinished(kStatusStopped);
      return;
    case TaskTable::Claim::Run: break;
  }
  sendTaskStatus(id, {.status = kStatusRun});
  const auto started = std::chrono::steady_clock::now();
  stats_->tasksRunning.add(1);

  CommandStatus result = runExecutor(taskCtx, req);
  const bool timedOut = taskCtx.deadlineExceeded();
  if (result.Status == kStatusFailed) tasksFailed_.fetch_add(1, std::memory_order_relaxed);
  const bool stopped = tasks_.release(key);
  stats_->tasksRunning.add(-1);
  cancelTask();

  if (stopped) {
    result.Status = kStatusStopped;
    result.Error.clear();
  } else if (timedOut && result.Status != kStatusCompleted) {
    // A task that completed keeps its result, even when what followed its
    // program ran past the deadline; a time limit never carries an artifact.
    const std::string shown = formatDuration(timeout);
    result.Status = kStatusFailed;
    result.ArtifactID.clear();
    // The executor's own words when it says what the deadline cut short.
    if (!result.timeLimitExplained)
      result.Error = fmt::format(
          "Задача прервана: превышен лимит времени выполнения {} (задаётся переменной TASK_TIMEOUT на раннере, в "
          "миллисекундах).",
          shown);
    logf("Task {} exceeded execution timeout {}", id, shown);
  }
  sendTaskStatus(
      id, {.status = result.Status, .output = result.Output, .error = result.Error, .artifactID = result.ArtifactID});
  stats_->taskFinished(result.Status);
  stats_->taskDuration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

CommandStatus Runner::runExecutor(const Context& taskCtx, const CommandRequest& req) {
  const std::string id = req.CommandID;
  LogCallback onOutput = [this, id](const std::string& chunk, OutputStream stream, const std::string& artifactID) {
    if (!chunk.empty()) {
      (isStderr(stream) ? stats_->stderrBytes : stats_->stdoutBytes).add(static_cast<std::int64_t>(chunk.size()));
      sendTaskLog(id, chunk, stream);
    }
    if (!isBlank(artifactID)) sendTaskStatus(id, {.status = kStatusRun, .artifactID = artifactID});
  };
  // An exception must not escape the worker thread; the task fails instead.
  try {
    return executor_->Execute(taskCtx, req, onOutput);
  } catch (const std::exception& e) {
    return CommandStatus{.Status = std::string(kStatusFailed), .Error = e.what()};
  } catch (...) {
    return CommandStatus{.Status = std::string(kStatusFailed), .Error = "executor failed"};
  }
}

void Runner::sendTaskLog(const std::string& taskID, const std::string& chunk, OutputStream stream) {
  if (taskID.empty() || chunk.empty()) return;
  wire::RunnerToServer msg;
  msg.set_message_id(newUUID());
  auto* log = msg.mutable_task_log();
  log->set_task_id(taskID);
  log->set_stream(isStderr(stream) ? wire::TASK_STREAM_STDERR : wire::TASK_STREAM_STDOUT);
  log->set_data(chunk);
  *log->mutable_time() = wireNow();
  // Output waits at the queue's cap, which holds the task back: nothing is
  // dropped and the host is not filled. Statuses never wait there, so that a
  // task's end is never stuck behind its own output.
  if (ctx_.isDone()) return;
  // A notice stays a message of its own, so that it is never joined to the
  // program's output around it.
  outbound_.enqueueWhenRoom(std::make_shared<const wire::RunnerToServer>(std::move(msg)), ctx_,
                            isNotice(stream) ? outboundQueue::Merge::Never : outboundQueue::Merge::WithNeighbours);
}

void Runner::sendTaskStatus(const std::string& taskID, const StatusReport& report) {
  if (taskID.empty()) return;
  wire::RunnerToServer msg;
  msg.set_message_id(newUUID());
  auto* st = msg.mutable_task_status();
  st->set_task_id(taskID);
  st->set_status(toWireJobStatus(report.status));
  st->set_output(std::string(report.output));
  st->set_error(std::string(report.error));
  *st->mutable_time() = wireNow();
  st->set_artifact_id(std::string(report.artifactID));
  enqueueOutgoing(std::move(msg));
}

std::int64_t Runner::countRunningTasks() const { return tasks_.running(); }

std::int64_t Runner::countQueuedTasks() const { return tasks_.queued(); }

std::int64_t Runner::getTasksTotal() const { return tasksTotal_.load(std::memory_order_relaxed); }

std::int64_t Runner::getTasksFailed() const { return tasksFailed_.load(std::memory_order_relaxed); }

}  // namespace ombrel
