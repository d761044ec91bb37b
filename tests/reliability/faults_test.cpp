// Faults around a running ombrel: the control server going away mid-stream,
// a broken storage service, a shutdown with work in flight, an engine that
// never answers, and a workspace base that is missing, read-only or full.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "reliability/reliability_test.h"
#include "support/engine_proxy.h"

namespace ombrel::reliability {
namespace {

namespace fs = std::filesystem;

using FaultTest = ReliabilityTest;

std::string numberedLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

TEST_F(FaultTest, ServerRestartMidStreamLosesAndRepeatsNothing) {
  ASSERT_TRUE(start());
  Rig& rig = *rig_;
  const std::string id = newTaskID();
  constexpr int kLines = 40;
  ASSERT_TRUE(rig.assign(id, "i=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); sleep 0.1; done"));
  ASSERT_TRUE(rig.control().waitForMessage(
      [&](const wire::RunnerToServer& m) {
        return m.has_task_log() && m.task_log().data().find("line5") != std::string::npos;
      },
      20s));

  rig.control().shutdown();
  // Long enough that the runner's first retry (1 s after the break) fails.
  std::this_thread::sleep_for(1500ms);
  const std::size_t attemptsBeforeRestart = runner_->countInLog("Connected to runner stream endpoint");
  ASSERT_TRUE(rig.control().restart());
  ASSERT_TRUE(rig.control().waitForStreams(2, 10s));
  EXPECT_LE(runner_->countInLog("Connected to runner stream endpoint"), attemptsBeforeRestart + 1)
      << "the runner did not connect at its first attempt after the server came back";

  const auto final = rig.waitFinal(id, 30s);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();

  const auto streams = rig.control().streams();
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_FALSE(streams[1].messages.empty());
  EXPECT_TRUE(streams[1].messages.front().has_hello());
  // Both streams together carry every line once, in order, and one final status.
  EXPECT_EQ(rig.output(id), numberedLines(kLines));
  int finals = 0;
  for (const auto& s : rig.statuses(id)) finals += isFinal(s) ? 1 : 0;
  EXPECT_EQ(finals, 1);
  // What the task printed after the break came on the new stream.
  std::string second;
  for (const auto& m : streams[1].messages) {
    if (m.has_task_log()) second += m.task_log().data();
  }
  EXPECT_NE(second.find("line39\n"), std::string::npos);
}

TEST_F(FaultTest, BrokenStorageFailsTheTaskLeavesNothingAndTheRunnerGoesOn) {
  for (const StorageMode mode : {StorageMode::Failing, StorageMode::Down}) {
    SCOPED_TRACE(mode == StorageMode::Failing ? "storage answers 500" : "storage not listening");
    ASSERT_TRUE(start({}, mode));
    const auto failed = runToEnd("echo data > \"$ARTIFACT_DIR/report.txt\"");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status(), wire::JOB_STATUS_FAILED);
    EXPECT_TRUE(failed->error().starts_with("Artifact upload failed: ")) << failed->error();
    // Nothing retries the upload, so neither its folder nor its archive stays.
    EXPECT_TRUE(eventually([&] { return entriesNamed(rig_->base(), "").empty(); })) << "left under the base";

    const auto ok = runToEnd("echo still here");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), wire::JOB_STATUS_COMPLETED) << ok->error();
    EXPECT_TRUE(eventually([&] { return workspacesIn(rig_->base()).empty(); }));
  }
}

TEST_F(FaultTest, TerminateWithTasksRunningAndQueuedLeavesNothingBehind) {
  ASSERT_TRUE(start({.concurrency = 2}));
  Rig& rig = *rig_;
  RunnerProcess& runner = *runner_;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(newTaskID());
    // A shell as the container's first process ignores SIGTERM unless it traps it.
    ASSERT_TRUE(rig.assign(ids.back(), "trap 'exit 143' TERM; echo started; while true; do sleep 0.2; done"));
  }
  ASSERT_TRUE(rig.control().waitFor(
      [&](const std::vector<devserver::ControlServer::StreamRecord>& records) {
        int started = 0;
        for (const auto& r : records)
          for (const auto& m : r.messages) started += m.has_task_log() && m.task_log().data() == "started\n";
        return started == 2;
      },
      30s));

  runner.signal(SIGTERM);
  const auto code = runner.wait(40s);
  ASSERT_TRUE(code) << "still running 40 s after SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(runner.countInLog("Shutting down...\n"), 1u);
  EXPECT_EQ(runner.countInLog("Shutdown complete\n"), 1u);
  EXPECT_TRUE(containersOfTasks(ids).empty());
  EXPECT_TRUE(workspacesIn(rig.base()).empty());
}

