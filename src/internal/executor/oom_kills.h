// How many times the kernel killed a process of a container for its memory
// limit, read from the container's memory cgroup on the host. The engine
// records a memory kill only for the container's main process; a program run
// by an exec beside it is killed without the engine's notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel {

// The oom_kill count of the memory cgroup of process `pid` (cgroup v1's
// memory.oom_control, or v2's memory.events); nullopt when it cannot be read.
// The roots are those of the host unless a test gives its own.
std::optional<std::int64_t> oomKills(std::int64_t pid, const std::string& procRoot = "/proc",
                                     const std::string& cgroupRoot = "/sys/fs/cgroup");

}  // namespace ombrel
