// What a task leaves on the host's disk: a setuid file of the container's
// root must stay out of other host users' reach, and the disk cap must hold
// for the workspace and for the container's own files.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "reliability/reliability_test.h"

namespace ombrel::reliability {
namespace {

namespace fs = std::filesystem;

using WorkspaceDiskTest = ReliabilityTest;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::string_view kOpenBaseWarning = "Warning: other users can reach the workspace base";

// The output and exit status of a shell command run on the host.
std::string hostCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1; echo rc=$?").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

std::int64_t freeBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

// The base lies below directories anybody may pass, as a careless operator
// would set it up; the runner makes the base itself, and it must close it.
TEST_F(WorkspaceDiskTest, SetuidFileOfATaskIsOutOfOtherUsersReachAndGoesWithTheTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  rig_ = std::make_unique<Rig>();
  ASSERT_TRUE(rig_->ready());
  ASSERT_EQ(::chmod(rig_->scratch().c_str(), 0755), 0);
  const std::string base = rig_->scratch() + "/open/base";
  runner_ = rig_->startRunner({.artifactTmp = base});
  ASSERT_TRUE(runner_);

  const std::string task = newTaskID();
  ASSERT_TRUE(
      rig_->assign(task, "cp /bin/busybox /workspace/id && chmod 4755 /workspace/id && echo planted; sleep 60"));
  ASSERT_TRUE(waitForOutput(*rig_, task, "planted")) << rig_->output(task);
  std::vector<std::string> workspaces;
  for (const auto& name : workspacesIn(base)) {
    if (fs::is_directory(fs::path(base) / name)) workspaces.push_back(name);
  }
  ASSERT_EQ(workspaces.size(), 1u);
  const std::string planted = base + "/" + workspaces.front() + "/id";
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 07777, 04755u) << "the probe needs a setuid file to mean anything";
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // setpriv keeps its capabilities up to its own exec, so the probes run in
  // a shell that has none.
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ";
  EXPECT_EQ(hostCommand(asNobody + "'test -e \"$0\"' " + planted), "rc=1\n");
  const std::string ran = hostCommand(asNobody + "'\"$0\" -u' " + planted);
  EXPECT_NE(ran.find("Permission denied"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("rc=0"), std::string::npos) << ran;

  ASSERT_TRUE(rig_->stopTask(task));
  ASSERT_TRUE(rig_->waitFinal(task, 30s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(planted) && workspacesIn(base).empty(); }));
  EXPECT_EQ(runner_->countInLog(kOpenBaseWarning), 0u) << runner_->log();
}

TEST_F(WorkspaceDiskTest, ExistingBaseOpenToOthersIsWarnedAboutOnce) {
  rig_ = std::make_unique<Rig>();
  ASSERT_TRUE(rig_->ready());
  runner_ = rig_->startRunner();  // the rig's scratch is closed (mkdtemp)
  ASSERT_TRUE(runner_);
  EXPECT_EQ(runner_->countInLog(kOpenBaseWarning), 0u) << runner_->log();
  runner_.reset();

  ASSERT_EQ(::chmod(rig_->scratch().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(rig_->base().c_str(), 0755), 0);
  runner_ = rig_->startRunner();
  ASSERT_TRUE(runner_);
  EXPECT_EQ(runner_->countInLog(std::string(kOpenBaseWarning) + " " + rig_->base() + ":"), 1u) << runner_->log();
}

// A 2 GiB write under a 256 MiB cap fails inside the program, which ends as
// any failing program does; the host's free space moves by about the cap.
TEST_F(WorkspaceDiskTest, LargeWritePastTheDiskLimitFailsInsideTheProgram) {
  ASSERT_TRUE(start({.diskLimit = "256m"}));
  struct Case {
    const char* where;
    const char* language;
    std::string code;
    const char* error;
  };
  const Case cases[] = {
      {"workspace", "bash", "dd if=/dev/zero of=/workspace/big bs=1M count=2048", "File too large"},
      {"/tmp", "python",
       "with open('/tmp/big', 'wb') as f:\n    for _ in range(2048):\n        f.write(bytes(1048576))\n",
       "[Errno 27] File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::int64_t before = freeBytes(rig_->base());
    std::atomic<std::int64_t> lowest = before;
    std::atomic<bool> done = false;
    std::jthread watch([&] {
      while (!done) {
        lowest = std::min(lowest.load(), freeBytes(rig_->base()));
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto final = runToEnd(c.code, c.language);
    done = true;
    watch.join();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status(), wire::JOB_STATUS_FAILED);
    EXPECT_EQ(final->error(), "Code failed with exit code 1");
    EXPECT_NE(rig_->output(lastTask_).find(c.error), std::string::npos) << rig_->output(lastTask_);
    // Other builds share this disk: room beyond the cap for them, far below
    // the 2 GiB that an uncapped write takes.
    const std::int64_t drop = before - lowest;
    EXPECT_LT(drop, 384 * kMiB) << drop / kMiB << " MiB";
    RecordProperty(std::string("free_space_drop_mib_") + c.language, std::to_string(drop / kMiB));
  }
}

// Every language the test images carry still runs with the cap on.
TEST_F(WorkspaceDiskTest, TrivialProgramsRunWithADiskLimit) {
  ASSERT_TRUE(start({.diskLimit = "64m"}));
  for (const auto& [language, code] :
       {std::pair{"bash", "echo ok > /tmp/f && cat /tmp/f"},
        std::pair{"python", "open('/workspace/f', 'w').write('ok')\nprint(open('f').read())"}}) {
    SCOPED_TRACE(language);
    const auto final = runToEnd(code, language);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();
    EXPECT_EQ(rig_->output(lastTask_), "ok\n");
  }
}

}  // namespace
}  // namespace ombrel::reliability
