// Whether the engine can apply the limits every task container is given. An
// engine that cannot may still accept them and start the container without
// them (rootless Podman on cgroup v1 does), so the runner asks at start-up and
// refuses to run tasks unlimited.
#pragma once

#include "common/base/context.h"
#include "common/base/error.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

// An error naming the limits of `wanted` (Memory, NanoCPUs, PidsLimit; 0: not
// set) that `engine` cannot apply, and why; none when it can apply them all.
Status limitsApply(const LimitSupport& engine, const HostConfig& wanted);

// limitsApply with what the engine's /info says.
Status checkEngineLimits(ContainerEngine& engine, const Context& ctx, const HostConfig& wanted);

}  // namespace ombrel