TEST_F(FaultTest, EngineThatNeverAnswersIsFatalAtStartUpWithinThePingBound) {
  // A frozen proxy accepts connections and never answers, as a wedged engine does.
  const auto engine = testing::engineClient();
  if (engine->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
  testing::EngineProxy silent(engine->endpoint().socketPath, /*frozen=*/true);
  ASSERT_TRUE(silent.listening());
  rig_ = std::make_unique<Rig>();
  ASSERT_TRUE(rig_->ready());

  const auto start = Clock::now();
  runner_ = rig_->spawnRunner({.dockerHost = silent.host()});
  ASSERT_TRUE(runner_);
  // The bound is 10 s; the rest is room for a loaded machine.
  const auto code = runner_->wait(25s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(code) << "still running 25 s after the start";
  EXPECT_EQ(*code, 1);
  EXPECT_GE(took, 10s);
  EXPECT_EQ(runner_->countInLog("failed to init code executor: error during connect: " + silent.host() +
                                ": no answer within 10s\n"),
            1u)
      << runner_->log();
  EXPECT_TRUE(rig_->control().streams().empty()) << "the runner reached the control server";
}

// A tmpfs at `dir` (root only); `options` as for mount(8).
bool mountTmpfs(const std::string& dir, const std::string& options) {
  fs::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(FaultTest, UnusableWorkspaceBaseFailsOnlyThatTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    const char* name;
    // Makes `dir` unusable; returns false when the machine does not allow it.
    std::function<bool(const std::string& dir)> breakIt;
    std::function<void(const std::string& dir)> mendIt;
    std::vector<std::string> acceptedPrefixes;
  };
  // An empty prefix list: the task must complete (a missing base is made).
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) { return true; }, [](const std::string&) {}, {}},
      {"under a file",
       [](const std::string& dir) {
         std::ofstream(fs::path(dir).parent_path()) << "x";
         return true;
       },
       [](const std::string&) {},
       {"Failed to create workspace: "}},
      {"read-only",
       [](const std::string& dir) {
         return mountTmpfs(dir, "size=1m,mode=0777") &&
                ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
       },
       [](const std::string& dir) { ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=1m"); },
       {"Failed to create workspace: "}},
      {"full",
       [](const std::string& dir) {
         if (!mountTmpfs(dir, "size=64k,mode=0777")) return false;
         std::ofstream filler(dir + "/filler", std::ios::binary);
         const std::string block(4096, 'x');
         for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
         }
         return true;
       },
       [](const std::string& dir) { fs::remove(dir + "/filler"); },
       {"Failed to create workspace: ", "Failed to write code file: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/ombrel-reliability-base-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string scratch = tmpl;
    const std::string name = c.name;
    const std::string dir = name == "under a file" ? scratch + "/plain-file/ws" : scratch + "/base-" + name;
    if (!c.breakIt(dir)) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(start({.artifactTmp = dir}));

    const auto first = runToEnd("echo never");
    ASSERT_TRUE(first);
    if (c.acceptedPrefixes.empty()) {
      EXPECT_EQ(first->status(), wire::JOB_STATUS_COMPLETED) << first->error();
    } else {
      EXPECT_EQ(first->status(), wire::JOB_STATUS_FAILED);
      bool known = false;
      for (const auto& prefix : c.acceptedPrefixes) known = known || first->error().starts_with(prefix);
      EXPECT_TRUE(known) << first->error();
    }
    if (name == "under a file") fs::remove(fs::path(dir).parent_path());

    c.mendIt(dir);
    const auto ok = runToEnd("echo fine");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), wire::JOB_STATUS_COMPLETED) << ok->error();
    EXPECT_EQ(rig_->output(lastTask_), "fine\n");

    runner_->signal(SIGTERM);
    EXPECT_EQ(runner_->wait(30s), 0);
    EXPECT_TRUE(workspacesIn(dir).empty());
    ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(scratch);
  }
}

}  // namespace
}  // namespace ombrel::reliability
