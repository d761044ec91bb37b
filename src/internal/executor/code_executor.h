// The runner's executor for source code. Each task gets a private workspace on
// the host holding its code (and dependency file); an optional install stage
// and the run stage execute in containers of the local engine that mount it;
// on success the files the code left in its artifacts folder are zipped and
// uploaded. The workspace is removed before the task's result is returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/config/config.h"
#include "common/runner/executor.h"
#include "internal/config/code_config.h"
#include "internal/languages/languages.h"

namespace ombrel {

class DockerClient;

class CodeExecutor : public Executor, public VariableProvider {
 public:
  // Sets up the engine client from `ccfg.DockerHost`, pings the engine, then
  // parses `ccfg.Memory`; an unreachable engine, or one that does not answer
  // the ping within the client's bound, is reported first. Then it removes
  // what runners that died left behind (leftovers.h) and logs how much.
  static Result<std::unique_ptr<CodeExecutor>> NewCodeExecutor(const Config& cfg, const CodeConfig& ccfg);

  // For tests: uses a client made elsewhere (reachable or not) and skips the
  // ping; the memory limit is parsed as in NewCodeExecutor.
  static Result<std::unique_ptr<CodeExecutor>> newCodeExecutorWithClient(const Config& cfg, const CodeConfig& ccfg,
                                                                         std::shared_ptr<DockerClient> cli);

  // Thread-safe: concurrent calls share only read-only settings and the client.
  CommandStatus Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) override;
  std::vector<VariableSpec> Variables() const override;

  // Zips and uploads the regular files below `artifactsDir`, giving the
  // artifact ID, or "" when there is no file (then nothing is sent). The copy
  // and its archive are made under `storageBase` (empty: ArtifactTmp).
  Result<std::string> uploadArtifacts(const Context& ctx, const std::string& artifactsDir, const LogCallback& cb,
                                      const std::string& storageBase = {}) const;

  std::int64_t memoryLimit() const { return memBytes_; }

 private:
  CodeExecutor(Config cfg, CodeConfig ccfg, std::shared_ptr<DockerClient> cli, std::int64_t memBytes);
  Result<std::string> runTask(const Context& ctx, const CommandRequest& req, const LogCallback& cb) const;

  const Config baseConfig_;
  const CodeConfig ccfg_;
  const std::shared_ptr<DockerClient> cli_;
  const std::int64_t memBytes_;
};

// The environment of the install stage (`base`) and of the run stage (`run`:
// the base entries, then one entry per task variable with a non-blank name, in
// the request's order, duplicates kept).
struct TaskEnvironment {
  std::vector<std::string> base;
  std::vector<std::string> run;
};
TaskEnvironment buildTaskEnvironment(const LanguageSpec& lang, const std::vector<TaskVariable>& vars);

// The regular files below `root` as relative paths, depth first with siblings
// in byte order. Symbolic links and special files are skipped and never
// followed; a root that is missing or not a directory holds no files.
Result<std::vector<std::string>> collectArtifactFiles(const std::string& root);

// Where workspaces are made: the trimmed `ArtifactTmp`, else $TMPDIR, else "/tmp".
std::string workspaceBase(const Config& cfg);

}  // namespace ombrel
