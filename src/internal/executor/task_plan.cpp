/*
 * Settles what a task runs in three steps that pass their results on: planTask picks language,
 * image and network and refuses what the settings forbid, buildTaskEnvironment merges the runner's
 * variables with the task's, and planStages combines both into container settings, one stage or an
 * install followed by the run. The functions share no state and report a refusal as an error for
 * the caller to pass on. Neither planning step measures the environment; checkEnvironmentSize does
 * that separately, on the list it is given.
 */
#include "internal/executor/task_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>

#include <algorithm>
#include <iterator>

#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

// The settings choose the run network; a task may only pick one the operator
// named, so that "host" or "container:<other>" cannot take it out of its box.
Status checkTaskNetwork(const std::string& asked, const CodeConfig& ccfg) {
  // Only the task's own wish is checked: with none, the network comes from the settings and needs
  // no entry in the list.
  if (asked.empty()) return {};
  std::vector<std::string> allowed = {"none", "bridge"};
  for (const auto& name : {trimmed(ccfg.Network), trimmed(ccfg.InstallNetwork)})
    if (!name.empty()) allowed.push_back(name);
  std::ranges::move(splitList(ccfg.allowedNetworks, ','), std::back_inserter(allowed));
  if (std::ranges::find(allowed, asked) != allowed.end()) return {};
  // std::unique drops only neighbouring duplicates, so the list is sorted first: with Network
  // "bridge" the message names bridge once.
  std::ranges::sort(allowed);
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  return fail(fmt::format("CODE_NETWORK {} is not allowed (allowed: {})", quote(asked), fmt::join(allowed, ", ")));
}

// Without allowed_images any image goes, as before; with it, the task's image
// must match a pattern, unless it is one the settings or the catalogue name.
Status checkTaskImage(const std::string& asked, const std::string& chosen, const CodeConfig& ccfg) {
  // `asked` is the task's variable and `chosen` the image that will run: the match is made on
  // `chosen`, while `asked` decides whether to check at all and is what the error quotes.
  const auto patterns = splitList(ccfg.allowedImages, ',');
  if (asked.empty() || patterns.empty()) return {};
  auto named = [&](const std::string& image) {
    return std::ranges::any_of(ccfg.Images, [&](const auto& entry) { return trimmed(entry.second) == image; }) ||
           std::ranges::any_of(languageNames(),
                               [&](const std::string& name) { return findLanguage(name)->Image == image; });
  };
  // Without FNM_PATHNAME, "*" also spans the "/" of a repository path.
  auto matches = [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), chosen.c_str(), 0) == 0; };
  if (named(chosen) || std::ranges::any_of(patterns, matches)) return {};
  return fail(fmt::format("CODE_IMAGE {} is not allowed (allowed: {})", quote(asked), fmt::join(patterns, ", ")));
}

}  // namespace

Result<TaskPlan> planTask(const VarMap& vars, const CodeConfig& ccfg) {
  ASSIGN_OR_RETURN(LanguageSpec lang,
                   ResolveLanguage(firstNonEmpty({vars.getString("CODE_LANGUAGE"), ccfg.DefaultLanguage})));
  TaskPlan plan{.lang = std::move(lang)};
  // The lookup uses the resolved name, not the task's spelling, so an alias finds the same
  // configured image.
  auto configured = ccfg.Images.find(plan.lang.Name);
  plan.image =
      firstNonEmpty({vars.getString("CODE_IMAGE"),
                     configured != ccfg.Images.end() ? std::string_view(configured->second) : "", plan.lang.Image});
  RETURN_IF_ERROR(checkTaskImage(vars.getString("CODE_IMAGE"), plan.image, ccfg));
  plan.network = firstNonEmpty({vars.getString("CODE_NETWORK"), ccfg.Network});
  RETURN_IF_ERROR(checkTaskNetwork(vars.getString("CODE_NETWORK"), ccfg));
  // A value getBool does not recognise counts as unset, and the setting decides.
  auto [upload, recognised] = vars.getBool("CODE_UPLOAD_ARTIFACTS");
  plan.upload = recognised ? upload : ccfg.uploadArtifactsEnabled();
  plan.deps = splitDeps(vars.getString("CODE_DEPS"));
  if (auto text = vars.raw("CODE_DEPS_FILE"); text && !isBlank(*text)) plan.depsFile = std::move(*text);
  return plan;
}

