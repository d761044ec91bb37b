// End-to-end harness: the real ombrel binary as a child process, talking to an
// in-process control server and storage service behind one port, with the
// container engine doing the work. Tests assign tasks, wait for final statuses
// and read back what the server received, what was stored and what was logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "devserver/control_server.h"
#include "devserver/port_mux.h"
#include "devserver/storage_server.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace ombrel::testing {

using devserver::ControlServer;
using std::chrono::steady_clock;
namespace wire = ::solvarin::runner::v1;

using namespace std::chrono_literals;

// One of the built programs with stdout and stderr in files. The environment
// is the test's own without any runner settings variable, with HOME replaced,
// so the developer's settings cannot leak in. The destructor ends it (SIGTERM,
// then SIGKILL when it lingers).
std::unique_ptr<ChildProcess> spawnProgram(const std::vector<std::string>& argv, const std::string& home,
                                           const std::string& outPath, const std::string& errPath);

// One message about a task as the server received it.
struct Report {
  bool isLog = false;
  std::string stream;  // logs: "stdout" or "stderr"
  std::string text;    // logs: the data; statuses: "run", "completed", "failed", "stopped"
  std::string error;
  std::string artifactID;

  // "stdout|data", "status|failed|error=...|artifact=..." (empty parts left out).
  std::string describe() const;
};

std::vector<std::string> describe(const std::vector<Report>& reports);
// The data of every log on `stream`, joined.
std::string joinedOutput(const std::vector<Report>& reports, std::string_view stream);

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

using Vars = std::vector<std::pair<std::string, google::protobuf::Value>>;
google::protobuf::Value text(const std::string& s);
// `json` must parse; objects, lists, numbers, booleans and null.
google::protobuf::Value jsonValue(const std::string& json);

// Entry name → content of every file in the ZIP archive at `path`, read by an
// independent reader.
std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& path);

class RunnerE2eTest : public EngineTest {
 protected:
  static constexpr const char* kToken = "e2e-t0ken-never-logged";

  struct Settings {
    int taskTimeoutMs = 0;  // 0: the runner's default
    bool failingStorage = false;
    std::vector<std::string> extraArgs;
  };

  void TearDown() override;

  // Starts the servers and the runner and waits for its Hello.
  ::testing::AssertionResult startRunner(const Settings& settings);
  ::testing::AssertionResult startRunner() { return startRunner(Settings{}); }

  void assign(const std::string& taskID, const std::string& code, const Vars& vars);
  std::optional<wire::TaskStatus> waitFinal(const std::string& taskID, std::chrono::milliseconds timeout = 60s);
  // Assigns and waits for the final status; an empty status (and a test failure) on time-out.
  wire::TaskStatus runTask(const std::string& taskID, const std::string& code, const Vars& vars);
  bool waitForOutput(const std::string& taskID, std::string_view piece, std::chrono::milliseconds timeout = 30s);
  void stopTask(const std::string& taskID);

  // Every message about exactly `taskID`, in arrival order.
  std::vector<Report> reports(const std::string& taskID) const;
  std::vector<wire::RunnerToServer> messages() const { return control_->allMessages(); }

  // SIGTERM and the exit status. The tear-down stops the runner too and expects
  // status 0 and a log without the token.
  std::optional<int> stopRunner();
  std::string runnerLog() const;

  std::vector<devserver::StorageServer::Upload> uploads() const;
  std::vector<RecordedRequest> failedUploadRequests() const { return failingStorage_->requests(); }

  // What the runner leaves behind for a task: containers by the task's name and workspaces.
  std::vector<std::string> containersOf(const std::string& taskID) const;
  std::vector<std::string> workspacesLeft() const;

  const TempDir dir_;
  std::unique_ptr<ControlServer> control_;

 private:
  std::string writeSettings(const Settings& settings) const;
  // The first message that satisfies `pred`; nothing on time-out or when the runner exited first.
  std::optional<wire::RunnerToServer> waitWhileRunnerLives(const std::function<bool(const wire::RunnerToServer&)>& pred,
                                                           std::chrono::milliseconds timeout);

  // Declared before the servers that write them, so they outlive the servers.
  mutable std::mutex uploadsMu_;
  std::vector<devserver::StorageServer::Upload> uploads_;  // guarded by uploadsMu_

  devserver::StorageServer storage_;
  std::unique_ptr<TestHttpServer> failingStorage_;
  devserver::PortMux mux_;
  std::unique_ptr<ChildProcess> runner_;
};

}  // namespace ombrel::testing
