/*
 * Turns a snapshot of the runner's counters and this process's own figures into the text answer
 * for one metrics scrape. Each render builds a new set of library families, fills them from the
 * plain numbers and serializes them in the order they were added, so nothing carries over from one
 * scrape to the next. Reading the process figures is a separate step whose result is passed in; a
 * figure left empty there means that its family is not created.
 */
#include "common/metrics/exposition.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <vector>

#include "common/metrics/host_stats.h"

namespace ombrel {
namespace {

// One scrape's families, filled from a snapshot. The runner keeps its own
// atomics (exact integers, and a histogram without a lock on the task's path),
// so the library's metrics live only for the scrape. The families are kept in
// the order they were added, which is the order of the answer: the registry
// would group them by type.
class Families {
 public:
  // Registers a family and notes its place in the answer. Use a name once per scrape: for a
  // repeated name of the same type the registry hands back the existing family, and `order_` would
  // then list it twice and print its samples twice.
  prometheus::Family<prometheus::Counter>& counter(const std::string& name, const std::string& help) {
    return keep(prometheus::BuildCounter().Name(name).Help(help).Register(registry_));
  }
  prometheus::Family<prometheus::Gauge>& gauge(const std::string& name, const std::string& help) {
    return keep(prometheus::BuildGauge().Name(name).Help(help).Register(registry_));
  }
  prometheus::Family<prometheus::Histogram>& histogram(const std::string& name, const std::string& help) {
    return keep(prometheus::BuildHistogram().Name(name).Help(help).Register(registry_));
  }

  // One family of a single unlabelled sample.
  void singleCounter(const std::string& name, const std::string& help, double v) {
    // Adding the empty label set creates the sample even when v is 0, so the counter is shown as 0
    // instead of being absent.
    counter(name, help).Add({}).Increment(v);
  }
  void singleGauge(const std::string& name, const std::string& help, double v) { gauge(name, help).Add({}).Set(v); }

  std::string serialize() const {
    std::vector<prometheus::MetricFamily> all;
    for (const auto* family : order_) {
      // Collect returns its result by value, so the sort and the move below leave the family
      // itself alone. Labels compare by name and then by value: stdout is added before stderr, yet
      // stderr comes first in the answer.
      for (auto& f : family->Collect()) {
        // A family keeps its samples in a hash map; sorted, the answer is the
        // same from one scrape to the next.
        std::ranges::sort(f.metric, {}, &prometheus::ClientMetric::label);
        all.push_back(std::move(f));
      }
    }
    return prometheus::TextSerializer().Serialize(all);
  }

 private:
  template <class F>
  F& keep(F& family) {
    // The registry owns each family on the heap, so this pointer and the returned reference stay
    // valid while more families are registered.
    order_.push_back(&family);
    return family;
  }

