// Task code on gVisor's user-space kernel (the engine runtime "runsc", which
// scripts/setup registers): the task paths and the limits hold there as they
// do under the engine's default runtime.
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>

#include "reliability/reliability_test.h"

namespace ombrel::reliability {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRuntime = "runsc";

class GvisorTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    // GTEST_SKIP returns only from the function it stands in, so a skip in the base's SetUp has to
    // be looked for here.
    if (IsSkipped()) return;
    // A missing binary skips the tests, but one that is installed and not registered with the
    // engine fails them below.
    if (!std::filesystem::exists("/usr/bin/runsc"))
      GTEST_SKIP() << "runsc is not installed (scripts/setup installs it)";
    auto names = testing::engineClient()->runtimeNames(Context::background());
    ASSERT_TRUE(names.has_value()) << names.error().message();
    ASSERT_NE(std::ranges::find(*names, kRuntime), names->end())
        << "runsc is not registered with the engine; scripts/start-engine registers it";
  }

  // The sandbox's own memory and threads count towards the limits: python
  // needs 128m and the sandbox about 40 of the pids.
  RunnerSettings settings() const { return {.memory = "128m", .pidsLimit = 128, .runtime = kRuntime}; }
};

std::string hostRelease() {
  utsname u{};
  ::uname(&u);
  return u.release;
}

TEST_F(GvisorTest, TasksRunOnItsKernelWithOutputExitCodesAndArtifacts) {
  ASSERT_TRUE(start(settings()));
  // uname comes first so that the first line of output is the kernel's release, compared below
  // with the host's; dmesg gives the line that names gVisor.
  const auto done = runToEnd("uname -r; dmesg | head -n 1; echo to-stderr >&2; echo kept > \"$ARTIFACT_DIR/a.txt\"");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status(), wire::JOB_STATUS_COMPLETED) << done->error();
  EXPECT_NE(done->artifact_id(), "");
  const std::string out = rig_->output(lastTask_);
  EXPECT_NE(out.find("Starting gVisor"), std::string::npos) << out;
  EXPECT_NE(out.substr(0, out.find('\n')), hostRelease()) << out;
  EXPECT_NE(out.find("to-stderr\n"), std::string::npos) << out;
  EXPECT_EQ(entriesNamed(rig_->storeDir(), "").size(), 1u);

  const auto failed = runToEnd("echo partial; exit 3");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(failed->error(), "Code failed with exit code 3");
}

TEST_F(GvisorTest, StopAndTimeOutEndTasksAndLeaveNothing) {
  RunnerSettings s = settings();
  // Short enough to cut off the sleep of 60 seconds. It also applies to the second task, which has
  // to be stopped within these four seconds to end as STOPPED rather than FAILED.
  s.taskTimeoutMs = 4000;
  ASSERT_TRUE(start(s));
  const auto timedOut = runToEnd("echo started; sleep 60");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->status(), wire::JOB_STATUS_FAILED);
  EXPECT_NE(timedOut->error().find("TASK_TIMEOUT"), std::string::npos) << timedOut->error();

  const std::string id = newTaskID();
  ASSERT_TRUE(rig_->assign(id, "echo started; sleep 60"));
  // Stopping only once the output has arrived makes sure the program is running, not still being
  // set up.
  ASSERT_TRUE(rig_->control().waitForMessage(
      [&](const wire::RunnerToServer& m) {
        return m.has_task_log() && m.task_log().task_id() == id && m.task_log().data() == "started\n";
      },
      30s));
  ASSERT_TRUE(rig_->stopTask(id));
  const auto stopped = rig_->waitFinal(id, 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status(), wire::JOB_STATUS_STOPPED);
  // Removal may finish after the final status is reported, so both checks poll.
  EXPECT_TRUE(eventually([&] { return containersOfTasks({lastTask_, id}).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesIn(rig_->base()).empty(); }));
}

TEST_F(GvisorTest, HostileCodeMeetsTheSameLimits) {
  RunnerSettings s = settings();
  // Ends the fork bomb's task if nothing else does: its sleep of 30 seconds outlasts the limit, so
  // FAILED is expected either way.
  s.taskTimeoutMs = 20000;
  ASSERT_TRUE(start(s));

  // Blocks of 16 MiB reach the 128m limit by the eighth at the latest. The 137 expected below is
  // 128 + 9, the shell's code for a death by SIGKILL.
  const auto memoryBomb = runToEnd("hog = []\nwhile True:\n    hog.append(bytearray(16 * 1024 * 1024))\n", "python");
  ASSERT_TRUE(memoryBomb);
  EXPECT_EQ(memoryBomb->status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(memoryBomb->error(), "Code failed with exit code 137");

  const auto forkBomb = runToEnd("b() { b | b & }; b; sleep 30");
  ASSERT_TRUE(forkBomb);
  EXPECT_EQ(forkBomb->status(), wire::JOB_STATUS_FAILED);

  // The three attempts take about 2 seconds each at most, well inside the 20-second limit.
  // Refusals and timeouts are both OSError, so the program itself completes and prints one line
  // per address in a fixed order.
  const auto network = runToEnd(
      "import socket\n"
      "for host, port in [('172.17.0.1', 80), ('127.0.0.1', 22), ('1.1.1.1', 53)]:\n"
      "    try:\n"
      "        socket.create_connection((host, port), timeout=2).close()\n"
      "        print('reached', host)\n"
      "    except OSError:\n"
      "        print('blocked', host)\n",
      "python");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->status(), wire::JOB_STATUS_COMPLETED) << network->error();
  EXPECT_EQ(rig_->output(lastTask_), "blocked 172.17.0.1\nblocked 127.0.0.1\nblocked 1.1.1.1\n");
  EXPECT_TRUE(eventually([&] { return workspacesIn(rig_->base()).empty(); }));
}

}  // namespace
}  // namespace ombrel::reliability
