// Readers of host and process figures from a Linux process-information tree
// (normally "/proc", or a host's tree mounted elsewhere), plus the system
// information and file-system statistics calls. Each reader fails on its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace ombrel {

// Aggregate CPU time of the host in any unit; only differences matter.
struct CpuTimes {
  double total = 0;  // all states, guest time excluded (already counted in user)
  double busy = 0;   // total less idle and iowait
};
Result<CpuTimes> readCpuTimes(const std::string& procRoot);
// Busy share between two samples, 0..100.
double cpuBusyPercent(const CpuTimes& prev, const CpuTimes& cur);

struct LoadAverages {
  double m1 = 0, m5 = 0, m15 = 0;
};
// From loadavg, else from the system information call.
Result<LoadAverages> readLoadAverages(const std::string& procRoot);

struct MemoryFigures {
  std::uint64_t total = 0, available = 0, used = 0;
  double percent = 0;
};
Result<MemoryFigures> readMemory(const std::string& procRoot);

struct DiskFigures {
  std::uint64_t total = 0, used = 0, available = 0;
  double percent = 0;
};
Result<DiskFigures> readDisk(const std::string& path);

// `procDir` is the process's own directory in the tree, e.g. "/proc/1234".
Result<std::int64_t> readProcessRSS(const std::string& procDir);
// CPU time (user + system + block-I/O delay) over the process's whole life, in
// percent of one CPU; may exceed 100.
Result<double> readProcessCPUPercent(const std::string& procRoot, const std::string& procDir);

struct ProcessTimes {
  double cpuSeconds = 0;           // user + system
  double blockIODelaySeconds = 0;  // 0 where the kernel does not account it
  double startSinceBoot = 0;       // seconds after the host booted
};
Result<ProcessTimes> readProcessTimes(const std::string& procDir);
// When the host booted, in seconds since the Unix epoch.
Result<double> readBootTime(const std::string& procRoot);
// Descriptors the process holds open.
Result<std::int64_t> countOpenFds(const std::string& procDir);

// Threads of this process right now, at least 1.
std::int64_t countOwnThreads();

// Logical CPUs in this process's affinity set, at least 1.
int affinityCPUCount();

}  // namespace ombrel
