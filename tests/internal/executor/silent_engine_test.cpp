// The runner with the code executor on an engine that falls silent while a task
// runs (a proxy in front of the real engine, frozen mid-task): a stop and a
// shutdown still end, within the bounds of the engine calls they make.
#include <gtest/gtest.h>

#include <future>

#include "common/base/uuid.h"
#include "common/runner/runner_fixture.h"
#include "internal/config/code_config.h"
#include "internal/executor/code_executor.h"
#include "internal/executor/docker/client.h"
#include "internal/executor/stage.h"
#include "support/engine_fixture.h"
#include "support/engine_proxy.h"
#include "support/scoped_env.h"

namespace ombrel::testing {
namespace {

// Short stand-ins for the real bounds; a way out of a stage with a silent
// engine costs a stop and a removal, plus the wait for the stream's end.
constexpr EngineLimits kLimits{.ping = 1s, .create = 2s, .stop = 1s, .remove = 1s, .inspect = 1s};
constexpr auto kWayOut = 12s;  // that sum, with room for a loaded machine

const std::string kLoop = "trap 'exit 143' TERM; echo started; while true; do sleep 0.2; done";

class SilentEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (cli_->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
    proxy_ = std::make_unique<EngineProxy>(cli_->endpoint().socketPath);
    ASSERT_TRUE(proxy_->listening());
    server_ = ControlServer::start({});
    ASSERT_TRUE(server_);

    Config cfg = configFor(*server_);
    cfg.ArtifactTmp = base_.path();
    cfg.TaskTimeout = 120000;
    CodeConfig ccfg;
    ccfg.PullPolicy = "never";
    ccfg.Network = "none";
    ccfg.Memory = "64m";
    ccfg.CPUs = 1;
    ccfg.PidsLimit = 64;
    ccfg.UploadArtifacts = false;
    ccfg.Images = {{"bash", kBusyboxImage}};
    auto client = std::make_shared<DockerClient>(*parseEngineHost(proxy_->host()), "", kLimits);
    auto executor = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, client);
    ASSERT_TRUE(executor) << executor.error().message();
    runner_ = NewRunner(std::shared_ptr<Executor>(std::move(*executor)), "code", "1.0.0", cfg, fastOptions());
    runner_->Start();
    ASSERT_TRUE(server_->waitForStreams(1, kWait));
  }

  void TearDown() override {
    if (proxy_) proxy_->thaw();  // releases anything still held, whatever the outcome
    if (runner_) runner_->Stop();
    // A silent engine cannot remove the containers; the real one can.
    for (const auto& id : tasks_) removeContainersNamed(*cli_, containerName(id));
  }

  // Assigns a bash task and waits until it has written `started`.
  std::string startLoop() {
    std::string id = newUUID();
    tasks_.push_back(id);
    wire::ServerToRunner msg;
    msg.set_message_id(newUUID());
    auto* task = msg.mutable_task_assignment();
    task->set_task_id(id);
    task->set_command(kLoop);
    auto* lang = task->add_variables();
    lang->set_name("CODE_LANGUAGE");
    lang->mutable_value()->set_string_value("bash");
    EXPECT_TRUE(server_->send(msg));
    const bool started =
        server_
            ->waitForMessage(
                [&](const wire::RunnerToServer& m) {
                  return m.has_task_log() && m.task_log().task_id() == id && m.task_log().data() == "started\n";
                },
                30s)
            .has_value();
    EXPECT_TRUE(started) << "the task did not start";
    return id;
  }

  const TempDir base_;
  std::unique_ptr<EngineProxy> proxy_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<Runner> runner_;
  std::vector<std::string> tasks_;
};

TEST_F(SilentEngineTest, AStoppedTaskEndsWithinTheBoundsAndTheWorkerGoesOn) {
  const std::string id = startLoop();
  proxy_->freeze();
  const auto start = Clock::now();
  wire::ServerToRunner stop;
  stop.set_message_id(newUUID());
  stop.mutable_stop_task()->set_task_id(id);
  ASSERT_TRUE(server_->send(stop));
  EXPECT_TRUE(server_->waitForMessage(statusIs(id, wire::JOB_STATUS_STOPPED), kWayOut))
      << "no \"stopped\" within " << kWayOut.count() << " s of the stop";
  EXPECT_LT(Clock::now() - start, kWayOut);

  // Once the engine answers again, the only worker takes the next task.
  proxy_->thaw();
  startLoop();
}

TEST_F(SilentEngineTest, ShutdownEndsWithinTheBounds) {
  startLoop();
  proxy_->freeze();
  auto stopped = std::async(std::launch::async, [this] { runner_->Stop(); });
  const bool inTime = stopped.wait_for(kWayOut) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "Stop still running " << kWayOut.count() << " s after it began";
  if (!inTime) proxy_->thaw();  // lets the held calls finish, so that the test ends
  stopped.get();
}

}  // namespace
}  // namespace ombrel::testing
