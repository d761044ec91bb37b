/*
 * Checks how a task plan becomes container stages and how the size of an environment is judged.
 * The first part passes made-up languages, whose install commands merely echo their arguments,
 * through planStages with fixed settings and compares each stage field by field, or the text of
 * the error. The second part builds environments that land exactly on a limit or one byte past it
 * and reads the verdict of checkEnvironmentSize. The tests share no changing state: languages and
 * settings are built anew on each call, and kEnv is constant.
 */
#include "internal/executor/task_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel {
namespace {

// Plays the install command and spells out what it was handed: under the head "pip", the packages
// a and b without a file give "pip a b", and a file without packages gives "pip -r file".
std::string joined(const std::vector<std::string>& words, bool hasDepsFile, std::string head) {
  for (const auto& w : words) head += " " + w;
  return hasDepsFile ? head + " -r file" : head;
}

// Three kinds of language: dependencies kept in the workspace (a stage of
// their own), installed in front of the program, or none at all.
LanguageSpec inWorkspace() {
  return {.Name = "py",
          .DepsFileName = "req.txt",
          .DepsInWorkspace = true,
          .RunCmd = "run py",
          .InstallCmd = [](const auto& deps, bool file) { return joined(deps, file, "pip"); }};
}
// DepsFileName is left out, so a task that brings a dependency file to this language is refused.
// DepsInWorkspace is left out as well, which is why the install is expected in front of the
// program, joined with && in a single stage.
LanguageSpec inFront() {
  return {.Name = "sh", .RunCmd = "run sh", .InstallCmd = [](const auto& deps, bool file) {
            return joined(deps, file, "apk");
          }};
}
// Without an InstallCmd there is nothing to serve a task's packages with, so planning has to end
// in an error.
LanguageSpec withoutDeps() { return {.Name = "plain", .RunCmd = "run plain"}; }

// Install and run get different runtimes, and the install network differs from the plan's "none",
// so a stage that was given the wrong one fails the comparison. The blanks around the disk limit
// matter too: the kill notice has to show it trimmed, as (1g).
CodeConfig settings() {
  CodeConfig c;
  c.InstallNetwork = "bridge";
  c.runtime = "run-rt";
  c.installRuntime = "install-rt";
  c.Memory = "256m";
  c.diskLimit = " 1g ";
  return c;
}

// The lists differ by V=2, which shows which one a stage received: an install stage gets `base`, a
// run stage gets `run` even when it carries the install command in front.
const TaskEnvironment kEnv{.base = {"B=1"}, .run = {"B=1", "V=2"}};

TEST(PlanStages, StagesFollowTheLanguageAndWhatTheTaskBrings) {
  // The rows below fill these fields by position, so a change of their order changes what the rows
  // mean.
  struct Want {
    StageRole role;
    std::string name, command, network, runtime;
    std::vector<std::string> env;
    std::string announcement;
  };
  // Shared by the rows where the install is absent or a stage of its own: the run then keeps the
  // plan's network and its own runtime, whatever the install uses.
  const Want run{StageRole::Run, "t1", "run py", "none", "run-rt", kEnv.run, "Running py code (network=none)..."};
  // A row with a wantError expects planning to fail with exactly that text, and its `want` is not
  // looked at. Otherwise `want` lists the stages in the order they have to come.
  struct Case {
    std::string name;
    LanguageSpec lang;
    std::vector<std::string> deps;
    std::optional<std::string> depsFile;
    std::vector<Want> want;
    std::string wantError;
  } cases[] = {
      {"no dependencies: the run stage alone", inWorkspace(), {}, {}, {run}, ""},
      {"kept in the workspace: an install stage first",
       inWorkspace(),
       {"a", "b"},
       {},
       {{StageRole::Install, "t1-deps", "pip a b", "bridge", "install-rt", kEnv.base, "Installing dependencies..."},
        run},
       ""},
      {"a dependency file alone also installs",
       inWorkspace(),
       {},
       "x==1\n",
       {{StageRole::Install, "t1-deps", "pip -r file", "bridge", "install-rt", kEnv.base, "Installing dependencies..."},
        run},
       ""},
      {"installed in front: one stage on the install's network and runtime",
       inFront(),
       {"curl"},
       {},
       {{StageRole::Run, "t1", "apk curl && run sh", "bridge", "install-rt", kEnv.run,
         "Running sh code (network=bridge)..."}},
       ""},
      {"no install command", withoutDeps(), {"a"}, {}, {}, "dependencies are not supported for language \"plain\""},
      {"no dependency file name", inFront(), {}, "x", {}, "CODE_DEPS_FILE is not supported for language \"sh\""},
  };
  for (const auto& c : cases) {
    const TaskPlan plan{.lang = c.lang, .image = "img:1", .network = "none", .deps = c.deps, .depsFile = c.depsFile};
    auto stages = planStages(plan, "t1", kEnv, settings(), 0);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(stages.has_value()) << c.name;
      EXPECT_EQ(stages.error().message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(stages.has_value()) << c.name << ": " << stages.error().message();
    // Has to end the test on a mismatch, because the loop below indexes both lists up to
    // want.size().
    ASSERT_EQ(stages->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const TaskStage& got = (*stages)[i];
      const Want& want = c.want[i];
      EXPECT_EQ(got.role, want.role) << c.name << " #" << i;
      EXPECT_EQ(got.container.name, want.name) << c.name << " #" << i;
      EXPECT_EQ(got.container.image, "img:1") << c.name << " #" << i;
      EXPECT_EQ(got.container.command, want.command) << c.name << " #" << i;
      EXPECT_EQ(got.container.network, want.network) << c.name << " #" << i;
      EXPECT_EQ(got.container.runtime, want.runtime) << c.name << " #" << i;
      EXPECT_EQ(got.container.env, want.env) << c.name << " #" << i;
      EXPECT_EQ(got.announcement, want.announcement) << c.name << " #" << i;
      // Filled in only when the task runs.
      EXPECT_TRUE(got.container.workspace.empty()) << c.name << " #" << i;
      EXPECT_EQ(got.container.outputCap, nullptr) << c.name << " #" << i;
    }
  }
}

TEST(PlanStages, KillNoticesNameTheLimitAsTheSettingsWriteIt) {
  const TaskPlan plan{.lang = inWorkspace(), .image = "img:1", .network = "none", .deps = {"a"}};
  // 1 << 30 is 1073741824 bytes, the 1g of the settings. The number only decides whether there is
  // a disk notice; its wording follows the settings.
  for (const std::int64_t diskBytes : {0, 1 << 30}) {
    auto stages = planStages(plan, "t1", kEnv, settings(), diskBytes);
    ASSERT_TRUE(stages.has_value());
    ASSERT_EQ(stages->size(), 2u);
    const StageSpec& install = (*stages)[0].container;
    const StageSpec& run = (*stages)[1].container;
    EXPECT_EQ(install.memoryKillNotice, "Killed: the dependency install reached its memory limit (256m)");
    EXPECT_EQ(run.memoryKillNotice, "Killed: the program reached its memory limit (256m)");
    // Without a disk cap no watcher can stop the container, so nothing is said.
    const std::string wantDisk = diskBytes > 0 ? "Killed: the task reached its disk limit (1g)" : "";
    EXPECT_EQ(install.diskKillNotice, wantDisk) << diskBytes;
    EXPECT_EQ(run.diskKillNotice, wantDisk) << diskBytes;
  }
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// The edges as the kernel counts them: NAME=value per entry, and every entry
// with its terminating NUL in the total.
TEST(CheckEnvironmentSize, RefusesPastEitherEdgeOnly) {
  // Builds an entry of exactly `bytes` characters, counting the = but not the NUL: entry("BIG",
  // 131071) spends 3 on the name and 1 on the =, which leaves 131067 times x. `bytes` must be at
  // least the name's length plus one, or the unsigned subtraction wraps round.
  auto entry = [](const std::string& name, std::size_t bytes) {
    return name + "=" + std::string(bytes - name.size() - 1, 'x');
  };
  // Entries of 64 KiB each, and one that tops the total up to `total`.
  auto filling = [&](std::size_t total) {
    constexpr std::size_t kEach = 64 * 1024;
    std::vector<std::string> env;
    // A full entry is one character short of kEach, so that its NUL makes it 65536. The loop
    // leaves more than 64 and at most 65600 bytes for LAST, enough for its name and well under the
    // limit of one entry. For 1048576 it adds 15 entries and leaves 65536.
    for (int i = 0; total > kEach + 64; ++i, total -= kEach) env.push_back(entry(fmt::format("V{}", i), kEach - 1));
    env.push_back(entry("LAST", total - 1));
    return env;
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;  // empty: taken
  };
  // The size of one entry is reported without its NUL, the total with one NUL per entry. In the
  // rows about the total no entry is longer than 65536 characters, so only the total can cause the
  // refusal.
  const Case cases[] = {
      {"an entry at its limit", {"A=1", entry("BIG", kEnvEntryLimit)}, ""},
      {"an entry past it",
       {"A=1", entry("BIG", kEnvEntryLimit + 1)},
       "task variable BIG is too large for the environment: 131072 bytes, the limit is 131071 bytes"},
      {"the total at its limit", filling(kEnvTotalLimit), ""},
      {"the total past it", filling(kEnvTotalLimit + 1),
       "the task's variables are too large for the environment: 1048577 bytes in all, the limit is 1048576 bytes"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = checkEnvironmentSize(c.env);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ombrel
