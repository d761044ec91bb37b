#include "internal/executor/warm_sandbox.h"

#include <sys/stat.h>

#include <utility>

#include "common/base/logger.h"
#include "common/base/try.h"
#include "common/base/uuid.h"
#include "internal/executor/container_cgroup.h"
#include "internal/executor/exec_run.h"
#include "internal/executor/images.h"
#include "internal/executor/task_plan.h"
#include "internal/vars/vars.h"

namespace ombrel {
namespace {

constexpr RemoveOptions kRemoveAll{.force = true, .removeVolumes = true};

// Tells the user of a kill after all of the program's output.
void notice(const LogCallback& cb, const std::string& text) {
  if (!text.empty() && cb) cb(text, OutputStream::StderrNotice, std::string());
}

}  // namespace

Result<StageSpec> warmRunStage(const CodeConfig& ccfg, const std::string& language, std::int64_t diskBytes) {
  const std::vector<TaskVariable> vars = {{.Name = "CODE_LANGUAGE", .value = {.v = language}}};
  ASSIGN_OR_RETURN(const TaskPlan plan, planTask(buildVarMap(vars), ccfg));
  const TaskEnvironment env = buildTaskEnvironment(plan.lang, {});
  ASSIGN_OR_RETURN(std::vector<TaskStage> stages, planStages(plan, std::string(), env, ccfg, diskBytes));
  return std::move(stages.back().container);
}

EngineSandboxFactory::EngineSandboxFactory(std::shared_ptr<ContainerEngine> engine,
                                           std::map<std::string, StageSpec> sandboxStages, StageLimits limits,
                                           std::string workspaceBase, std::string pullPolicy,
                                           std::shared_ptr<Removals> removals)
    : engine_(std::move(engine)),
      sandboxStages_(std::move(sandboxStages)),
      limits_(std::move(limits)),
      workspaceBase_(std::move(workspaceBase)),
      pullPolicy_(std::move(pullPolicy)),
      removals_(std::move(removals)) {}

Result<WarmSandbox> EngineSandboxFactory::make(const Context& ctx, const std::string& language) {
  const auto known = sandboxStages_.find(language);
  if (known == sandboxStages_.end()) return fail("no run stage for the language");
  StageSpec stage = known->second;
  ASSIGN_OR_RETURN(Workspace ws, Workspace::create(workspaceBase_));
  // As a task's: container users other than ours write here.
  ::chmod(ws.path().c_str(), 0777);
  stage.workspace = ws.path();
  RETURN_IF_ERROR(ensureImage(*engine_, ctx, stage.image, pullPolicy_, nullptr));

  StageContainer c = stageContainer(limits_, stage);
  // The program comes later through an exec; until then nothing runs but this.
  // Its output goes nowhere: a task runs as its user and could write to its
  // descriptors, past every cap on the program's own output.
  c.config.Cmd = {"sh", "-c", "exec sleep infinity >/dev/null 2>&1 </dev/null"};
  const std::string name = containerName("warm-" + newUUID());
  // Let finish even when the pool stops meanwhile, so that nothing is left unowned.
  ASSIGN_OR_RETURN(const std::string id,
                   engine_->containerCreate(Context::background(), name, std::move(c.config), c.host));
  auto made = [&]() -> Result<WarmSandbox> {
    if (ctx.isDone()) return fail(*ctx.err());
    RETURN_IF_ERROR(engine_->containerStart(ctx, id));
    // Also fails when the waiting process has already ended.
    ASSIGN_OR_RETURN(const std::int64_t pid, engine_->containerPid(ctx, id));
    const auto others = othersInCgroup(pid);
    return WarmSandbox{.containerId = id,
                       .name = name,
                       .workspace = ws.path(),
                       .pid = pid,
                       .cgroupVisible = others.has_value(),
                       .processesVisible = others == false,
                       .createdAt = Clock::now()};
  }();
  if (!made) {
    (void)engine_->containerRemove(Context::background(), id, kRemoveAll);
    return made;
  }
  MutexLock lock(mu_);
  workspaces_.emplace(id, std::move(ws));
  return made;
}

void EngineSandboxFactory::discard(const WarmSandbox& sandbox) {
  std::optional<Workspace> ws;
  {
    MutexLock lock(mu_);
    if (auto node = workspaces_.extract(sandbox.containerId)) ws.emplace(std::move(node.mapped()));
  }
  removals_->add({.containerId = sandbox.containerId, .name = sandbox.name, .workspace = std::move(ws)});
}

bool sandboxEnded(const WarmSandbox& sandbox) {
  // The main process and its cgroup go with the container.
  return sandbox.cgroupVisible && !othersInCgroup(sandbox.pid).has_value();
}

Result<std::int64_t> runInSandbox(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                                  const Context& ctx, StageSpec stage, const WarmSandbox& sandbox,
                                  const LogCallback& cb) {
  std::vector<std::string> env = std::move(stage.env);
  stage.env.clear();
  StageContainer c = stageContainer(limits, stage);
  ExecConfig exec{.Cmd = std::move(c.config.Cmd),
                  .Env = std::move(env),
                  .User = std::move(c.config.User),
                  .WorkingDir = std::move(c.config.WorkingDir)};
  logf("code-exec: stage={} container_id={} network={} start=warm", stage.name, sandbox.containerId, stage.network);
  DiskWatcher disk(engine, sandbox.containerId, stage.workspace,
                   {.bytes = limits.diskBytes, .files = limits.fileCount});
  disk.start();
  bool memoryKill = false;
  const auto onExit = [&](std::int64_t exitCode, bool outputEnded) {
    // The sandbox is fresh, so any kill in its cgroup was the program's. Read
    // while the container lives: its cgroup goes with it.
    if (exitCode != 0 && sandbox.pid > 0) memoryKill = oomKills(sandbox.pid).value_or(0) > 0;
    // A cold stage's container ends with its program, and with it whatever the
    // program left running; so does this one when something is left, before
    // the drain. The host tells without an engine call where it can.
    const bool left = !outputEnded || (sandbox.processesVisible && othersInCgroup(sandbox.pid).value_or(true));
    if (left) (void)engine->containerStop(Context::background(), sandbox.containerId, 0);
  };
  auto code =
      runExec(engine, ctx, sandbox.containerId, std::move(exec), stage.outputCap, cb, onExit, limits.outputSilence);
  disk.end();
  if (!code) {
    // The program may still run: it ends with its container. No grace, as its
    // main process is only the waiting one.
    (void)engine->containerStop(Context::background(), sandbox.containerId, 0);
    return code;
  }
  if (memoryKill) notice(cb, stage.memoryKillNotice);
  notice(cb, stage.killNotice(disk.kill()));
  return code;
}

}  // namespace ombrel
