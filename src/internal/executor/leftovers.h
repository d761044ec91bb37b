// What runners that died without their clean-up (killed, out of memory, power
// loss) left behind: their task containers on the engine and their workspaces
// on disk. Ownership is decided by the workspace locks alone (see
// workspace.h): several runners may share one engine and one base, even under
// the same name, and what a live one holds is never touched.
#pragma once

#include <string>

#include "common/base/context.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

struct LeftoverCounts {
  int containers = 0;
  int workspaces = 0;
};

// Removes the workspaces under `base` whose lock is free (with their files
// folders and locks), and the containers labelled with a workspace whose lock
// is free, or with one in `base` whose workspace and lock are both gone.
// Containers without the label are never looked at. Best effort: a failure to list the containers is
// logged and the workspaces are removed all the same.
LeftoverCounts removeLeftovers(const Context& ctx, ContainerEngine& engine, const std::string& base);

}  // namespace ombrel