TaskEnvironment buildTaskEnvironment(const LanguageSpec& lang, const std::vector<TaskVariable>& vars) {
  TaskEnvironment env;
  env.base = {"FORCE_COLOR=1", "ARTIFACT_DIR=/workspace/artifacts"};
  env.base.insert(env.base.end(), lang.Env.begin(), lang.Env.end());
  env.run = env.base;
  // The "=" must follow the name directly: FORCE_COLOR matches FORCE_COLOR=1, while FORCE does
  // not, as a "_" comes after it. The size test keeps the index inside the entry.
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

Status checkEnvironmentSize(const std::vector<std::string>& env) {
  std::size_t total = 0;
  for (const std::string& entry : env) {
    // kEnvEntryLimit leaves out the NUL: an entry of 131071 bytes passes, one of 131072 is
    // refused.
    if (entry.size() > kEnvEntryLimit) {
      // The message carries the part before the "=", not the oversized value.
      const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      return fail(fmt::format("task variable {} is too large for the environment: {} bytes, the limit is {} bytes",
                              name, entry.size(), kEnvEntryLimit));
    }
    // The 1 is the terminating NUL. Eight entries of 131071 bytes add up to 1048576, just the
    // total limit, and pass; any ninth entry is refused.
    total += entry.size() + 1;
  }
  if (total > kEnvTotalLimit)
    return fail(
        fmt::format("the task's variables are too large for the environment: {} bytes in all, the limit is {} "
                    "bytes",
                    total, kEnvTotalLimit));
  return {};
}

Result<std::vector<TaskStage>> planStages(const TaskPlan& plan, const std::string& taskID, TaskEnvironment env,
                                          const CodeConfig& ccfg, std::int64_t diskBytes, std::int64_t fileCount) {
  const LanguageSpec& lang = plan.lang;
  if (plan.depsFile && lang.DepsFileName.empty())
    return fail(fmt::format("CODE_DEPS_FILE is not supported for language {}", quote(lang.Name)));
  std::string installCmd;
  if (!plan.deps.empty() || plan.depsFile) {
    if (!lang.InstallCmd) return fail(fmt::format("dependencies are not supported for language {}", quote(lang.Name)));
    installCmd = lang.InstallCmd(plan.deps, plan.depsFile.has_value());
  }
  const std::string diskKillNotice =
      diskBytes > 0 ? fmt::format("Killed: the task reached its disk limit ({})", trimmed(ccfg.diskLimit)) : "";
  const std::string filesKillNotice =
      fileCount > 0 ? fmt::format("Killed: the task reached its files limit ({})", fileCount) : "";

  std::vector<TaskStage> stages;
  // Built first because both shapes below need it, but pushed last: warmRunStage takes the last
  // stage as the run stage.
  StageSpec run{.name = taskID,
                .image = plan.image,
                .command = lang.RunCmd,
                .network = plan.network,
                .runtime = ccfg.runtime,
                .env = std::move(env.run),
                .memoryKillNotice = fmt::format("Killed: the program reached its memory limit ({})", ccfg.Memory),
                .diskKillNotice = diskKillNotice,
                .filesKillNotice = filesKillNotice};
  // A separate install gets env.base alone, so the task's variables do not reach it.
  if (!installCmd.empty() && lang.DepsInWorkspace) {
    stages.push_back({.role = StageRole::Install,
                      .announcement = "Installing dependencies...",
                      .container = {.name = taskID + "-deps",
                                    .image = plan.image,
                                    .command = installCmd,
                                    .network = ccfg.InstallNetwork,
                                    .runtime = ccfg.installRuntime,
                                    .env = std::move(env.base),
                                    .memoryKillNotice = fmt::format(
                                        "Killed: the dependency install reached its memory limit ({})", ccfg.Memory),
                                    .diskKillNotice = diskKillNotice,
                                    .filesKillNotice = filesKillNotice}});
  } else if (!installCmd.empty()) {
    // "&&" keeps the program from starting after a failed install. Both commands share the run
    // stage's environment, so here the installer sees the task's variables too.
    run.command = installCmd + " && " + lang.RunCmd;
    run.network = ccfg.InstallNetwork;
    run.runtime = ccfg.installRuntime;
  }
  // Composed after the branches, as run.network may have become the install network, and before
  // `run` is moved away.
  std::string announcement = fmt::format("Running {} code (network={})...", lang.Name, run.network);
  stages.push_back({.role = StageRole::Run, .announcement = std::move(announcement), .container = std::move(run)});
  return stages;
}

}  // namespace ombrel
