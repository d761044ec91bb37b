// What the host's memory cgroup of a container's process tells about the
// container. The engine records a memory kill only for the container's main
// process; a program run by an exec beside it is killed without the engine's
// notice, and what that program leaves running is known only here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel {

// The roots of the host's /proc and cgroup trees, unless a test gives its own.
struct HostRoots {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

struct MemoryCgroup {
  std::string dir;  // on the host
  bool v2 = false;
};

// The memory cgroup of process `pid`; nullopt when it cannot be read.
std::optional<MemoryCgroup> memoryCgroup(std::int64_t pid, const HostRoots& roots = {});
// Its oom_kill count; nullopt once the cgroup is gone.
std::optional<std::int64_t> oomKills(const MemoryCgroup& cgroup);

// The oom_kill count of the memory cgroup of process `pid` (cgroup v1's
// memory.oom_control, or v2's memory.events); nullopt when it cannot be read.
std::optional<std::int64_t> oomKills(std::int64_t pid, const HostRoots& roots = {});

// Whether a live process other than `pid` is in the memory cgroup of `pid`
// (zombies are not); nullopt when it cannot be read.
std::optional<bool> othersInCgroup(std::int64_t pid, const HostRoots& roots = {});

// Whether this process is in the host's PID namespace, where the engine's
// containers' processes are to be seen; nullopt when it cannot be told. A
// runner in a container of its own (without --pid host) is not.
std::optional<bool> inHostPidNamespace(const HostRoots& roots = {});

}  // namespace ombrel
