#include "internal/executor/warm_sandbox.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <optional>
#include <utility>

#include "common/base/logger.h"
#include "common/base/try.h"
#include "common/base/uuid.h"
#include "internal/executor/container_cgroup.h"
#include "internal/executor/exec_run.h"
#include "internal/executor/images.h"
#include "internal/executor/output_forwarding.h"
#include "internal/executor/task_channel.h"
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
  // Through the channel where FIFOs pass the mount; gVisor's do not.
  const bool channel = stage.runtime.find("runsc") == std::string::npos && !execOnly(language);
  std::string channelDir;
  if (channel) {
    channelDir = ws.filesPath() + "/channel";
    RETURN_IF_ERROR(makeChannel(channelDir));
    c.config.Cmd = channelWaitCommand();
    c.host.Binds.push_back(fmt::format("{}:{}:ro", channelDir, kChannelMount));
  } else {
    // The program comes later through an exec; until then nothing runs but this.
    // Its output goes nowhere: a task runs as its user and could write to its
    // descriptors, past every cap on the program's own output.
    c.config.Cmd = {"sh", "-c", "exec sleep infinity >/dev/null 2>&1 </dev/null"};
  }
  const std::string name = containerName("warm-" + newUUID());
  // Let finish even when the pool stops meanwhile, so that nothing is left unowned.
  ASSIGN_OR_RETURN(const std::string id,
                   engine_->containerCreate(Context::background(), name, std::move(c.config), c.host));
  // nullopt: the host does not show the sandbox's processes, so its channel
  // cannot be served.
  auto made = [&]() -> Result<std::optional<WarmSandbox>> {
    if (ctx.isDone()) return fail(*ctx.err());
    // A start cut short goes on at the engine, where it would race the removal
    // below and could leave the container behind: it is let finish too.
    RETURN_IF_ERROR(engine_->containerStart(Context::background(), id));
    // Also fails when the waiting process has already ended.
    ASSIGN_OR_RETURN(const std::int64_t pid, engine_->containerPid(ctx, id));
    const auto others = othersInCgroup(pid);
    WarmSandbox sandbox{.containerId = id,
                        .name = name,
                        .workspace = ws.path(),
                        .pid = pid,
                        .cgroupVisible = others.has_value(),
                        .processesVisible = others == false,
                        .channel = channelDir,
                        .memory = memoryCgroup(pid),
                        .createdAt = Clock::now()};
    if (!channel) return sandbox;
    if (!sandbox.processesVisible) return std::nullopt;
    auto environment = startEnvironment(channelDir, std::chrono::seconds(5));
    if (!environment) return std::nullopt;
    sandbox.environment = std::move(*environment);
    return sandbox;
  }();
  if (!made || !*made) {
    (void)engine_->containerRemove(Context::background(), id, kRemoveAll);
    if (!made) return fail(std::move(made).error());
    // A runtime that hides the processes from the host is taken for one
    // that keeps FIFOs from passing too, and an image whose shell gave no
    // environment cannot start a task this way: their sandboxes wait for an exec.
    {
      MutexLock lock(mu_);
      execOnly_.insert(language);
    }
    return make(ctx, language);
  }
  MutexLock lock(mu_);
  workspaces_.emplace(id, std::move(ws));
  return std::move(**made);
}

