/*
 * Turns the engine's description of itself into success or an error the operator can act on.
 * checkEngineLimits asks the engine once and passes the answer to limitsApply, which does no I/O
 * and judges from its two arguments alone. There the rootless set-ups that rule limits out are
 * tested before the reported support, so a favourable report cannot hide them.
 */
#include "internal/executor/engine_limits.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/try.h"

namespace ombrel {
namespace {

constexpr const char* kRootlessFix =
    "run the engine as root, or rootless on cgroup v2 with the systemd cgroup manager and the memory, cpu and pids "
    "controllers delegated to its user";
constexpr const char* kHostFix = "enable the memory, cpu and pids cgroup controllers on the engine's host";

// "memory", "memory and pids", "memory, CPU and pids".
std::string joinNames(const std::vector<std::string>& names) {
  if (names.size() <= 1) return names.empty() ? std::string() : names.front();
  // For three names, head holds "memory" and "CPU", giving "memory, CPU" before " and pids"; the
  // early return keeps end() - 1 off an empty vector.
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return fmt::format("{} and {}", fmt::join(head, ", "), names.back());
}

}  // namespace

Status limitsApply(const LimitSupport& engine, const HostConfig& wanted) {
  struct Limit {
    const char* name;
    bool set, supported;
  };
  // Only a positive value counts as set, so 0 or a negative one asks nothing of the engine.
  const Limit limits[] = {{"memory", wanted.Memory > 0, engine.memory},
                          {"CPU", wanted.NanoCPUs > 0, engine.cpuQuota},
                          {"pids", wanted.PidsLimit > 0, engine.pids}};
  std::vector<std::string> set, missing;
  for (const Limit& l : limits) {
    if (!l.set) continue;
    set.emplace_back(l.name);
    if (!l.supported) missing.emplace_back(l.name);
  }
  if (set.empty()) return {};
  // A rootless engine has cgroups of its own only on v2, through systemd;
  // elsewhere its /info may still report the host's controllers.
  std::string why;
  // Off v1, an empty driver name is not held against the engine: the reported support decides.
  if (engine.rootless && engine.cgroupVersion == "1") {
    why = "it runs rootless on cgroup v1";
  } else if (engine.rootless && !engine.cgroupDriver.empty() && engine.cgroupDriver != "systemd") {
    why = fmt::format("it runs rootless with the {} cgroup manager", engine.cgroupDriver);
  }
  if (!why.empty()) {
    // Names every wanted limit, not just those reported missing, since the report carries no
    // weight here.
    return fail(fmt::format("the container engine cannot apply the {} limits of tasks: {}; {}", joinNames(set), why,
                            kRootlessFix));
  }
  if (missing.empty()) return {};
  return fail(fmt::format(
      "the container engine cannot apply the {} limits of tasks: its /info says it has no "
      "support for them{}; {}",
      joinNames(missing), engine.rootless ? " (it runs rootless)" : "", engine.rootless ? kRootlessFix : kHostFix));
}

Status checkEngineLimits(ContainerEngine& engine, const Context& ctx, const HostConfig& wanted) {
  ASSIGN_OR_RETURN(const LimitSupport support, engine.limitSupport(ctx));
  return limitsApply(support, wanted);
}

}  // namespace ombrel
