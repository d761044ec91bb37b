// Whether the engine sees the workspace base at the runner's own path. The
// engine bind-mounts each workspace by its path, resolved on the engine's host:
// a runner in a container of its own, whose state folder is mounted at another
// path (or not at all), would hand every task an empty folder.
#pragma once

#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "internal/config/code_config.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

// Writes a marker file in `base` (made, mode 0700, when missing), then runs a
// container of the image bash tasks use that mounts `base` at the same path
// and looks for the marker; removes both. The image is made available as the
// pull policy says. An error that names the fix when the marker is not seen.
Status checkBaseVisible(ContainerEngine& engine, const Context& ctx, const std::string& base, const CodeConfig& ccfg);

// Whether the engine may see another folder at `base`'s path than this
// process: the mount that holds it (from `mountinfo`, /proc/self/mountinfo's
// text) is a container's own layer (overlay), or a folder mounted from another
// path. A base on one of the host's own file systems, or bind-mounted at its
// own path, is seen alike by a local engine and needs no container to tell; a
// whole file system mounted into a container at another path is not told.
// `base` is absolute and resolved.
bool engineMayNotSeeBase(std::string_view mountinfo, const std::string& base);

// The same for this process's mounts, with `base` resolved (its nearest
// existing folder when it is missing).
bool engineMayNotSeeBase(const std::string& base);

}  // namespace ombrel
