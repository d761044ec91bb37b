// Warm sandboxes on the engine: containers made as a language's run stage
// would make them, whose main process only waits, so that a task's program
// can start in one through an exec instead of a container of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/mutex.h"
#include "common/runner/executor.h"
#include "internal/config/code_config.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/removals.h"
#include "internal/executor/stage.h"
#include "internal/executor/warm_pool.h"
#include "internal/executor/workspace.h"

namespace ombrel {

// The run stage of a task of `language` with no dependencies and no variables:
// what a sandbox of that language is made as. Its name and workspace are unset.
Result<StageSpec> warmRunStage(const CodeConfig& ccfg, const std::string& language, std::int64_t diskBytes);

// Makes sandboxes on the engine, each with a fresh locked workspace that it
// owns until the sandbox is discarded. Discards go to `removals`, so that a
// task's status need not wait for its container's removal; whoever owns
// `removals` finishes them.
class EngineSandboxFactory : public SandboxFactory {
 public:
  // `sandboxStages`: the warmRunStage of every language kept warm.
  EngineSandboxFactory(std::shared_ptr<ContainerEngine> engine, std::map<std::string, StageSpec> sandboxStages,
                       StageLimits limits, std::string workspaceBase, std::string pullPolicy,
                       std::shared_ptr<Removals> removals);

  Result<WarmSandbox> make(const Context& ctx, const std::string& language) override;
  // Hands the sandbox's container and workspace to the removals.
  void discard(const WarmSandbox& sandbox) override EXCLUDES(mu_);

 private:
  const std::shared_ptr<ContainerEngine> engine_;
  const std::map<std::string, StageSpec> sandboxStages_;
  const StageLimits limits_;
  const std::string workspaceBase_;
  const std::string pullPolicy_;
  const std::shared_ptr<Removals> removals_;

  // Whether sandboxes of `language` wait for an exec rather than on a channel.
  bool execOnly(const std::string& language) const EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Workspace> workspaces_ GUARDED_BY(mu_);  // by container ID
  std::set<std::string> execOnly_ GUARDED_BY(mu_);                // languages
};

// Whether the host shows that the sandbox's container has ended since it was
// made (stopped by hand, or by an engine restart). False where the host
// cannot tell.
bool sandboxEnded(const WarmSandbox& sandbox);

// Runs the run stage `stage` (its workspace the sandbox's) in `sandbox` through
// an exec with the command, working directory, user and environment its own
// container would have, its output through the stage's cap to `cb`. Gives the
// exit code, or an error as runExec's; once the context has ended, or the exec
// failed, the container has been stopped. The notices of a memory or disk
// kill follow the output as a cold stage's do. The stage's environment is
// moved into the exec.
Result<std::int64_t> runInSandbox(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                                  const Context& ctx, StageSpec stage, const WarmSandbox& sandbox,
                                  const LogCallback& cb);

}  // namespace ombrel
