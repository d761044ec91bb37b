// A runner killed mid-task (SIGKILL, out of memory, power loss) leaves its
// task container and workspace behind; the next start removes them before it
// greets the server, and never touches what another live runner on the same
// engine and base holds, nor containers the runner did not make.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/base/uuid.h"
#include "internal/executor/workspace.h"
#include "reliability/reliability_test.h"

namespace ombrel::reliability {
namespace {

namespace fs = std::filesystem;

using LeftoverTest = ReliabilityTest;

constexpr const char* kRemovedOne = "Removed 1 leftover container(s) and 1 workspace(s)\n";

// A running container with the runner's name prefix and the given labels (by
// default none, as another tool might make); removed when the test ends.
class ForeignContainer {
 public:
  explicit ForeignContainer(DockerClient& cli, std::map<std::string, std::string> labels = {})
      : cli_(cli), name_(std::string(testing::kContainerPrefix) + "foreign-" + newUUID()) {
    ContainerConfig config{.Image = testing::kBusyboxImage, .Cmd = {"sleep", "300"}, .Labels = std::move(labels)};
    if (auto id = cli_.containerCreate(Context::background(), name_, config, {})) {
      id_ = *id;
      (void)cli_.containerStart(Context::background(), id_);
    }
  }
  ~ForeignContainer() {
    if (!id_.empty()) (void)cli_.containerRemove(Context::background(), id_, {.force = true, .removeVolumes = true});
  }
  ForeignContainer(const ForeignContainer&) = delete;
  ForeignContainer& operator=(const ForeignContainer&) = delete;

  bool made() const { return !id_.empty(); }
  bool exists() const { return !testing::containersNamed(cli_, name_).empty(); }

 private:
  DockerClient& cli_;
  std::string name_;
  std::string id_;
};

TEST_F(LeftoverTest, KilledRunnersContainerAndWorkspaceAreGoneBeforeTheRestartGreets) {
  ASSERT_TRUE(start());
  Rig& rig = *rig_;
  ForeignContainer foreign(*testing::engineClient());
  ASSERT_TRUE(foreign.made());

  const std::string task = newTaskID();
  ASSERT_TRUE(rig.assign(task, "echo started; sleep 300"));
  ASSERT_TRUE(waitForOutput(rig, task, "started"));
  runner_->signal(SIGKILL);
  ASSERT_TRUE(runner_->wait(10s));
  ASSERT_EQ(containersOfTasks({task}).size(), 1u) << "the killed runner removed its container after all";
  ASSERT_EQ(workspacesIn(rig.base()).size(), 2u) << "a workspace and its lock";

  runner_ = rig.startRunner();
  ASSERT_TRUE(runner_) << "the restarted runner did not connect";
  EXPECT_TRUE(containersOfTasks({task}).empty());
  EXPECT_EQ(entriesNamed(rig.base(), ""), std::vector<std::string>{}) << "left in the base";
  EXPECT_EQ(runner_->countInLog(kRemovedOne), 1u) << runner_->log();
  EXPECT_TRUE(foreign.exists()) << "a container without the runner's label was removed";

  // A start with nothing left behind says nothing about it.
  runner_->signal(SIGTERM);
  ASSERT_TRUE(runner_->wait(30s));
  runner_ = rig.startRunner();
  ASSERT_TRUE(runner_);
  EXPECT_EQ(runner_->countInLog("leftover"), 0u) << runner_->log();
}

TEST_F(LeftoverTest, RestartOfAKilledRunnerLeavesAnotherRunnersTaskAlone) {
  ASSERT_TRUE(start());
  Rig& rig = *rig_;
  // The neighbour: same settings, same engine, same base, a task that outlasts
  // the other runner's death and restart.
  const std::string longTask = newTaskID();
  ASSERT_TRUE(rig.assign(longTask, "echo first; sleep 12; echo second"));
  ASSERT_TRUE(waitForOutput(rig, longTask, "first"));

  // The newest stream gets the next task: the second runner's.
  auto victim = rig.startRunner();
  ASSERT_TRUE(victim);
  const std::string killedTask = newTaskID();
  ASSERT_TRUE(rig.assign(killedTask, "echo started; sleep 300"));
  ASSERT_TRUE(waitForOutput(rig, killedTask, "started"));
  victim->signal(SIGKILL);
  ASSERT_TRUE(victim->wait(10s));

  victim = rig.startRunner();
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->countInLog(kRemovedOne), 1u) << victim->log();
  EXPECT_TRUE(containersOfTasks({killedTask}).empty());
  EXPECT_EQ(containersOfTasks({longTask}).size(), 1u) << "the neighbour's container was touched";
  ASSERT_TRUE(rig.statuses(longTask).empty() || !isFinal(rig.statuses(longTask).back()))
      << "the neighbour's task ended before the restart: the test proves nothing";

