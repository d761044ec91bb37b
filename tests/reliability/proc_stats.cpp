/*
 * Reads a process's descriptors, threads, memory and CPU time from /proc, afresh on each call.
 * When the process is gone, the two counts come back as 0 and the other figures as -1.
 */
#include "reliability/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ombrel::reliability {
namespace {

long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole name match; from "VmRSS: 1234 kB" the number is read and the unit
    // left.
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    long value = -1;
    rest >> value;
    return value;
  }
  return -1;
}

}  // namespace

std::size_t openFds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  // An error while stepping, such as the process exiting, ends the loop with the count so far.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t threadCount(pid_t pid) {
  const long n = statusField(pid, "Threads");
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

long residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }
long peakResidentKiB(pid_t pid) { return statusField(pid, "VmHWM"); }

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " leaves field 3 first, hence the count from 3. Fields 14 and 15 are clock ticks:
  // 150 + 50 at 100 per second make 2.0.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace ombrel::reliability
