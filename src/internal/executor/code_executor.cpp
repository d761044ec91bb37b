#include "internal/executor/code_executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <utility>

#include "common/artifact_folder_storage/artifact_folder_storage.h"
#include "common/base/files.h"
#include "common/base/logger.h"
#include "common/base/memory_size.h"
#include "common/base/paths.h"
#include "common/base/scope_exit.h"
#include "common/base/text.h"
#include "common/base/thread_tally.h"
#include "common/base/tree_walk.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"
#include "common/base/uuid.h"
#include "common/flags/number_syntax.h"
#include "internal/executor/base_visibility.h"
#include "internal/executor/container_cgroup.h"
#include "internal/executor/docker/client.h"
#include "internal/executor/engine_limits.h"
#include "internal/executor/images.h"
#include "internal/executor/leftovers.h"
#include "internal/executor/removals.h"
#include "internal/executor/stage.h"
#include "internal/executor/warm_counts.h"
#include "internal/executor/warm_pool.h"
#include "internal/executor/warm_sandbox.h"
#include "internal/executor/workspace.h"
#include "internal/vars/vars.h"

namespace ombrel {
namespace {

// Removals a worker may leave pending before its next task waits for them: a
// cold task leaves one or two containers and a workspace. Without a bound, a
// flood of large workspaces fills the disk faster than it is emptied.
constexpr std::size_t kPendingRemovalsPerWorker = 8;

void notify(const LogCallback& cb, const std::string& message, const std::string& artifactID = "") {
  if (cb) cb(message, OutputStream::StdoutNotice, artifactID);
}

// A container user other than ours must read it, whatever the umask (a unit's
// UMask=0077) took away.
Status writeTaskFile(const std::string& path, std::string_view content) {
  return writeFile(path, content, 0644, ModeRule::Exact);
}

std::unexpected<Error> wrapped(std::string prefix, const Error& cause) {
  return std::unexpected(Error::wrap(std::move(prefix), cause));
}

// Where the program leaves the files to upload.
std::string artifactsPath(const std::string& workspace) { return joinPath(workspace, "artifacts"); }

// The task's files in its fresh workspace: the code, the dependency file, and
// the artifacts folder for the program to fill.
Status prepareWorkspace(const std::string& root, const TaskPlan& plan, std::string_view code) {
  // Container users other than ours must be able to write here; best effort.
  ::chmod(root.c_str(), 0777);
  if (auto st = writeTaskFile(joinPath(root, plan.lang.FileName), code); !st)
    return wrapped("Failed to write code file: ", st.error());
  const std::string artifactsDir = artifactsPath(root);
  if (auto st = makeDirs(artifactsDir, 0777); !st) return wrapped("Failed to create artifacts dir: ", st.error());
  ::chmod(artifactsDir.c_str(), 0777);  // the umask may have taken bits away
  if (!plan.depsFile) return {};
  if (auto st = writeTaskFile(joinPath(root, plan.lang.DepsFileName), *plan.depsFile); !st)
    return wrapped("Failed to write deps file: ", st.error());
  return {};
}

// A stage that ended with anything but exit code 0 as the task's error.
Status stageOutcome(StageRole role, Result<std::int64_t> code) {
  if (role == StageRole::Install) {
    if (!code) return wrapped("Dependency install failed: ", code.error());
    if (*code != 0) return fail(fmt::format("Dependency install failed with exit code {}", *code));
    return {};
  }
  RETURN_IF_ERROR(std::move(code));
  if (*code != 0) return fail(fmt::format("Code failed with exit code {}", *code));
  return {};
}

// A size setting in bytes; the error names the setting and quotes its text.
Result<std::int64_t> sizeSetting(std::string_view what, const std::string& text) {
  auto bytes = parseMemorySize(text);
  if (!bytes) return wrapped(fmt::format("invalid {} {}: ", what, quote(text)), bytes.error());
  return bytes;
}

// The caps that may be unset: 0 then, which means no cap.
Result<std::int64_t> capSetting(std::string_view what, const std::string& text) {
  return isBlank(text) ? Result<std::int64_t>(0) : sizeSetting(what, text);
}

// A whole count; empty or 0: the default. The error names the setting and quotes its text.
Result<std::int64_t> countSetting(std::string_view what, const std::string& text) {
  if (isBlank(text)) return 0;
  const auto n = parseInt64(trimmed(text), 10);
  if (!n || *n < 0) return fail(fmt::format("invalid {} {}: not a whole number of files", what, quote(text)));
  return *n;
}

constexpr std::int64_t kDefaultArtifactBytes = std::int64_t{4} << 30;

// The regular files of a tree, through the one safe walker; a file with
// several names counts once, as the archive stores it once.
class ArtifactCollector final : public TreeVisitor {
 public:
  explicit ArtifactCollector(ArtifactFiles& out) : out_(out) {}
  Result<TreeStep> visit(const TreeEntry& e) override {
    if (S_ISREG(e.st.st_mode)) {
      out_.paths.push_back(e.path);
      if (e.st.st_nlink <= 1 || linked_.emplace(e.st.st_dev, e.st.st_ino).second)
        out_.bytes += static_cast<std::uint64_t>(e.st.st_size);
    }
    return TreeStep::Next;
  }

