#include "internal/executor/warm_sandbox.h"

#include <sys/stat.h>

#include <utility>

#include "common/base/logger.h"
#include "common/base/thread_tally.h"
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
  if (!text.empty() && cb) cb(text, /*isErr=*/true, std::string());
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
                                           std::string workspaceBase, std::string pullPolicy)
    : engine_(std::move(engine)),
      sandboxStages_(std::move(sandboxStages)),
      limits_(std::move(limits)),
      workspaceBase_(std::move(workspaceBase)),
      pullPolicy_(std::move(pullPolicy)) {
  MutexLock threadLock(threadMu_);
  remover_ = std::thread([this] {
    const ThreadTally counted;
    removeQueued();
  });
}

EngineSandboxFactory::~EngineSandboxFactory() { drain(); }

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
  ASSIGN_OR_RETURN(const std::string id, engine_->containerCreate(Context::background(), name, c.config, c.host));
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
  {
    MutexLock lock(mu_);
    if (!draining_) {
      toRemove_.push_back(sandbox);
      queued_.notifyAll();
      return;
    }
  }
  removeNow(sandbox);
}

void EngineSandboxFactory::removeNow(const WarmSandbox& sandbox) {
  if (auto st = engine_->containerRemove(Context::background(), sandbox.containerId, kRemoveAll); !st)
    logf("Warning: could not remove warm container {}: {}", sandbox.containerId, st.error().message());
  std::optional<Workspace> ws;
  {
    MutexLock lock(mu_);
    if (auto node = workspaces_.extract(sandbox.containerId)) ws.emplace(std::move(node.mapped()));
  }
  // Its destructor removes the directory, outside the lock.
}

void EngineSandboxFactory::removeQueued() {
  MutexLock lock(mu_);
  while (true) {
    queued_.wait(lock, [&]() REQUIRES(mu_) { return draining_ || !toRemove_.empty(); });
    if (toRemove_.empty()) return;
    WarmSandbox next = std::move(toRemove_.front());
    toRemove_.pop_front();
    lock.unlock();
    removeNow(next);
    lock.lock();
  }
}

void EngineSandboxFactory::drain() {
  MutexLock threadLock(threadMu_);
  {
    MutexLock lock(mu_);
    draining_ = true;
    queued_.notifyAll();
  }
  if (remover_.joinable()) remover_.join();
}

bool sandboxEnded(const WarmSandbox& sandbox) {
  // The main process and its cgroup go with the container.
  return sandbox.cgroupVisible && !othersInCgroup(sandbox.pid).has_value();
}

Result<std::int64_t> runInSandbox(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                                  const Context& ctx, const StageSpec& stage, const WarmSandbox& sandbox,
                                  const LogCallback& cb) {
  const StageContainer c = stageContainer(limits, stage);
  const ExecConfig exec{
      .Cmd = c.config.Cmd, .Env = c.config.Env, .User = c.config.User, .WorkingDir = c.config.WorkingDir};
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
  auto code = runExec(engine, ctx, sandbox.containerId, exec, stage.outputCap, cb, onExit);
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
