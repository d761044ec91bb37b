// The runner's executor for source code. Each task gets a private workspace on
// the host holding its code (and dependency file); an optional install stage
// and the run stage execute in containers of the local engine that mount it;
// on success the files the code left in its artifacts folder are zipped and
// uploaded. The result is returned then; the workspace and the containers are
// removed after it, off the task's path (removals.h). With warm_containers
// set, a task that needs only its run stage may instead start in a sandbox
// made ahead of time (warm_sandbox.h), which gives up the task's container
// name before the result and is removed after it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/artifact_storage/artifact_storage.h"
#include "common/base/context.h"
#include "common/base/error.h"
#include "common/config/config.h"
#include "common/metrics/runner_stats.h"
#include "common/runner/executor.h"
#include "internal/config/code_config.h"
#include "internal/executor/stage.h"
#include "internal/executor/task_plan.h"

namespace ombrel {

class ContainerEngine;
class EngineSandboxFactory;
class Removals;
class WarmPool;
struct WarmSandbox;

class CodeExecutor : public Executor, public VariableProvider {
 public:
  // Sets up the engine client from `ccfg.DockerHost`, pings the engine, then
  // parses `ccfg.Memory`, `ccfg.outputLimit`, `ccfg.diskLimit` and `ccfg.artifactLimit`; an unreachable engine, or one
  // that does not answer the ping within the client's bound, is reported first.
  // Then it removes what runners that died left behind (leftovers.h) and logs
  // how much.
  static Result<std::unique_ptr<CodeExecutor>> NewCodeExecutor(const Config& cfg, const CodeConfig& ccfg);

  // For tests: uses an engine made elsewhere (reachable or not) and skips the
  // ping; the sizes are parsed as in NewCodeExecutor.
  static Result<std::unique_ptr<CodeExecutor>> newCodeExecutorWithClient(const Config& cfg, const CodeConfig& ccfg,
                                                                         std::shared_ptr<ContainerEngine> engine);

  // Destroyed here, where the pool's types are complete.
  ~CodeExecutor() override;

  // With warm_containers set, makes the pool and starts filling it; otherwise
  // does nothing at all.
  void start() override;
  // Removes every sandbox, ready or used, and every container and workspace
  // that tasks left, and waits for it.
  void stop() override;

  // Thread-safe: concurrent calls share only read-only settings, the engine,
  // the pool and the removals. Waits first while the removals left behind
  // hold more than a few per worker.
  CommandStatus Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) override;
  std::vector<VariableSpec> Variables() const override;

  // Zips and uploads the regular files below `artifactsDir`, giving the
  // artifact ID, or "" when there is no file (then nothing is sent). Files
  // over the artifact limit in all send nothing. They are zipped straight from
  // `artifactsDir` into an archive under `storageBase` (empty: ArtifactTmp).
  // A deadline of `ctx` that passes meanwhile gives kArtifactTimeLimitMessage
  // with the kind DeadlineExplained, and nothing is announced.
  Result<std::string> uploadArtifacts(const Context& ctx, const std::string& artifactsDir, const LogCallback& cb,
                                      const std::string& storageBase = {}) const;

  std::int64_t memoryLimit() const { return memBytes_; }
  // 0: no cap.
  std::int64_t outputLimit() const { return outputBytes_; }
  // 0: no cap.
  std::int64_t diskLimit() const { return diskBytes_; }
  // 0: no cap.
  std::int64_t artifactLimit() const { return artifactBytes_; }
  // Files and directories a task may make (filesCap); 0: no cap.
  std::int64_t fileLimit() const { return fileCount_; }

  // Asks the engine whether it answers, within its ping bound.
  Status pingEngine(const Context& ctx) const;
  // See ContainerEngine::countFailuresIn; call before the first task.
  void countEngineFailuresIn(std::shared_ptr<Counter> counter);
  // Where the warm and cold starts and the ready sandboxes are counted; call
  // before start().
  void countStartsIn(std::shared_ptr<RunnerStats> stats);
  // The pool, once start() has made one; for tests and benchmarks.
  WarmPool* warmPool() const { return pool_.get(); }
  // What tasks left, being removed; for tests and benchmarks.
  Removals& removals() const { return *removals_; }

 private:
  CodeExecutor(const Config& cfg, CodeConfig ccfg, std::shared_ptr<ContainerEngine> engine, std::int64_t memBytes,
               std::int64_t outputBytes, std::int64_t diskBytes, std::int64_t artifactBytes, std::int64_t fileCount);
  Result<std::string> runTask(const Context& ctx, const CommandRequest& req, const LogCallback& cb) const;
  // Runs the stages in order in `workspace`, the first that fails ending the
  // task; the run stage in `sandbox` when one is given.
  Status runStages(const Context& ctx, std::vector<TaskStage>& stages, const std::string& workspace,
                   const WarmSandbox* sandbox, const LogCallback& cb) const;
  // A sandbox, when the task can run in one and one is ready; the caller
  // discards it. `named` gives whether it took the task's container name, a
  // rename that goes on beside the task.
  std::optional<WarmSandbox> claimSandbox(const TaskPlan& plan, const std::vector<TaskStage>& stages,
                                          const std::string& taskID, std::future<bool>& named) const;
  StageLimits stageLimits() const;
  // Hands a used sandbox to the removals once its rename has ended.
  void discardUsed(WarmSandbox sandbox, const std::string& taskID, std::future<bool>& named) const;

  // Of the runner's settings the executor keeps only where its files go and a
  // storage client made from them: that client alone holds the token.
  const std::string workspaceBase_;
  const std::string artifactTmp_;
  const ArtifactStorage uploader_;
  const CodeConfig ccfg_;
  const std::shared_ptr<ContainerEngine> engine_;
  const std::int64_t memBytes_;
  const std::int64_t outputBytes_;
  const std::int64_t diskBytes_;
  const std::int64_t artifactBytes_;
  // Shared with the stages and the sandbox factory; finished by stop().
  const std::shared_ptr<Removals> removals_;
  const std::size_t mostPendingRemovals_;
  const std::int64_t fileCount_;
  std::shared_ptr<RunnerStats> stats_;  // may be null
  // Set by start() before the first task and read-only from then on; stop()
  // empties the pool and the factory's removals.
  std::map<std::string, StageSpec, std::less<>> warmStages_;  // by language
  std::shared_ptr<EngineSandboxFactory> factory_;
  std::unique_ptr<WarmPool> pool_;
};

// The error of a task whose deadline passed while its artifacts were zipped or uploaded.
inline constexpr std::string_view kArtifactTimeLimitMessage = "time limit exceeded while collecting artifacts";

// The regular files below `root` as relative paths, depth first with siblings
// in byte order, and their apparent sizes added up. Symbolic links and special
// files are skipped and never followed; a root that is missing or not a
// directory holds no files.
struct ArtifactFiles {
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;  // apparent sizes, a file with several names once
};
Result<ArtifactFiles> collectArtifactFiles(const std::string& root);

// Where workspaces are made: the trimmed `ArtifactTmp` (the settings default it
// to ~/.cache). NewCodeExecutor warns when other host users can reach into it.
std::string workspaceBase(const Config& cfg);

}  // namespace ombrel