 private:
  ArtifactFiles& out_;
  std::set<std::pair<dev_t, ino_t>> linked_;
};

// A runtime the engine does not know would fail every task at its first
// create; it is a settings error, so it stops the start-up instead.
Status checkRuntimes(ContainerEngine& engine, const CodeConfig& ccfg) {
  if (ccfg.runtime.empty() && ccfg.installRuntime.empty()) return {};
  ASSIGN_OR_RETURN(const std::vector<std::string> registered, engine.runtimeNames(Context::background()));
  for (const std::string& wanted : {ccfg.runtime, ccfg.installRuntime}) {
    if (wanted.empty() || std::ranges::find(registered, wanted) != registered.end()) continue;
    return fail(fmt::format("runtime {} is not registered with the container engine (registered: {})", quote(wanted),
                            fmt::join(registered, ", ")));
  }
  return {};
}

}  // namespace

std::string workspaceBase(const Config& cfg) { return trimmed(cfg.ArtifactTmp); }

Result<ArtifactFiles> collectArtifactFiles(const std::string& root) {
  struct stat st {};
  ArtifactFiles files;
  // A task may delete its own artifacts directory: it then left no files.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return files;
    return fail(fileError("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return files;
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(fileError("open", root, errno));
  ArtifactCollector collect(files);
  RETURN_IF_ERROR(walkTree(fd.get(), root, collect));
  return files;
}

CodeExecutor::CodeExecutor(const Config& cfg, CodeConfig ccfg, std::shared_ptr<ContainerEngine> engine,
                           std::int64_t memBytes, std::int64_t outputBytes, std::int64_t diskBytes,
                           std::int64_t artifactBytes, std::int64_t fileCount)
    : workspaceBase_(workspaceBase(cfg)),
      artifactTmp_(cfg.ArtifactTmp),
      uploader_(cfg.URL, cfg.Token),
      ccfg_(std::move(ccfg)),
      engine_(std::move(engine)),
      memBytes_(memBytes),
      outputBytes_(outputBytes),
      diskBytes_(diskBytes),
      artifactBytes_(artifactBytes),
      removals_(std::make_shared<Removals>(engine_)),
      mostPendingRemovals_(kPendingRemovalsPerWorker *
                           static_cast<std::size_t>(std::max<std::int64_t>(1, cfg.Concurrency))),
      fileCount_(fileCount) {}

Result<std::unique_ptr<CodeExecutor>> CodeExecutor::NewCodeExecutor(const Config& cfg, const CodeConfig& ccfg) {
  // The one place that knows which engine client there is.
  ASSIGN_OR_RETURN(const std::shared_ptr<ContainerEngine> engine, DockerClient::create(ccfg.DockerHost));
  RETURN_IF_ERROR(engine->ping(Context::background()));
  RETURN_IF_ERROR(checkRuntimes(*engine, ccfg));
  ASSIGN_OR_RETURN(auto ex, newCodeExecutorWithClient(cfg, ccfg, engine));
  // Before any container: tasks must not run without the limits they are given.
  RETURN_IF_ERROR(checkEngineLimits(*engine, Context::background(), stageContainer(ex->stageLimits(), {}).host));
  // In a container of its own the runner's base may not be the engine's.
  if (engineMayNotSeeBase(workspaceBase(cfg)))
    RETURN_IF_ERROR(checkBaseVisible(*engine, Context::background(), workspaceBase(cfg), ccfg));
  // Before the first task, and only once the settings are known to be good,
  // so that a start-up that fails changes nothing.
  const auto removed = removeLeftovers(Context::background(), *engine, workspaceBase(cfg));
  if (ex->fileLimit() > 0)
    logf("Disk cap: container layers are measured {}", layerMeasureMode(*engine) == "host"
                                                           ? "on the host (overlay upper directories)"
                                                           : "by the engine (SizeRw; their files are not counted)");
  // Warm tasks are started and watched by the runner, not the engine: it
  // reads their sandboxes and memory cgroups through the host's /proc.
  if (const auto counts = parseWarmCounts(ccfg.warmContainers);
      counts && !counts->empty() && inHostPidNamespace() == false)
    logf(
        "Warning: the runner cannot see task processes (it runs in a PID namespace of its own; run its container with "
        "--pid host): a warm task killed for its memory ends with exit code 137 without the memory line, and a "
        "sandbox is stopped after its program only when something still holds its output open");
  if (removed.containers > 0 || removed.workspaces > 0)
    logf("Removed {} leftover container(s) and {} workspace(s)", removed.containers, removed.workspaces);
  // A base made by the runner is closed; one made by hand may not be, and
  // then a setuid file a task plants is within other host users' reach.
  if (const auto open = baseOpenToOthers(workspaceBase(cfg)))
    logf("Warning: other users can reach the workspace base {}: make it, or a directory above it, mode 0700", *open);
  return ex;
}

Result<std::unique_ptr<CodeExecutor>> CodeExecutor::newCodeExecutorWithClient(const Config& cfg, const CodeConfig& ccfg,
                                                                              std::shared_ptr<ContainerEngine> engine) {
  ASSIGN_OR_RETURN(const std::int64_t mem, sizeSetting("memory limit", ccfg.Memory));
  // Unset, unlike the memory limit, which always has its default.
  ASSIGN_OR_RETURN(const std::int64_t output, capSetting("output limit", ccfg.outputLimit));
  ASSIGN_OR_RETURN(const std::int64_t disk, capSetting("disk limit", ccfg.diskLimit));
  ASSIGN_OR_RETURN(std::int64_t artifacts, capSetting("artifact limit", ccfg.artifactLimit));
  // Unset, the archive still has a bound: a task's links or growing files must not fill the host.
  if (isBlank(ccfg.artifactLimit)) artifacts = disk > 0 ? disk : kDefaultArtifactBytes;
  ASSIGN_OR_RETURN(const std::int64_t files, countSetting("file limit", ccfg.fileLimit));
  // Refused here so that a mistyped count stops the start-up, not the first task.
  RETURN_IF_ERROR(parseWarmCounts(ccfg.warmContainers));
  return std::unique_ptr<CodeExecutor>(
      new CodeExecutor(cfg, ccfg, std::move(engine), mem, output, disk, artifacts, filesCap(disk, files)));
}

CodeExecutor::~CodeExecutor() { stop(); }

void CodeExecutor::start() {
  const auto counts = parseWarmCounts(ccfg_.warmContainers);
  // Checked at construction; nothing to keep warm means no pool at all.
  if (!counts || counts->empty()) return;
  std::map<std::string, StageSpec> sandboxStages;
  for (const auto& [language, n] : *counts) {
    if (auto stage = warmRunStage(ccfg_, language, diskBytes_)) {
      sandboxStages.emplace(language, *stage);
      warmStages_.emplace(language, std::move(*stage));
    }
  }
  factory_ = std::make_shared<EngineSandboxFactory>(engine_, std::move(sandboxStages), stageLimits(), workspaceBase_,
                                                    ccfg_.PullPolicy, removals_);
  pool_ = std::make_unique<WarmPool>(*counts, factory_, WarmPoolOptions{.stats = stats_});
  pool_->start();
}

void CodeExecutor::stop() {
  if (pool_) pool_->stop();
  removals_->finish();
}

void CodeExecutor::countStartsIn(std::shared_ptr<RunnerStats> stats) { stats_ = std::move(stats); }

StageLimits CodeExecutor::stageLimits() const {
  return StageLimits{.user = ccfg_.User,
                     .cpus = ccfg_.CPUs,
                     .pidsLimit = ccfg_.PidsLimit,
                     .memoryBytes = memBytes_,
                     .diskBytes = diskBytes_,
                     .fileCount = fileCount_};
}

std::optional<WarmSandbox> CodeExecutor::claimSandbox(const TaskPlan& plan, const std::vector<TaskStage>& stages,
                                                      const std::string& taskID, std::future<bool>& named) const {
  if (!pool_ || stages.size() != 1) return std::nullopt;
  const auto warm = warmStages_.find(plan.lang.Name);
  if (warm == warmStages_.end()) return std::nullopt;
  const StageSpec& run = stages.front().container;
  if (run.image != warm->second.image || run.network != warm->second.network || run.runtime != warm->second.runtime ||
      run.command != warm->second.command)
    return std::nullopt;
  auto sandbox = pool_->claim(plan.lang.Name);
  if (!sandbox) return std::nullopt;
  if (sandboxEnded(*sandbox)) {
    logf("code-exec: job={} warm container {} has ended; running cold", taskID, sandbox->containerId);
    factory_->discard(*sandbox);
    return std::nullopt;
  }
  // Operators and the engine see the name a cold container would have, from
  // a moment after the program's start: the engine's calls stay off its way.
  // The same task ID's last container may still wait for removal under it.
  named = std::async(std::launch::async, [this, id = sandbox->containerId, name = containerName(taskID), taskID] {
    const ThreadTally counted;
    removals_->freeName(name);
    auto st = engine_->containerRename(Context::background(), id, name);
    if (!st)
      logf("code-exec: job={} warm container {} could not take the task's name: {}", taskID, id, st.error().message());
    return st.has_value();
  });
  return sandbox;
}

Status CodeExecutor::pingEngine(const Context& ctx) const { return engine_->ping(ctx); }

void CodeExecutor::countEngineFailuresIn(std::shared_ptr<Counter> counter) {
  engine_->countFailuresIn(std::move(counter));
}

void CodeExecutor::discardUsed(WarmSandbox sandbox, const std::string& taskID, std::future<bool>& named) const {
  // Removed under the task's name when it took it: the same task ID run again
  // at once frees the name first (Removals::freeName).
  if (named.valid() && named.get()) sandbox.name = containerName(taskID);
  factory_->discard(sandbox);
}

std::vector<VariableSpec> CodeExecutor::Variables() const { return codeVariableSpecs(ccfg_.DefaultLanguage); }

CommandStatus CodeExecutor::Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) {
  auto artifactID = runTask(ctx, req, cb);
  CommandStatus status{.JobID = req.CommandID};
  if (artifactID) {
    status.Status = kStatusCompleted;
    status.ArtifactID = std::move(*artifactID);
  } else {
    status.Status = kStatusFailed;
    status.Error = artifactID.error().message();
    status.timeLimitExplained = artifactID.error().kind() == Error::Kind::DeadlineExplained;
  }
  return status;
}

// The task's steps in order; gives the artifact ID ("" when none) or the
// error that becomes the task's failure message.
Result<std::string> CodeExecutor::runTask(const Context& ctx, const CommandRequest& req, const LogCallback& cb) const {
  // What earlier tasks left is removed behind their statuses; a worker that
  // has left too much waits here before it adds more.
  if (!removals_->awaitAtMost(ctx, mostPendingRemovals_)) return fail(*ctx.err());
  RETURN_IF_ERROR(checkVariableNames(req.Variables));
  ASSIGN_OR_RETURN(const TaskPlan plan, planTask(buildVarMap(req.Variables), ccfg_));
  logf("code-exec: job={} language={} image={} deps={} deps_file={}", req.CommandID, plan.lang.Name, plan.image,
       plan.deps.size(), boolText(plan.depsFile.has_value()));
  notify(cb, fmt::format("Preparing code job: language={} image={}", plan.lang.Name, plan.image));
  TaskEnvironment env = buildTaskEnvironment(plan.lang, req.Variables);
  // Refused before anything is made: the engine's or the kernel's refusal
  // would come later, as an exit code, with the engine's words in the output.
  RETURN_IF_ERROR(checkEnvironmentSize(env.run));
  const std::vector<std::string> overridden = std::move(env.overridden);

  // A cold task's: owns the directory from its making on, and hands it to the
  // removals on every way out, so that the status need not wait for its files.
  // Made first, as ever, when no sandbox can be had.
  std::optional<Workspace> ws;
  const ScopeExit removeWorkspace([&] {
    if (ws) removals_->add({.workspace = std::move(ws)});
  });
  auto makeWorkspace = [&]() -> Status {
    auto made = Workspace::create(workspaceBase_);
    if (!made) return wrapped("Failed to create workspace: ", made.error());
    ws.emplace(std::move(*made));
    return {};
  };
  if (!pool_) RETURN_IF_ERROR(makeWorkspace());
  ASSIGN_OR_RETURN(std::vector<TaskStage> stages,
                   planStages(plan, req.CommandID, std::move(env), ccfg_, diskBytes_, fileCount_));
  // Handed to the removals with its container once the artifacts are taken,
  // off the task's path, without the task's name.
  std::future<bool> named;
  const std::optional<WarmSandbox> sandbox = claimSandbox(plan, stages, req.CommandID, named);
  const ScopeExit discard([&] {
    if (sandbox) discardUsed(*sandbox, req.CommandID, named);
  });
  if (!sandbox && !ws) RETURN_IF_ERROR(makeWorkspace());
  if (stats_) (sandbox ? stats_->warmStarts : stats_->coldStarts).add();
  const std::string root = sandbox ? sandbox->workspace : ws->path();
  RETURN_IF_ERROR(prepareWorkspace(root, plan, req.Command));

  // A sandbox's image was made ready, as the pull policy asks, when it was made.
  if (!sandbox) {
    if (auto st = ensureImage(*engine_, ctx, plan.image, ccfg_.PullPolicy, cb); !st)
      return wrapped(fmt::format("Failed to prepare image {}: ", plan.image), st.error());
  }
  for (const auto& name : overridden)
    notify(cb, fmt::format("Warning: task variable {} is ignored: the runner sets it for the program", name));

  RETURN_IF_ERROR(runStages(ctx, stages, root, sandbox ? &*sandbox : nullptr, cb));
  logf("code-exec: job={} completed exit_code={}", req.CommandID, 0);

  if (!plan.upload) return std::string();
  // What the program left running must not change its artifacts while they are
  // zipped, as it cannot once a cold stage's container is gone. Where the host
  // cannot see it (gVisor), it is stopped here when there is something to zip,
  // and otherwise left to the removal, off the task's path.
  if (sandbox && !sandbox->processesVisible) {
    const auto files = collectArtifactFiles(artifactsPath(root));
    if (!files || !files->paths.empty()) (void)engine_->containerStop(Context::background(), sandbox->containerId, 0);
  }
  // The archive shares the workspace's lifetime and lock, so that it never
  // outlives the task, and whatever a killed runner left goes with its workspace.
  auto id = uploadArtifacts(ctx, artifactsPath(root), cb, workspaceFilesPath(root));
  if (!id && id.error().kind() == Error::Kind::DeadlineExplained) return id;
  if (!id) return wrapped("Artifact upload failed: ", id.error());
  return id;
}

Status CodeExecutor::runStages(const Context& ctx, std::vector<TaskStage>& stages, const std::string& workspace,
                               const WarmSandbox* sandbox, const LogCallback& cb) const {
  const StageLimits limits = stageLimits();
  // One cap for all stages: the install's output counts too.
  const auto outputCap = outputBytes_ > 0 ? std::make_shared<OutputCap>(outputBytes_) : nullptr;
  for (TaskStage& stage : stages) {
    stage.container.workspace = workspace;
    stage.container.outputCap = outputCap;
    stage.container.removals = removals_;
    notify(cb, stage.announcement);
    const bool warm = sandbox && stage.role == StageRole::Run;
    RETURN_IF_ERROR(
        stageOutcome(stage.role, warm ? runInSandbox(engine_, limits, ctx, std::move(stage.container), *sandbox, cb)
                                      : runStage(engine_, limits, ctx, std::move(stage.container), cb)));
  }
  return {};
}

Result<std::string> CodeExecutor::uploadArtifacts(const Context& ctx, const std::string& artifactsDir,
                                                  const LogCallback& cb, const std::string& storageBase) const {
  ASSIGN_OR_RETURN(const ArtifactFiles files, collectArtifactFiles(artifactsDir));
  if (files.paths.empty()) return std::string();
  if (artifactBytes_ > 0 && files.bytes > static_cast<std::uint64_t>(artifactBytes_))
    return fail(fmt::format("the artifacts take {} bytes, more than the artifact_limit of {} bytes", files.bytes,
                            artifactBytes_));
  notify(cb, fmt::format("Uploading {} artifact file(s)...", files.paths.size()));

  // Zipped straight from the workspace: the container is gone or stopped, and the walk
  // opens every file and directory without following links.
  ArtifactFolderStorage storage(uploader_, storageBase.empty() ? artifactTmp_ : storageBase);
  auto id = storage.pushDir(ctx, artifactsDir,
                            {.maxBytes = static_cast<std::uint64_t>(artifactBytes_),
                             .warn = [&cb](const std::string& line) { notify(cb, line); }});
  // Stored or not, an artifact that came after the deadline goes with no status.
  if (ctx.deadlineExceeded())
    return fail(Error(std::string(kArtifactTimeLimitMessage), Error::Kind::DeadlineExplained));
  RETURN_IF_ERROR(id);
  notify(cb, fmt::format("Artifact uploaded: {}", *id), *id);
  return id;
}

}  // namespace ombrel
