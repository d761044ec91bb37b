// What /proc shows about a running process, for checks that the runner's
// descriptors, threads and memory stay bounded.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ombrel::reliability {

std::size_t openFds(pid_t pid);
std::size_t threadCount(pid_t pid);
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
// User plus system CPU time the process has used so far, in seconds; -1 when unknown.
double cpuSeconds(pid_t pid);

}  // namespace ombrel::reliability
