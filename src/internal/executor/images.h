// Making a task's image available on the engine before its first container,
// as the pull policy asks.
#pragma once

#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/runner/executor.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

// Policies (trimmed, any case): "never" makes no engine call, "always" pulls,
// "if-not-present" or empty pulls only when the image cannot be inspected.
// Anything else is "unknown pull policy: %q" with the policy as given.
Status ensureImage(ContainerEngine& engine, const Context& ctx, std::string_view image, std::string_view policy,
                   const LogCallback& cb);

// Pulls the image, telling the task's user through `cb` (may be empty).
Status pullImage(ContainerEngine& engine, const Context& ctx, std::string_view image, const LogCallback& cb);

}  // namespace ombrel
