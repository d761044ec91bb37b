// The open-file and process rlimits every container of the runner is given
// explicitly. Left unset, Docker hands a container its own daemon's limits,
// while Podman sets 1048576 of each as root: an engine without
// CAP_SYS_RESOURCE cannot raise its hard limits that far, and no container
// starts. Values no higher than the runner's own keep the two alike.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/executor/container_engine.h"

namespace ombrel {

// The host's figures the values come from.
struct HostProcessLimits {
  std::uint64_t nofileHard = 0;  // the runner's RLIMIT_NOFILE hard limit (RLIM_INFINITY: none)
  std::uint64_t nprocHard = 0;   // its RLIMIT_NPROC hard limit (RLIM_INFINITY: none)
  std::optional<std::uint64_t> pidMax;  // /proc/sys/kernel/pid_max; nothing when unreadable
};

// "nofile" and "nproc", each with soft = hard. nofile is the runner's own
// hard limit: where the engine runs beside the runner, what Docker gives a
// container by inheritance. nproc is the runner's own capped at pid_max, a
// count the user's processes cannot reach anyway: RLIMIT_NPROC counts every
// process of the user on the host, not the container's (the pids limit does
// that), so a lower value would let one task's processes fail another's forks.
std::vector<Ulimit> processRlimits(const HostProcessLimits& host);

// processRlimits of this process and host, read once.
const std::vector<Ulimit>& processRlimits();

}  // namespace ombrel
