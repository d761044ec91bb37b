#include "internal/executor/code_executor.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/artifact_folder_storage/artifact_folder_storage.h"
#include "common/base/dir_entries.h"
#include "common/base/files.h"
#include "common/base/unique_fd.h"
#include "common/base/logger.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "internal/executor/docker/client.h"
#include "internal/executor/images.h"
#include "internal/executor/leftovers.h"
#include "internal/executor/stage.h"
#include "common/base/memory_size.h"
#include "internal/executor/workspace.h"
#include "internal/vars/vars.h"

namespace ombrel {
namespace {

// What a task asks for, decided from its variables and the settings before
// anything touches the disk or the engine.
struct TaskPlan {
  LanguageSpec lang;
  std::string image;
  std::string network;
  bool upload = true;
  std::vector<std::string> deps;
  std::optional<std::string> depsFile;  // untrimmed; set only when not blank
};

// The settings choose the run network; a task may only pick one the operator
// named, so that "host" or "container:<other>" cannot take it out of its box.
Status checkTaskNetwork(const std::string& asked, const CodeConfig& ccfg) {
  if (asked.empty()) return {};
  std::vector<std::string> allowed = {"none", "bridge"};
  for (const auto& name : {trimmed(ccfg.Network), trimmed(ccfg.InstallNetwork)})
    if (!name.empty()) allowed.push_back(name);
  std::ranges::move(splitList(ccfg.allowedNetworks, ','), std::back_inserter(allowed));
  if (std::ranges::find(allowed, asked) != allowed.end()) return {};
  std::ranges::sort(allowed);
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  return fail(fmt::format("CODE_NETWORK {} is not allowed (allowed: {})", quote(asked), fmt::join(allowed, ", ")));
}

// Without allowed_images any image goes, as before; with it, the task's image
// must match a pattern, unless it is one the settings or the catalogue name.
Status checkTaskImage(const std::string& asked, const std::string& chosen, const CodeConfig& ccfg) {
  const auto patterns = splitList(ccfg.allowedImages, ',');
  if (asked.empty() || patterns.empty()) return {};
  auto named = [&](const std::string& image) {
    return std::ranges::any_of(ccfg.Images, [&](const auto& entry) { return trimmed(entry.second) == image; }) ||
           std::ranges::any_of(languageNames(), [&](const std::string& name) { return findLanguage(name)->Image == image; });
  };
  // Without FNM_PATHNAME, "*" also spans the "/" of a repository path.
  auto matches = [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), chosen.c_str(), 0) == 0; };
  if (named(chosen) || std::ranges::any_of(patterns, matches)) return {};
  return fail(fmt::format("CODE_IMAGE {} is not allowed (allowed: {})", quote(asked), fmt::join(patterns, ", ")));
}

Result<TaskPlan> planTask(const VarMap& vars, const CodeConfig& ccfg) {
  auto lang = ResolveLanguage(firstNonEmpty({vars.getString("CODE_LANGUAGE"), ccfg.DefaultLanguage}));
  if (!lang) return std::unexpected(lang.error());
  TaskPlan plan{.lang = std::move(*lang)};
  auto configured = ccfg.Images.find(plan.lang.Name);
  plan.image = firstNonEmpty({vars.getString("CODE_IMAGE"),
                              configured != ccfg.Images.end() ? std::string_view(configured->second) : "",
                              plan.lang.Image});
  if (auto st = checkTaskImage(vars.getString("CODE_IMAGE"), plan.image, ccfg); !st) return std::unexpected(st.error());
  plan.network = firstNonEmpty({vars.getString("CODE_NETWORK"), ccfg.Network});
  if (auto st = checkTaskNetwork(vars.getString("CODE_NETWORK"), ccfg); !st) return std::unexpected(st.error());
  auto [upload, recognised] = vars.getBool("CODE_UPLOAD_ARTIFACTS");
  plan.upload = recognised ? upload : ccfg.uploadArtifactsEnabled();
  plan.deps = splitDeps(vars.getString("CODE_DEPS"));
  if (auto text = vars.raw("CODE_DEPS_FILE"); text && !isBlank(*text)) plan.depsFile = std::move(*text);
  return plan;
}

void notify(const LogCallback& cb, const std::string& message, const std::string& artifactID = "") {
  if (cb) cb(message, false, artifactID);
}

