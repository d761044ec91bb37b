// The runner starts its executor before any task and stops it once, after the
// last task has returned, on every way out.
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace ombrel::testing {
namespace {

// Records start, each task's beginning and end, and stop, in order.
class RecordingExecutor : public FakeExecutor {
 public:
  void start() override { note("start"); }
  void stop() override { note("stop"); }
  CommandStatus Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) override {
    note("task");
    auto status = FakeExecutor::Execute(ctx, req, cb);
    note("task end");
    return status;
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

const std::string kTask = "6f1c2a3b-0000-4000-8000-0000000000f1";

TEST(ExecutorLifecycle, StopWaitsForTheRunningTaskAndComesOnce) {
  auto server = ControlServer::start({});
  auto executor = std::make_shared<RecordingExecutor>();
  // Holds the task until the shutdown cancels it.
  executor->setBehaviour(blockUntilReleasedOrDone(std::make_shared<Event>(), CommandStatus{.Status = "stopped"}));
  auto runner = NewRunner(executor, "code", "1.0.0", configFor(*server), fastOptions());
  runner->Start();
  ASSERT_TRUE(server->waitForStreams(1, kWait));
  ASSERT_TRUE(server->send(assignment(kTask)));
  ASSERT_TRUE(executor->waitForCalls(1));

  runner->Stop();
  runner->Stop();
  runner.reset();
  EXPECT_EQ(executor->events(), (std::vector<std::string>{"start", "task", "task end", "stop"}));
}

TEST(ExecutorLifecycle, ARunnerThatNeverStartedStillStopsItsExecutor) {
  auto executor = std::make_shared<RecordingExecutor>();
  Config config;
  config.URL = "http://127.0.0.1:1";
  NewRunner(executor, "code", "1.0.0", config, fastOptions()).reset();
  EXPECT_EQ(executor->events(), (std::vector<std::string>{"stop"}));
}

}  // namespace
}  // namespace ombrel::testing
