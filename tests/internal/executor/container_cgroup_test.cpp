// The memory-kill count and the processes of a container are read from a host
// tree laid out as /proc and /sys/fs/cgroup are, under both cgroup versions.
#include "internal/executor/container_cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace ombrel;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A host tree in a temporary folder where process 42 has the cgroup line
// given (none when empty) and one file below the cgroup root.
class FakeHost {
 public:
  FakeHost(const std::string& cgroupLine, const std::string& file, const std::string& content) {
    if (!cgroupLine.empty()) put(proc_ / "42" / "cgroup", cgroupLine);
    if (!file.empty()) put(cgroup_ / file, content);
  }
  HostRoots roots() const { return {.proc = proc_.string(), .cgroup = cgroup_.string()}; }

 private:
  ombrel::testing::TempDir tmp_;
  fs::path proc_ = fs::path(tmp_.path()) / "proc", cgroup_ = fs::path(tmp_.path()) / "cgroup";
};

}  // namespace

TEST(OomKills, ReadsTheCountOfTheProcessesMemoryCgroup) {
  struct Case {
    const char* name;
    std::string cgroupLine;      // of /proc/<pid>/cgroup; empty: no such process
    std::string file, content;  // below the cgroup root
    std::optional<std::int64_t> want;
  } cases[] = {
      {"v1", "12:pids:/docker/abc\n9:memory:/docker/abc\n1:name=systemd:/docker/abc\n",
       "memory/docker/abc/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n", 2},
      {"v1, joined controllers", "4:cpu,memory:/x\n", "memory/x/memory.oom_control", "oom_kill 0\n", 0},
      {"v2", "0::/system.slice/docker-abc.scope\n", "system.slice/docker-abc.scope/memory.events",
       "low 0\nhigh 0\nmax 5\noom 1\noom_kill 1\noom_group_kill 0\n", 1},
      // A key that only begins like the one asked for is another key.
      {"v2, only oom_group_kill", "0::/a\n", "a/memory.events", "oom_group_kill 3\n", std::nullopt},
      {"no such process", "", "", "", std::nullopt},
      {"cgroup gone", "0::/gone\n", "other/memory.events", "oom_kill 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oomKills(42, FakeHost(c.cgroupLine, c.file, c.content).roots()), c.want);
  }
}

TEST(OthersInCgroup, TellsWhetherAnyProcessButTheGivenOneIsLeft) {
  struct Case {
    const char* name;
    std::string cgroupLine, procsFile, procs;
    std::optional<bool> want;
  } cases[] = {
      {"v1, alone", "9:memory:/docker/abc\n", "memory/docker/abc/cgroup.procs", "42\n", false},
      {"v1, a child left", "9:memory:/docker/abc\n", "memory/docker/abc/cgroup.procs", "42\n4242\n", true},
      // A process id that only begins like the given one is another process.
      {"v2, a look-alike id", "0::/a\n", "a/cgroup.procs", "420\n", true},
      {"v2, empty", "0::/a\n", "a/cgroup.procs", "", false},
      {"no such process", "", "", "", std::nullopt},
      {"cgroup gone", "0::/gone\n", "other/cgroup.procs", "42\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(othersInCgroup(42, FakeHost(c.cgroupLine, c.procsFile, c.procs).roots()), c.want);
  }
}

// Only the initial namespace's fixed inode number counts as the host's; a
// namespace file that cannot be read tells nothing.
TEST(InHostPidNamespace, IsTheInitialNamespaceOnly) {
  ombrel::testing::TempDir tmp;
  const fs::path proc = fs::path(tmp.path()) / "proc";
  EXPECT_EQ(inHostPidNamespace({.proc = proc.string()}), std::nullopt);
  put(proc / "self" / "ns" / "pid", "");
  EXPECT_EQ(inHostPidNamespace({.proc = proc.string()}), false);
}