bool EngineSandboxFactory::execOnly(const std::string& language) const {
  MutexLock lock(mu_);
  return execOnly_.contains(language);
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

namespace {

// What either way of running the program starts with: the stage's variables
// appended to `env`, for the caller to pass on its own way, and the stage's
// container settings without them.
StageContainer warmStart(const StageLimits& limits, StageSpec& stage, const WarmSandbox& sandbox,
                         std::vector<std::string>& env) {
  env.insert(env.end(), std::make_move_iterator(stage.env.begin()), std::make_move_iterator(stage.env.end()));
  stage.env.clear();
  StageContainer c = stageContainer(limits, stage);
  logf("code-exec: stage={} container_id={} network={} start=warm", stage.name, sandbox.containerId, stage.network);
  return c;
}

// Started by the caller once the program is on its way.
DiskWatcher diskWatcher(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                        const StageSpec& stage, const WarmSandbox& sandbox) {
  return {engine, sandbox.containerId, stage.workspace, {.bytes = limits.diskBytes, .files = limits.fileCount}};
}

// After all of the program's output, as a cold stage's.
void killNotices(const LogCallback& cb, const StageSpec& stage, bool memoryKill, const DiskWatcher& disk) {
  if (memoryKill) notice(cb, stage.memoryKillNotice);
  notice(cb, stage.killNotice(disk.kill()));
}

// The program through the sandbox's channel: nothing of the engine's on the
// way while the program runs, and its end seen as soon as it comes.
Result<std::int64_t> runThroughChannel(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                                       const Context& ctx, StageSpec stage, const WarmSandbox& sandbox,
                                       const LogCallback& cb) {
  // The task's variables after the container's, as an exec adds them.
  std::vector<std::string> env = sandbox.environment;
  const StageContainer c = warmStart(limits, stage, sandbox, env);
  auto channel = TaskChannel::start(sandbox.channel, env, c.config.Cmd);
  if (!channel) return fail(Error::wrap("warm start failed: ", channel.error()));
  DiskWatcher disk = diskWatcher(engine, limits, stage, sandbox);
  disk.start();
  {
    const std::shared_ptr<ContainerOutput>& output = channel->output();
    // The end of the context cuts the output short; the container is stopped below.
    const EventCallback onEnd(ctx.done(), [output] { output->close(); });
    std::atomic<std::uint64_t> progress{0};
    forwardOutput(*output, cappedOutput(std::make_shared<const LogCallback>(cb), stage.outputCap), progress);
  }
  disk.end();
  if (ctx.isDone()) {
    (void)engine->containerStop(Context::background(), sandbox.containerId, 0);
    return fail(*ctx.err());
  }
  // The output ends when the container's last process has, the shell that
  // wrote the code among them.
  std::optional<std::int64_t> code = channel->exitCode();
  std::optional<std::int64_t> kills = 0;
  if (code != 0) kills = sandbox.memory ? oomKills(*sandbox.memory) : std::nullopt;
  if (!code || !kills) {
    // The shell was killed, or the cgroup has gone with the container: the
    // engine tells how the container ended.
    auto waited = engine->containerWait(ctx, sandbox.containerId);
    if (!waited) return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker wait failed: ", waited.error()));
    auto exit = engine->containerExit(ctx, sandbox.containerId);
    if (!code) code = *waited;
    kills = exit && exit->oomKilled ? 1 : 0;
  }
  killNotices(cb, stage, *kills > 0, disk);
  return *code;
}

}  // namespace

Result<std::int64_t> runInSandbox(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                                  const Context& ctx, StageSpec stage, const WarmSandbox& sandbox,
                                  const LogCallback& cb) {
  if (!sandbox.channel.empty()) return runThroughChannel(engine, limits, ctx, std::move(stage), sandbox, cb);
  std::vector<std::string> env;
  StageContainer c = warmStart(limits, stage, sandbox, env);
  ExecConfig exec{.Cmd = std::move(c.config.Cmd),
                  .Env = std::move(env),
                  .User = std::move(c.config.User),
                  .WorkingDir = std::move(c.config.WorkingDir)};
  DiskWatcher disk = diskWatcher(engine, limits, stage, sandbox);
  disk.start();
  bool memoryKill = false;
  const auto onExit = [&](std::int64_t exitCode, bool outputEnded) {
    // The sandbox is fresh, so any kill in its cgroup was the program's. Read
    // while the container lives: its cgroup goes with it.
    if (exitCode != 0 && sandbox.pid > 0)
      memoryKill = (sandbox.memory ? oomKills(*sandbox.memory) : oomKills(sandbox.pid)).value_or(0) > 0;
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
  killNotices(cb, stage, memoryKill, disk);
  return code;
}

}  // namespace ombrel
