// The memory-kill count is read from a host tree laid out as /proc and
// /sys/fs/cgroup are, under both cgroup versions.
#include "internal/executor/oom_kills.h"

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
    ombrel::testing::TempDir tmp;
    const fs::path proc = fs::path(tmp.path()) / "proc", cgroup = fs::path(tmp.path()) / "cgroup";
    if (!c.cgroupLine.empty()) put(proc / "42" / "cgroup", c.cgroupLine);
    if (!c.file.empty()) put(cgroup / c.file, c.content);
    EXPECT_EQ(oomKills(42, proc.string(), cgroup.string()), c.want);
  }
}
