#include "common/metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "common/metrics/host_stats.h"

namespace ombrel {
namespace {

// Label values escape the backslash, the double quote and the line feed.
std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::string_view labels, std::int64_t v) { line(name, labels, fmt::format("{}", v)); }
  void sample(std::string_view name, std::string_view labels, double v) { line(name, labels, number(v)); }
  // One family of a single unlabelled sample.
  template <class T>
  void single(std::string_view name, std::string_view type, std::string_view help, T v) {
    family(name, type, help);
    sample(name, "", v);
  }
  std::string take() { return std::move(text_); }

 private:
  void line(std::string_view name, std::string_view labels, std::string_view value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
    }
  }

  std::string text_;
};

void histogram(Exposition& out, std::string_view name, std::string_view help, const HistogramSnapshot& h) {
  out.family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    const std::string le = i < kTaskDurationBounds.size() ? number(kTaskDurationBounds[i]) : "+Inf";
    out.sample(bucket, fmt::format("le=\"{}\"", le), cumulative);
  }
  out.sample(std::string(name) + "_sum", "", h.sum);
  out.sample(std::string(name) + "_count", "", cumulative);
}

}  // namespace

ProcessFigures readOwnProcessFigures() {
  const std::string self = "/proc/self";
  ProcessFigures p;
  if (auto t = readProcessTimes(self)) {
    p.cpuSeconds = t->cpuSeconds;
    if (auto boot = readBootTime("/proc")) p.startTime = *boot + t->startSinceBoot;
  }
  if (auto rss = readProcessRSS(self)) p.residentBytes = *rss;
  if (auto fds = countOpenFds(self)) p.openFds = *fds;
  return p;
}

std::string renderExposition(const RunnerStatsSnapshot& s, const ProcessFigures& p, std::string_view version) {
  Exposition out;
  out.family("ombrel_tasks_total", "counter", "Tasks that reached a final status, by that status.");
  out.sample("ombrel_tasks_total", "status=\"completed\"", s.tasksCompleted);
  out.sample("ombrel_tasks_total", "status=\"failed\"", s.tasksFailed);
  out.sample("ombrel_tasks_total", "status=\"stopped\"", s.tasksStopped);
  out.single("ombrel_tasks_running", "gauge", "Tasks being executed.", s.tasksRunning);
  out.single("ombrel_tasks_queued", "gauge", "Tasks accepted and waiting for a worker.", s.tasksQueued);
  out.family("ombrel_tasks_rejected_total", "counter",
             "Assignments answered with a failed status without being queued, by reason; each also counts as "
             "failed in ombrel_tasks_total.");
  out.sample("ombrel_tasks_rejected_total", "reason=\"queue_full\"", s.tasksRejectedQueueFull);
  out.sample("ombrel_tasks_rejected_total", "reason=\"too_large\"", s.tasksRejectedTooLarge);
  histogram(out, "ombrel_task_duration_seconds", "Time from a task's \"run\" status to its final status.",
            s.taskDuration);
  out.family("ombrel_task_output_bytes_total", "counter", "Bytes of task output passed on to the server, by stream.");
  out.sample("ombrel_task_output_bytes_total", "stream=\"stdout\"", s.stdoutBytes);
  out.sample("ombrel_task_output_bytes_total", "stream=\"stderr\"", s.stderrBytes);
  out.single("ombrel_stream_connected", "gauge", "1 while the stream to the control server is open, else 0.",
             std::int64_t{s.streamConnected ? 1 : 0});
  out.single("ombrel_stream_reconnects_total", "counter",
             "Attempts to open the stream to the control server again after it ended or failed.", s.streamReconnects);
  out.single("ombrel_outbound_queue_messages", "gauge", "Messages waiting to be sent to the control server.",
             s.outboundMessages);
  out.single("ombrel_outbound_queue_bytes", "gauge",
             "Serialized bytes of the messages waiting to be sent, in memory or spilled to disk.", s.outboundBytes);
  out.single("ombrel_engine_errors_total", "counter",
             "Calls to the container engine that failed on the engine's side: no connection, no answer in time, "
             "or a server error.",
             s.engineErrors);
  out.family("ombrel_build_info", "gauge", "Always 1; the label carries the runner's version.");
  out.sample("ombrel_build_info", fmt::format("version=\"{}\"", labelValue(version)), std::int64_t{1});

  if (p.cpuSeconds) {
    out.single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               *p.cpuSeconds);
  }
  if (p.residentBytes) {
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", *p.residentBytes);
  }
  if (p.openFds) out.single("process_open_fds", "gauge", "Number of open file descriptors.", *p.openFds);
  if (p.startTime) {
    out.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               *p.startTime);
  }
  return out.take();
}

}  // namespace ombrel