// A container user other than ours must read it, whatever the umask (a unit's
// UMask=0077) took away.
Status writeTaskFile(const std::string& path, std::string_view content) {
  return writeFile(path, content, 0644, ModeRule::Exact);
}

std::unexpected<Error> wrapped(std::string prefix, const Error& cause) {
  return std::unexpected(Error::wrap(std::move(prefix), cause));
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

// The entries of one directory; `path` is opened without following a link.
Result<std::vector<DirEntry>> readDirSorted(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(fileError("open", path, errno));
  return dirEntries(fd.get(), path);
}

// Holds one descriptor at a time, so a deep tree cannot exhaust them.
Status collectInto(const std::string& dir, const std::string& prefix, ArtifactFiles& out) {
  auto entries = readDirSorted(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.type == S_IFREG) {
      out.paths.push_back(std::move(rel));
      out.bytes += static_cast<std::uint64_t>(e.size);
    } else if (e.type == S_IFDIR) {
      if (auto st = collectInto(dir + "/" + e.name, rel, out); !st) return st;
    }
  }
  return {};
}

// A runtime the engine does not know would fail every task at its first
// create; it is a settings error, so it stops the start-up instead.
Status checkRuntimes(ContainerEngine& engine, const CodeConfig& ccfg) {
  if (ccfg.runtime.empty() && ccfg.installRuntime.empty()) return {};
  auto registered = engine.runtimeNames(Context::background());
  if (!registered) return std::unexpected(registered.error());
  for (const std::string& wanted : {ccfg.runtime, ccfg.installRuntime}) {
    if (wanted.empty() || std::ranges::find(*registered, wanted) != registered->end()) continue;
    return fail(fmt::format("runtime {} is not registered with the container engine (registered: {})", quote(wanted),
                            fmt::join(*registered, ", ")));
  }
  return {};
}

}  // namespace

std::string workspaceBase(const Config& cfg) { return trimmed(cfg.ArtifactTmp); }

