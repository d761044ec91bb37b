// The outside world of one runner process, in-process: the reference control
// server and a storage service (working, answering 500, or not listening)
// behind one address, a scratch folder for the runner's workspaces and
// artifact folders, and helpers that read the tasks' fates off the stream.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/control_server.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"

namespace ombrel::reliability {

namespace wire = ::solvarin::runner::v1;
using namespace std::chrono_literals;

// The ombrel program under test: its standard error is its log.
using RunnerProcess = testing::ChildProcess;

enum class StorageMode { Working, Failing, Down };

// Settings written into the runner's configuration file.
struct RunnerSettings {
  int concurrency = 1;
  std::string memory = "128m";
  int pidsLimit = 64;
  std::string user;            // empty: the engine's default
  std::string artifactTmp;     // workspaces and artifact folders; empty: base()
  std::int64_t taskTimeoutMs = 0;
  std::string dockerHost;      // empty: the engine of the environment
  std::string runtime;         // of both stages; empty: the engine's default
  std::string diskLimit;       // empty: none
  std::string warmContainers;  // as the setting takes it; empty: no pool
  std::string fileLimit;       // empty: one per 4 KiB of diskLimit
};

class Rig {
 public:
  // `onMessage` sees every message the control server receives, on a gRPC
  // thread, for tests that follow more output than a scan of the records suits.
  explicit Rig(StorageMode storage = StorageMode::Working,
               std::function<void(const wire::RunnerToServer&)> onMessage = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ready() const { return ready_; }
  std::string url() const;
  devserver::ControlServer& control() { return *control_; }
  const std::string& scratch() const { return scratch_; }
  // The runner's artifact_tmp: its task workspaces and artifact folders.
  std::string base() const { return scratch_ + "/base"; }
  std::string storeDir() const { return scratch_ + "/store"; }

  // Starts the ombrel binary against this rig and waits for its Hello.
  std::unique_ptr<RunnerProcess> startRunner(const RunnerSettings& settings = {});
  // Starts it without waiting for anything.
  std::unique_ptr<RunnerProcess> spawnRunner(const RunnerSettings& settings = {});

  // Assigns a busybox shell task (or another language with `language`).
  bool assign(const std::string& taskID, const std::string& code, const std::string& language = "bash",
              const std::map<std::string, std::string>& vars = {});
  bool stopTask(const std::string& taskID);

  // Every task_status of the task, in arrival order over all streams.
  std::vector<wire::TaskStatus> statuses(const std::string& taskID) const;
  // The first final (not "run") status, waiting up to `timeout`.
  std::optional<wire::TaskStatus> waitFinal(const std::string& taskID, std::chrono::steady_clock::duration timeout);
  // What the task's program wrote, both streams, in arrival order, without
  // the executor's progress notices.
  std::string output(const std::string& taskID) const;

 private:
  struct Storage;
  bool ready_ = false;
  std::string scratch_;
  std::unique_ptr<devserver::ControlServer> control_;
  std::unique_ptr<Storage> storage_;
};

// Whether the task's program has printed `text`, waiting up to 30 s.
bool waitForOutput(Rig& rig, const std::string& taskID, const std::string& text);
// Whether a task_log chunk is one of the executor's progress notices.
bool isNotice(const std::string& chunk);
// A fresh random task ID.
std::string newTaskID();
bool isFinal(const wire::TaskStatus& s);
// Entries in `dir` whose name starts with `prefix`.
std::vector<std::string> entriesNamed(const std::string& dir, const std::string& prefix);
// Task workspaces left in `dir`.
std::vector<std::string> workspacesIn(const std::string& dir);
// Containers, running or stopped, named after any of the tasks.
std::vector<std::string> containersOfTasks(const std::vector<std::string>& taskIDs);
using testing::eventually;

}  // namespace ombrel::reliability
