// What a task will do, decided from its variables and the settings before
// anything touches the disk or the engine: its language, image and network,
// the environment its program sees, and the stages that run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/runner/executor.h"
#include "internal/config/code_config.h"
#include "internal/executor/stage.h"
#include "internal/languages/languages.h"
#include "internal/vars/vars.h"

namespace ombrel {

struct TaskPlan {
  LanguageSpec lang;
  std::string image;
  std::string network;
  bool upload = true;
  std::vector<std::string> deps;
  std::optional<std::string> depsFile;  // untrimmed; set only when not blank
};

// The language, image and network the task asks for, checked against what
// the settings allow.
Result<TaskPlan> planTask(const VarMap& vars, const CodeConfig& ccfg);

// The environment of the install stage (`base`) and of the run stage (`run`:
// the base entries, then one entry per task variable with a non-blank name, in
// the request's order, duplicates kept). A task variable that names an entry of
// the base is left out, so that the runner's own values (ARTIFACT_DIR, ...)
// hold; `overridden` lists those names once each.
struct TaskEnvironment {
  std::vector<std::string> base;
  std::vector<std::string> run;
  std::vector<std::string> overridden;
};
TaskEnvironment buildTaskEnvironment(const LanguageSpec& lang, const std::vector<TaskVariable>& vars);

// What an environment may hold: the kernel refuses an exec whose entry
// (NAME=value and its terminating NUL) passes 128 KiB, and the whole of the
// arguments and environment past a quarter of the stack limit (about 2 MiB
// here); the engine's containerd refuses requests over 4 MiB. The total, as
// the kernel counts it, stays well below both, leaving room for the command
// and what a login shell adds.
inline constexpr std::size_t kEnvEntryLimit = std::size_t{128} * 1024 - 1;  // bytes of NAME=value
inline constexpr std::size_t kEnvTotalLimit = std::size_t{1024} * 1024;  // entries with their terminators

// Refuses an environment past those limits; the error names the first entry
// too large, or the total, and the limit.
Status checkEnvironmentSize(const std::vector<std::string>& env);

enum class StageRole { Install, Run };

// One stage of a task: its container settings without the workspace and the output cap,
// which exist only once the task runs, and the line the task's user is told
// before it starts.
struct TaskStage {
  StageRole role = StageRole::Run;
  std::string announcement;
  StageSpec container;
};

// The task's stages in order. Dependencies of a language that keeps them in
// the workspace install in a stage of their own, on the install network and
// runtime; those of any other language install in front of the program in its
// one stage, which then needs the install's network and runtime. Fails when
// the task brings dependencies or a dependency file its language cannot take.
// `env` is taken: its entries are moved into the stages.
Result<std::vector<TaskStage>> planStages(const TaskPlan& plan, const std::string& taskID, TaskEnvironment env,
                                          const CodeConfig& ccfg, std::int64_t diskBytes, std::int64_t fileCount = 0);

}  // namespace ombrel