TaskEnvironment buildTaskEnvironment(const LanguageSpec& lang, const std::vector<TaskVariable>& vars) {
  TaskEnvironment env;
  env.base = {"FORCE_COLOR=1", "ARTIFACT_DIR=/workspace/artifacts"};
  env.base.insert(env.base.end(), lang.Env.begin(), lang.Env.end());
  env.run = env.base;
  auto runnerSets = [&](std::string_view name) {
    return std::ranges::any_of(env.base, [&](std::string_view entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
  };
  for (const auto& v : vars) {
    std::string name = trimmed(v.Name);
    if (name.empty()) continue;
    if (!runnerSets(name)) {
      env.run.push_back(name + "=" + valueText(v.value));
    } else if (std::ranges::find(env.overridden, name) == env.overridden.end()) {
      env.overridden.push_back(std::move(name));
    }
  }
  return env;
}

Result<ArtifactFiles> collectArtifactFiles(const std::string& root) {
  struct stat st {};
  ArtifactFiles files;
  // A task may delete its own artifacts directory: it then left no files.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return files;
    return fail(fileError("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return files;
  if (auto walked = collectInto(root, "", files); !walked) return std::unexpected(walked.error());
  return files;
}

CodeExecutor::CodeExecutor(const Config& cfg, CodeConfig ccfg, std::shared_ptr<ContainerEngine> engine,
                           std::int64_t memBytes, std::int64_t outputBytes, std::int64_t diskBytes,
                           std::int64_t artifactBytes)
    : workspaceBase_(workspaceBase(cfg)),
      artifactTmp_(cfg.ArtifactTmp),
      uploader_(cfg.URL, cfg.Token),
      ccfg_(std::move(ccfg)),
      engine_(std::move(engine)),
      memBytes_(memBytes),
      outputBytes_(outputBytes),
      diskBytes_(diskBytes),
      artifactBytes_(artifactBytes) {}

Result<std::unique_ptr<CodeExecutor>> CodeExecutor::NewCodeExecutor(const Config& cfg, const CodeConfig& ccfg) {
  auto cli = DockerClient::create(ccfg.DockerHost);
  if (!cli) return std::unexpected(cli.error());
  if (auto pong = (*cli)->ping(Context::background()); !pong) return std::unexpected(pong.error());
  if (auto st = checkRuntimes(**cli, ccfg); !st) return std::unexpected(st.error());
  auto ex = newCodeExecutorWithClient(cfg, ccfg, *cli);
  if (!ex) return ex;
  // Before the first task, and only once the settings are known to be good,
  // so that a start-up that fails changes nothing.
  const auto removed = removeLeftovers(Context::background(), **cli, workspaceBase(cfg));
  if (removed.containers > 0 || removed.workspaces > 0)
    logf("Removed {} leftover container(s) and {} workspace(s)", removed.containers, removed.workspaces);
  // A base made by the runner is closed; one made by hand may not be, and
  // then a setuid file a task plants is within other host users' reach.
  if (const auto open = baseOpenToOthers(workspaceBase(cfg)))
    logf("Warning: other users can reach the workspace base {}: make it, or a directory above it, mode 0700", *open);
  return ex;
}

Result<std::unique_ptr<CodeExecutor>> CodeExecutor::newCodeExecutorWithClient(const Config& cfg,
                                                                              const CodeConfig& ccfg,
                                                                              std::shared_ptr<ContainerEngine> engine) {
  auto mem = sizeSetting("memory limit", ccfg.Memory);
  if (!mem) return std::unexpected(mem.error());
  // Unset, unlike the memory limit, which always has its default.
  auto output = capSetting("output limit", ccfg.outputLimit);
  if (!output) return std::unexpected(output.error());
  auto disk = capSetting("disk limit", ccfg.diskLimit);
  if (!disk) return std::unexpected(disk.error());
  auto artifacts = capSetting("artifact limit", ccfg.artifactLimit);
  if (!artifacts) return std::unexpected(artifacts.error());
  return std::unique_ptr<CodeExecutor>(
      new CodeExecutor(cfg, ccfg, std::move(engine), *mem, *output, *disk, *artifacts));
}

Status CodeExecutor::pingEngine(const Context& ctx) const { return engine_->ping(ctx); }

void CodeExecutor::countEngineFailuresIn(std::shared_ptr<Counter> counter) { engine_->countFailuresIn(std::move(counter)); }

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
  if (auto st = checkVariableNames(req.Variables); !st) return std::unexpected(st.error());
  const VarMap vars = buildVarMap(req.Variables);
  auto planned = planTask(vars, ccfg_);
  if (!planned) return std::unexpected(planned.error());
  const TaskPlan& plan = *planned;
  const LanguageSpec& lang = plan.lang;

  logf("code-exec: job={} language={} image={} deps={} deps_file={}", req.CommandID, lang.Name, plan.image,
       plan.deps.size(), boolText(plan.depsFile.has_value()));
  notify(cb, fmt::format("Preparing code job: language={} image={}", lang.Name, plan.image));

  // Owns the directory from here on: it is removed on every way out.
  auto ws = Workspace::create(workspaceBase_);
  if (!ws) return wrapped("Failed to create workspace: ", ws.error());
  const std::string& root = ws->path();
  // Container users other than ours must be able to write here; best effort.
  ::chmod(root.c_str(), 0777);

  if (auto st = writeTaskFile(joinPath(root, lang.FileName), req.Command); !st)
    return wrapped("Failed to write code file: ", st.error());

  const std::string artifactsDir = joinPath(root, "artifacts");
  if (auto st = makeDirs(artifactsDir, 0777); !st) return wrapped("Failed to create artifacts dir: ", st.error());
  ::chmod(artifactsDir.c_str(), 0777);  // the umask may have taken bits away

  if (plan.depsFile) {
    if (lang.DepsFileName.empty()) return fail(fmt::format("CODE_DEPS_FILE is not supported for language {}", quote(lang.Name)));
    if (auto st = writeTaskFile(joinPath(root, lang.DepsFileName), *plan.depsFile); !st)
      return wrapped("Failed to write deps file: ", st.error());
  }

  std::string installCmd;
  if (!plan.deps.empty() || plan.depsFile) {
    if (!lang.InstallCmd) return fail(fmt::format("dependencies are not supported for language {}", quote(lang.Name)));
    installCmd = lang.InstallCmd(plan.deps, plan.depsFile.has_value());
  }

  if (auto st = ensureImage(*engine_, ctx, plan.image, ccfg_.PullPolicy, cb); !st)
    return wrapped(fmt::format("Failed to prepare image {}: ", plan.image), st.error());

  const TaskEnvironment env = buildTaskEnvironment(lang, req.Variables);
  for (const auto& name : env.overridden)
    notify(cb, fmt::format("Warning: task variable {} is ignored: the runner sets it for the program", name));
  const StageLimits limits{.user = ccfg_.User, .cpus = ccfg_.CPUs, .pidsLimit = ccfg_.PidsLimit,
                           .memoryBytes = memBytes_, .diskBytes = diskBytes_};
  const std::string diskKillNotice =
      diskBytes_ > 0 ? fmt::format("Killed: the task reached its disk limit ({})", trimmed(ccfg_.diskLimit)) : "";

  // One cap for both stages: the install's output counts too.
  const auto outputCap = outputBytes_ > 0 ? std::make_shared<OutputCap>(outputBytes_) : nullptr;

  std::string runCmd = lang.RunCmd;
  std::string runNetwork = plan.network;
  std::string runRuntime = ccfg_.runtime;
  if (!installCmd.empty() && lang.DepsInWorkspace) {
    notify(cb, "Installing dependencies...");
    StageSpec install{.name = req.CommandID + "-deps", .image = plan.image, .command = installCmd,
                      .network = ccfg_.InstallNetwork, .workspace = root, .runtime = ccfg_.installRuntime,
                      .env = env.base, .outputCap = outputCap,
                      .memoryKillNotice = fmt::format(
                          "Killed: the dependency install reached its memory limit ({})", ccfg_.Memory),
                      .diskKillNotice = diskKillNotice};
    auto code = runStage(engine_, limits, ctx, install, cb);
    if (!code) return wrapped("Dependency install failed: ", code.error());
    if (*code != 0) return fail(fmt::format("Dependency install failed with exit code {}", *code));
  } else if (!installCmd.empty()) {
    // One stage does both, so it needs the network the install needs.
    runCmd = installCmd + " && " + lang.RunCmd;
    runNetwork = ccfg_.InstallNetwork;  // and the runtime, for the same reason
    runRuntime = ccfg_.installRuntime;
  }

  notify(cb, fmt::format("Running {} code (network={})...", lang.Name, runNetwork));
  StageSpec run{.name = req.CommandID, .image = plan.image, .command = runCmd, .network = runNetwork,
                .workspace = root, .runtime = runRuntime, .env = env.run, .outputCap = outputCap,
                .memoryKillNotice = fmt::format("Killed: the program reached its memory limit ({})", ccfg_.Memory),
                .diskKillNotice = diskKillNotice};
  auto code = runStage(engine_, limits, ctx, run, cb);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return fail(fmt::format("Code failed with exit code {}", *code));
  logf("code-exec: job={} completed exit_code={}", req.CommandID, 0);

  if (!plan.upload) return std::string();
  // The archive shares the workspace's lifetime and lock, so that it never
  // outlives the task, and whatever a killed runner left goes with its workspace.
  auto id = uploadArtifacts(ctx, artifactsDir, cb, ws->filesPath());
  if (!id && id.error().kind() == Error::Kind::DeadlineExplained) return id;
  if (!id) return wrapped("Artifact upload failed: ", id.error());
  return id;
}

Result<std::string> CodeExecutor::uploadArtifacts(const Context& ctx, const std::string& artifactsDir,
                                                  const LogCallback& cb, const std::string& storageBase) const {
  auto files = collectArtifactFiles(artifactsDir);
  if (!files) return std::unexpected(files.error());
  if (files->paths.empty()) return std::string();
  if (artifactBytes_ > 0 && files->bytes > static_cast<std::uint64_t>(artifactBytes_))
    return fail(fmt::format("the artifacts take {} bytes, more than the artifact_limit of {} bytes", files->bytes,
                            artifactBytes_));
  notify(cb, fmt::format("Uploading {} artifact file(s)...", files->paths.size()));

  // Zipped straight from the workspace: the container is gone, and the walk
  // opens every file and directory without following links.
  ArtifactFolderStorage storage(uploader_, storageBase.empty() ? artifactTmp_ : storageBase);
  auto id = storage.pushDir(ctx, artifactsDir);
  // Stored or not, an artifact that came after the deadline goes with no status.
  if (ctx.deadlineExceeded()) return fail(Error(std::string(kArtifactTimeLimitMessage), Error::Kind::DeadlineExplained));
  if (!id) return std::unexpected(id.error());
  notify(cb, fmt::format("Artifact uploaded: {}", *id), *id);
  return id;
}

}  // namespace ombrel