  prometheus::Registry registry_;
  std::vector<const prometheus::Collectable*> order_;
};

// Loads finished bucket counts into a new histogram instead of observing each duration again. The
// counts are per bucket, not running totals; the library adds them up when it collects, so 2, 3
// and 1 are shown as 2, 5 and 6.
void durationHistogram(Families& out, const std::string& name, const std::string& help, const HistogramSnapshot& h) {
  const prometheus::Histogram::BucketBoundaries bounds(kTaskDurationBounds.begin(), kTaskDurationBounds.end());
  const std::vector<double> perBucket(h.buckets.begin(), h.buckets.end());
  // ObserveMultiple wants one count for each bound plus a last one for values above the highest
  // bound, and throws on any other length. The snapshot's buckets must therefore change together
  // with kTaskDurationBounds.
  out.histogram(name, help).Add({}, bounds).ObserveMultiple(perBucket, h.sum);
}

}  // namespace

// Goes through /proc/self, which the kernel resolves to the process doing the reading, so no pid
// is needed. A failed read leaves the fields that depend on it empty and the others in place.
ProcessFigures readOwnProcessFigures() {
  const std::string self = "/proc/self";
  ProcessFigures p;
  if (auto t = readProcessTimes(self)) {
    p.cpuSeconds = t->cpuSeconds;
    // The kernel gives the start as an offset from boot, so both reads must succeed: a boot time
    // of 1700000000 and an offset of 120.5 s give 1700000120.5.
    if (auto boot = readBootTime("/proc")) p.startTime = *boot + t->startSinceBoot;
  }
  if (auto rss = readProcessRSS(self)) p.residentBytes = *rss;
  if (auto fds = countOpenFds(self)) p.openFds = *fds;
  return p;
}

// The order of the statements below is the order of the answer. Integers become doubles here, as
// the library stores them, and stay exact up to 2^53.
std::string renderExposition(const RunnerStatsSnapshot& s, const ProcessFigures& p, std::string_view version) {
  // Counters start at zero and only grow, so one increment sets each.
  Families out;
  // Every status is added even at zero, so that a rate over it has a starting point.
  auto& tasks = out.counter("ombrel_tasks_total", "Tasks that reached a final status, by that status.");
  tasks.Add({{"status", "completed"}}).Increment(static_cast<double>(s.tasksCompleted));
  tasks.Add({{"status", "failed"}}).Increment(static_cast<double>(s.tasksFailed));
  tasks.Add({{"status", "stopped"}}).Increment(static_cast<double>(s.tasksStopped));
  out.singleGauge("ombrel_tasks_running", "Tasks being executed.", static_cast<double>(s.tasksRunning));
  out.singleGauge("ombrel_tasks_queued", "Tasks accepted and waiting for a worker.",
                  static_cast<double>(s.tasksQueued));
  auto& rejected = out.counter("ombrel_tasks_rejected_total",
                               "Assignments answered with a failed status without being queued, by reason; each also "
                               "counts as failed in ombrel_tasks_total.");
  rejected.Add({{"reason", "queue_full"}}).Increment(static_cast<double>(s.tasksRejectedQueueFull));
  rejected.Add({{"reason", "too_large"}}).Increment(static_cast<double>(s.tasksRejectedTooLarge));
  durationHistogram(out, "ombrel_task_duration_seconds", "Time from a task's \"run\" status to its final status.",
                    s.taskDuration);
  auto& output =
      out.counter("ombrel_task_output_bytes_total", "Bytes of task output passed on to the server, by stream.");
  output.Add({{"stream", "stdout"}}).Increment(static_cast<double>(s.stdoutBytes));
  output.Add({{"stream", "stderr"}}).Increment(static_cast<double>(s.stderrBytes));
  out.singleGauge("ombrel_stream_connected", "1 while the stream to the control server is open, else 0.",
                  s.streamConnected ? 1 : 0);
  out.singleCounter("ombrel_stream_reconnects_total",
                    "Attempts to open the stream to the control server again after it ended or failed.",
                    static_cast<double>(s.streamReconnects));
  out.singleGauge("ombrel_outbound_queue_messages", "Messages waiting to be sent to the control server.",
                  static_cast<double>(s.outboundMessages));
  out.singleGauge("ombrel_outbound_queue_bytes",
                  "Serialized bytes of the messages waiting to be sent, in memory or spilled to disk.",
                  static_cast<double>(s.outboundBytes));
  // Kept in microseconds but shown in seconds: 2500000 becomes 2.5.
  out.singleCounter("ombrel_outbound_queue_full_seconds_total",
                    "Time task output waited because the outbound queue held outbound_limit.",
                    static_cast<double>(s.outboundFullMicroseconds) / 1e6);
  out.singleCounter("ombrel_engine_errors_total",
                    "Calls to the container engine that failed on the engine's side: no connection, no answer in "
                    "time, or a server error.",
                    static_cast<double>(s.engineErrors));
  auto& starts = out.counter("ombrel_task_starts_total",
                             "Tasks whose program started, by how: in a sandbox made ahead of time (warm) or in a "
                             "container made for it (cold).");
  starts.Add({{"start", "warm"}}).Increment(static_cast<double>(s.warmStarts));
  starts.Add({{"start", "cold"}}).Increment(static_cast<double>(s.coldStarts));
  // Only with a pool: without one there is no language to label.
  if (!s.warmContainers.empty()) {
    auto& warm = out.gauge("ombrel_warm_containers", "Sandboxes ready for a task now, by language.");
    // A language that is listed with nothing ready is still shown, as 0.
    for (const auto& [language, ready] : s.warmContainers) {
      warm.Add({{"language", language}}).Set(static_cast<double>(ready));
    }
  }
  out.gauge("ombrel_build_info", "Always 1; the label carries the runner's version.")
      .Add({{"version", std::string(version)}})
      .Set(1);

  // From here on a family is registered only if its figure was read. A zero in its place would
  // pass for a measurement, and in a counter it would look like a restart.
  if (p.cpuSeconds) {
    out.singleCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", *p.cpuSeconds);
  }
  if (p.residentBytes) {
    out.singleGauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                    static_cast<double>(*p.residentBytes));
  }
  if (p.openFds) {
    out.singleGauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*p.openFds));
  }
  if (p.startTime) {
    out.singleGauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                    *p.startTime);
  }
  return out.serialize();
}

}  // namespace ombrel
