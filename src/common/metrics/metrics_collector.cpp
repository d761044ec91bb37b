/*
 * Answers a metrics request from a cached measurement while that is young enough, and otherwise
 * measures host and process again under an exclusive lock. A cached answer is copied, and the task
 * figures, status, uptime and thread estimate are brought up to date on the copy. The CPU share is
 * measured against a baseline that all collectors in the program share. A figure that cannot be
 * read leaves its field unset, and the rest of the response stands.
 */
#include "common/metrics/metrics_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/base/thread_tally.h"
#include "common/metrics/host_stats.h"

namespace ombrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An empty HOST_PROC counts as unset; otherwise paths such as "/stat" would start at the file
// system's root.
std::string procRootFromEnv() {
  const char* v = std::getenv("HOST_PROC");
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string("/proc");
}

// Host CPU share since the previous fresh measurement of any collector, so the
// figure never needs a sampling sleep.
class CpuBaseline {
 public:
  explicit CpuBaseline(const std::string& procRoot) {
    if (auto t = readCpuTimes(procRoot)) prev_ = *t;
  }

  // Fails when this or the previous sample is missing; a good sample always
  // becomes the next baseline.
  std::optional<double> share(const std::string& procRoot) {
    auto cur = readCpuTimes(procRoot);
    if (!cur) return std::nullopt;
    MutexLock lock(mu_);
    std::optional<double> result;
    if (prev_) result = cpuBusyPercent(*prev_, *cur);
    prev_ = *cur;
    return result;
  }

 private:
  Mutex mu_;
  std::optional<CpuTimes> prev_ GUARDED_BY(mu_);
};

// Both taken at program start: the first CPU share covers the time since then,
// and the CPU count is the affinity set the program was started with.
CpuBaseline cpuBaseline(procRootFromEnv());
const int kStartupCpuCount = affinityCPUCount();

// 1500000000 ns become 1 second and 500000000 nanos. The time must not lie before the epoch: the
// remainder would be negative, and Timestamp wants nanos from 0 up.
void setTimestamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts->set_seconds(ns / 1'000'000'000);
  ts->set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

MetricsCollector::MetricsCollector(std::chrono::nanoseconds cacheTTL)
    : MetricsCollector(cacheTTL, procRootFromEnv(), [] { return SteadyClock::now(); }) {}

// Members are initialized in the order the class declares them, so now_ has to be declared before
// started_, which calls it.
MetricsCollector::MetricsCollector(std::chrono::nanoseconds cacheTTL, std::string procRoot, SteadyNow now)
    : cacheTTL_(cacheTTL), now_(std::move(now)), started_(now_()), procRoot_(std::move(procRoot)) {}

MetricsCollector::Response MetricsCollector::Collect(std::int64_t running, std::int64_t queued, std::int64_t total,
                                                     std::int64_t failed) {
  {
    ReaderMutexLock lock(mu_);
    if (auto r = servable(now_())) {
      enrich(*r, running, queued, total, failed);
      return std::move(*r);
    }
  }
  // Measuring under the exclusive lock lets one caller do the work while the others wait and then
  // find its result.
  WriterMutexLock lock(mu_);
  if (auto r = servable(now_())) {  // another caller may have refreshed meanwhile
    enrich(*r, running, queued, total, failed);
    return std::move(*r);
  }
  cached_ = collectFresh(running, queued, total, failed);
  // Stamped after the measurement, so the time that took does not shorten the cache's life.
  lastPoll_ = now_();
  return *cached_;
}

// Call with mu_ held, shared or exclusive. Returns a copy that the caller may change. The
// comparison is strict, so a TTL of 0 never serves from the cache.
std::optional<MetricsCollector::Response> MetricsCollector::servable(SteadyClock::time_point now) const {
  if (cached_ && now - lastPoll_ < cacheTTL_) return cached_;
  return std::nullopt;
}

void MetricsCollector::enrich(Response& r, std::int64_t running, std::int64_t queued, std::int64_t total,
                              std::int64_t failed) const {
  namespace wire = solvarin::runner::v1;
  r.set_status(running > 0 ? wire::RUNNER_STATUS_BUSY : wire::RUNNER_STATUS_IDLE);
  r.set_tasks_running(static_cast<std::int32_t>(running));
  r.set_tasks_queued(static_cast<std::int32_t>(queued));
  r.set_tasks_total(total);
  r.set_tasks_failed(failed);
  // Estimates the threads without reading /proc again: 20 counted at the poll, with the tally gone
  // from 7 to 9 since, gives 22.
  r.set_goroutines(std::max<std::int64_t>(1, threadsAtPoll_ + ThreadTally::live() - tallyAtPoll_));
  r.set_uptime_seconds(std::chrono::duration_cast<std::chrono::seconds>(now_() - started_).count());
}

MetricsCollector::Response MetricsCollector::collectFresh(std::int64_t running, std::int64_t queued, std::int64_t total,
                                                          std::int64_t failed) {
  Response r;
  setTimestamp(r.mutable_collected_at(), std::chrono::system_clock::now());
  // Both values must be set before enrich, which works from them.
  threadsAtPoll_ = countOwnThreads();
  tallyAtPoll_ = ThreadTally::live();
  r.set_cpu_cores(kStartupCpuCount);
  enrich(r, running, queued, total, failed);
  // Call this once per measurement: share moves the baseline, so a second call would cover almost
  // no time.
  if (auto cpu = cpuBaseline.share(procRoot_)) r.set_cpu_percent(*cpu);
  if (auto load = readLoadAverages(procRoot_)) {
    r.set_load_1m(load->m1);
    r.set_load_5m(load->m5);
    r.set_load_15m(load->m15);
  }
  if (auto mem = readMemory(procRoot_)) {
    r.set_memory_total_bytes(mem->total);
    r.set_memory_available_bytes(mem->available);
    r.set_memory_used_bytes(mem->used);
    r.set_memory_percent(mem->percent);
  }
  if (auto disk = readDisk("/")) {
    r.set_disk_total_bytes(disk->total);
    r.set_disk_used_bytes(disk->used);
    r.set_disk_available_bytes(disk->available);
    r.set_disk_percent(disk->percent);
  }
  measureProcess(r);
  return r;
}

void MetricsCollector::measureProcess(Response& r) {
  std::optional<std::string> dir;
  {
    MutexLock lock(procMu_);
    if (!procInitd_) {
      // Attempted once: a process that cannot be found now will not appear later.
      const std::string candidate = procRoot_ + "/" + std::to_string(getpid());
      if (isDirectory(candidate)) procDir_ = candidate;
      procInitd_ = true;
    }
    // Copied so that the file reads below run without procMu_. If the directory was not found, the
    // process fields stay unset for this collector's whole life.
    dir = procDir_;
  }
  if (!dir) return;
  if (auto rss = readProcessRSS(*dir)) r.set_process_rss_bytes(*rss);
  if (auto cpu = readProcessCPUPercent(procRoot_, *dir)) r.set_process_cpu_percent(*cpu);
}

}  // namespace ombrel
