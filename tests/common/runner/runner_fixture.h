// Shared pieces of the runner tests: a scriptable executor, a log capture, and
// a runner wired to the test control server with short timers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/logger.h"
#include "common/runner/runner.h"
#include "devserver/control_server.h"

namespace ombrel::testing {

using devserver::ControlServer;
using std::chrono::steady_clock;
namespace wire = ::solvarin::runner::v1;

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // bound for anything expected to happen

// Runs each task through `behaviour` (completes at once by default) and records
// the calls. Also declares `specs` as its variables.
class FakeExecutor : public Executor, public VariableProvider {
 public:
  using Behaviour = std::function<CommandStatus(const Context&, const CommandRequest&, const LogCallback&)>;

  void setBehaviour(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }

  CommandStatus Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) override {
    Behaviour b;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
      b = behaviour_;
    }
    cv_.notify_all();
    return b ? b(ctx, req, cb) : CommandStatus{.Status = "completed"};
  }

  std::vector<VariableSpec> Variables() const override { return specs; }

  std::vector<CommandRequest> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> calledIDs() const {
    std::vector<std::string> ids;
    for (const auto& c : calls()) ids.push_back(c.CommandID);
    return ids;
  }
  bool waitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }

  std::vector<VariableSpec> specs;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Behaviour behaviour_;                // guarded by mu_
  std::vector<CommandRequest> calls_;  // guarded by mu_
};

// Task behaviours. `release` lets the test end a blocked task.
inline FakeExecutor::Behaviour blockUntilReleasedOrDone(std::shared_ptr<Event> release, CommandStatus result) {
  return [release = std::move(release), result = std::move(result)](const Context& ctx, const CommandRequest&,
                                                                    const LogCallback&) {
    waitAny({release.get(), &ctx.done()}, Clock::now() + kWait);
    return result;
  };
}

// Collects every log line for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const std::string& line) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    });
  }
  // A failed test shows what the runner logged, which a rare failure needs.
  ~LogCapture() {
    setLogSink(nullptr);
    if (!::testing::Test::HasFailure()) return;
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) std::cerr << "runner log: " << l << '\n';
  }

  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
  std::vector<std::string> matching(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  bool waitFor(const std::string& part, std::size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<std::size_t>(std::count_if(
                 lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(part) != std::string::npos; })) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Timers in milliseconds; heartbeats only where a test asks for them.
inline RunnerOptions fastOptions() {
  RunnerOptions o;
  o.reconnectBaseDelay = 20ms;
  o.reconnectMaxDelay = 200ms;
  o.heartbeatInterval = std::chrono::hours(1);
  return o;
}

inline Config configFor(const ControlServer& server) {
  Config c;
  c.URL = server.url();
  c.Concurrency = 1;
  return c;
}

// A control server and a runner talking to it.
struct Session {
  std::unique_ptr<ControlServer> server = ControlServer::start({});
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::unique_ptr<Runner> runner;

  void start(Config config, RunnerOptions options = fastOptions()) {
    runner = NewRunner(executor, "code", "1.0.0", std::move(config), std::move(options));
    runner->Start();
  }
  void start() { start(configFor(*server)); }
  ~Session() {
    if (runner) runner->Stop();
  }
};

// Message predicates and projections.
inline bool isHello(const wire::RunnerToServer& m) { return m.has_hello(); }

inline std::function<bool(const wire::RunnerToServer&)> statusIs(const std::string& task, wire::JobStatus s) {
  return [task, s](const wire::RunnerToServer& m) {
    return m.has_task_status() && m.task_status().task_id() == task && m.task_status().status() == s;
  };
}

// The task_log and task_status messages of one task, in arrival order.
inline std::vector<wire::RunnerToServer> taskMessages(const ControlServer& server, const std::string& task) {
  std::vector<wire::RunnerToServer> out;
  for (auto& m : server.allMessages()) {
    if ((m.has_task_log() && m.task_log().task_id() == task) ||
        (m.has_task_status() && m.task_status().task_id() == task))
      out.push_back(std::move(m));
  }
  return out;
}

inline wire::ServerToRunner assignment(const std::string& id, const std::string& command = "echo hi") {
  wire::ServerToRunner m;
  m.mutable_task_assignment()->set_task_id(id);
  m.mutable_task_assignment()->set_command(command);
  return m;
}

inline wire::ServerToRunner stopTask(const std::string& id) {
  wire::ServerToRunner m;
  m.mutable_stop_task()->set_task_id(id);
  return m;
}

}  // namespace ombrel::testing
