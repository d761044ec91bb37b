// The macro benchmarks' harness: an in-process control server (with the storage
// service behind the same address when uploads are wanted), the ombrel binary
// run as a child with a settings file of the harness's making, and a record of
// when each task's messages arrived.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "devserver/control_server.h"
#include "devserver/port_mux.h"
#include "devserver/storage_server.h"

namespace ombrel::bench {

namespace wire = ::solvarin::runner::v1;

// What the server saw of one task.
struct TaskRecord {
  Clock::time_point assigned, firstLog, lastLog, finished;
  std::uint64_t logBytes = 0, logMessages = 0;
  bool sawMarker = false;  // a log chunk held the marker text
  std::optional<wire::JobStatus> final;
  std::string error, artifactID;
};

class Harness {
 public:
  // `workDir` holds the settings files, runner logs, workspaces and archives.
  explicit Harness(std::string workDir);
  ~Harness();
  bool start(std::string& error);

  // The stream server itself, or the one address that also serves uploads
  // (one more hop for the stream: used only where uploads happen).
  std::string directURL() const;
  std::string uploadURL() const;

  // Sends an assignment for `code` in bash with `vars`; gives the task ID.
  std::string assign(const std::string& code, const std::map<std::string, std::string>& vars = {});
  bool stopTask(const std::string& id);
  // Waits for the task's final status; nothing on time-out.
  std::optional<TaskRecord> waitFinal(const std::string& id, Clock::duration timeout);
  bool waitMarker(const std::string& id, Clock::duration timeout);
  TaskRecord record(const std::string& id);
  // Number of hellos received so far, and a wait for the n-th.
  std::optional<Clock::time_point> waitHello(std::size_t n, Clock::duration timeout);
  std::size_t hellos();
  // Final statuses received so far.
  std::size_t finishedCount();
  void waitFinishedChange(std::size_t seen, Clock::duration timeout);

  void setMarker(std::string marker);
  // The server stops reading the runner's stream (which stays open), and reads on.
  void pauseReading() { control_->pauseReading(); }
  void resumeReading() { control_->resumeReading(); }
  const std::string& workDir() const { return workDir_; }

 private:
  void onMessage(const wire::RunnerToServer& m);

  const std::string workDir_;
  devserver::StorageServer storage_;
  std::unique_ptr<devserver::ControlServer> control_;
  devserver::PortMux mux_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, TaskRecord> tasks_;  // guarded by mu_
  std::vector<Clock::time_point> hellos_;    // guarded by mu_
  std::size_t finished_ = 0;                 // guarded by mu_
  std::string marker_;                       // guarded by mu_
};

struct RunnerSettings {
  std::string url;
  int concurrency = 1;
  std::string dockerHost;  // empty: the engine's own socket
  std::string runtime;     // of both stages; empty: the engine's default
  std::string warmContainers;  // the warm_containers setting; empty: no pool
  bool outboundMerge = true;   // false: outbound_merge: false
};

// The ombrel binary as a child process; stopped with SIGTERM when destroyed.
class RunnerProcess {
 public:
  RunnerProcess(std::string binary, std::string workDir) : binary_(std::move(binary)), workDir_(std::move(workDir)) {}
  ~RunnerProcess() { stop(); }
  // Writes the settings file and starts the process; gives the moment just
  // before the process was made.
  std::optional<Clock::time_point> start(const RunnerSettings& settings, std::string& error);
  // SIGTERM, then waits (SIGKILL after 60 s); false when it had to be killed.
  bool stop();
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return logPath_; }

  // A "Vm..." figure of /proc/<pid>/status in bytes; 0 when unreadable.
  long long statusBytes(const std::string& field) const;
  // User plus system CPU time the process has used so far, in seconds.
  double cpuSeconds() const;
  // Lowers the process's peak resident size to its current one.
  bool resetPeak() const;

 private:
  std::string binary_, workDir_, logPath_;
  pid_t pid_ = -1;
};

// Runs a program with its output thrown away; gives its exit status or -1.
// `cpuSeconds` receives the user plus system time of the program itself.
int runQuiet(const std::vector<std::string>& argv, std::string* stdoutText = nullptr, double* cpuSeconds = nullptr);

}  // namespace ombrel::bench