  const auto final = rig.waitFinal(longTask, 60s);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();
  EXPECT_EQ(rig.output(longTask), "first\nsecond\n");
  EXPECT_TRUE(eventually([&] { return containersOfTasks({longTask, killedTask}).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesIn(rig.base()).empty(); }));
}

// A workspace and lock both gone tell an abandoned container only in the
// runner's own base. A base elsewhere may be out of its sight (a runner in a
// container sees only what is mounted into it) with a live neighbour's task.
TEST_F(LeftoverTest, AContainerOfAWorkspaceOutOfSightGoesOnlyFromTheRunnersOwnBase) {
  ASSERT_TRUE(start());
  Rig& rig = *rig_;
  const std::string name = std::string(kWorkspacePrefix) + newUUID();
  ForeignContainer own(*testing::engineClient(), {{std::string(kWorkspaceLabel), rig.base() + "/" + name}});
  ForeignContainer unseen(*testing::engineClient(),
                          {{std::string(kWorkspaceLabel), rig.scratch() + "/unseen/" + name}});
  ASSERT_TRUE(own.made() && unseen.made());

  runner_->signal(SIGTERM);
  ASSERT_TRUE(runner_->wait(30s));
  runner_ = rig.startRunner();
  ASSERT_TRUE(runner_);
  EXPECT_EQ(runner_->countInLog("Removed 1 leftover container(s) and 0 workspace(s)\n"), 1u) << runner_->log();
  EXPECT_FALSE(own.exists());
  EXPECT_TRUE(unseen.exists()) << "a container of a base out of the runner's sight was removed";
}

// The IDs of the containers that mount a workspace below `base`.
std::set<std::string> containersMounting(const std::string& base) {
  std::set<std::string> ids;
  auto labelled = testing::engineClient()->containersLabelled(Context::background(), kWorkspaceLabel);
  if (!labelled) ADD_FAILURE() << labelled.error().message();
  for (const auto& c : labelled.value_or(std::vector<ContainerSummary>{})) {
    if (c.labels.at(std::string(kWorkspaceLabel)).starts_with(base + "/")) ids.insert(c.id);
  }
  return ids;
}

// Waits until `n` containers mount a workspace below `base`, all running: a
// runner killed between a sandbox's create and its start leaves a start in
// flight on the engine, which a removal at that moment can lose to.
bool awaitMounting(const std::string& base, std::size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    const auto ids = containersMounting(base);
    const bool running = std::ranges::all_of(ids, [](const std::string& id) {
      return testing::engineClient()->containerPid(Context::background(), id).has_value();
    });
    if (ids.size() == n && running) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Ready sandboxes are leftovers like a task's container once their runner is
// killed, and a live neighbour's stay; a runner that shuts down takes its own.
TEST_F(LeftoverTest, KilledRunnersSandboxesGoAtTheRestartAndAStoppedOnesWithIt) {
  ASSERT_TRUE(start({.warmContainers = "bash=1"}));
  Rig& rig = *rig_;
  ASSERT_TRUE(awaitMounting(rig.base(), 1));
  const auto neighbours = containersMounting(rig.base());

  auto victim = rig.startRunner({.warmContainers = "bash=2"});
  ASSERT_TRUE(victim);
  ASSERT_TRUE(awaitMounting(rig.base(), 3));
  victim->signal(SIGKILL);
  ASSERT_TRUE(victim->wait(10s));
  ASSERT_EQ(containersMounting(rig.base()).size(), 3u) << "the killed runner removed its sandboxes after all";

  victim = rig.startRunner();
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->countInLog("Removed 2 leftover container(s) and 2 workspace(s)\n"), 1u) << victim->log();
  EXPECT_EQ(containersMounting(rig.base()), neighbours) << "the neighbour's sandbox was touched";

  for (auto* runner : {victim.get(), runner_.get()}) {
    runner->signal(SIGTERM);
    ASSERT_TRUE(runner->wait(30s));
  }
  EXPECT_TRUE(containersMounting(rig.base()).empty());
  EXPECT_EQ(entriesNamed(rig.base(), ""), std::vector<std::string>{}) << "left in the base";
}

}  // namespace
}  // namespace ombrel::reliability
