/*
 * Builds one program per entry of a fixed table, runs them together on one runner and compares
 * what arrives with text made here. runFloods drives it: the rig's callback feeds
 * Collector::onMessage, which gathers output and final statuses under a mutex, while the driver
 * blocks in take until a round has ended or timed out. A task must be followed before it is
 * assigned, because messages for unknown ids are dropped. The programs and line() have to print
 * the same bytes, so their formats change together.
 */
#include "reliability/floods.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "reliability/rig.h"

namespace ombrel::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// 54 characters: with 8 digits, a blank and the newline, a line is 64 bytes.
constexpr std::string_view kPad = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";

std::string line(int i) { return fmt::format("{:08d} {}\n", i, kPad); }

struct Shape {
  const char* name;
  const char* language;
  std::function<std::string(int lines)> code;
  bool alternates;  // odd lines on stdout, even lines on stderr; else all on stdout
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kAll = {
      {"1 MiB blocks (dd)", "bash",
       [](int n) {
         // The file is written first so that dd can read it in full blocks: 65536 lines are 4 MiB,
         // four blocks. dd's own statistics go to /dev/null, since this shape must leave stderr
         // empty.
         return fmt::format(
             "awk -v n={} 'BEGIN {{ for (i = 1; i <= n; i++) printf \"%08d %s\\n\", i, \"{}\" }}' > /workspace/flood.txt"
             " && dd if=/workspace/flood.txt bs=1048576 2>/dev/null",
             n, kPad);
       },
       false},
      {"a write per line, both streams (shell printf)", "bash",
       [](int n) {
         return fmt::format(
             "i=1; while [ $i -le {} ]; do"
             " if [ $((i % 2)) -eq 1 ]; then printf '%08d %s\\n' $i {}; else printf '%08d %s\\n' $i {} >&2; fi;"
             " i=$((i + 1)); done",
             n, kPad, kPad);
       },
       true},
      {"one write, then an immediate exit (python)", "python",
       [](int n) {
         // os.write may take only part of the data, so the loop drops what was written and goes on
         // with the rest. It bypasses python's buffers, so os._exit, which flushes nothing, has
         // nothing left behind to flush.
         return fmt::format(
             "import os\n"
             "data = ''.join('%08d %s\\n' % (i, '{}') for i in range(1, {} + 1)).encode()\n"
             "while data:\n"
             "    data = data[os.write(1, data):]\n"
             "os._exit(0)\n",
             kPad, n);
       },
       false},
      {"buffered lines, both streams (python)", "python",
       [](int n) {
         return fmt::format(
             "import sys\n"
             "for i in range(1, {} + 1):\n"
             "    (sys.stdout if i % 2 else sys.stderr).write('%08d %s\\n' % (i, '{}'))\n",
             n, kPad);
       },
       true},
  };
  return kAll;
}

// What the runner reported for the tasks being followed.
class Collector {
 public:
  void follow(const std::string& id) {
    std::lock_guard lock(mu_);
    tasks_[id];
  }

  void onMessage(const wire::RunnerToServer& m) {
    std::lock_guard lock(mu_);
    if (m.has_task_log()) {
      auto it = tasks_.find(m.task_log().task_id());
      if (it == tasks_.end() || isNotice(m.task_log().data())) return;
      (m.task_log().stream() == wire::TASK_STREAM_STDERR ? it->second.err : it->second.out) += m.task_log().data();
    } else if (m.has_task_status() && isFinal(m.task_status())) {
      auto it = tasks_.find(m.task_status().task_id());
      if (it == tasks_.end() || it->second.final) return;
      it->second.final = m.task_status();
      changed_.notify_all();
    }
  }

  struct Task {
    std::string out, err;
    std::optional<wire::TaskStatus> final;
  };

  // Waits for the final statuses of `ids` and hands their records over.
  std::map<std::string, Task> take(const std::vector<std::string>& ids, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so onMessage can go on filling the records. On a timeout they are
    // handed over as they stand, with final empty for a task that has not ended.
    changed_.wait_for(lock, timeout, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return tasks_[id].final.has_value(); });
    });
    std::map<std::string, Task> out;
    for (const auto& id : ids) {
      out[id] = std::move(tasks_[id]);
      // From here on onMessage drops late messages for this id.
      tasks_.erase(id);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Task> tasks_;  // guarded by mu_
};

// Keeps every CPU busy until destroyed.
class CpuLoad {
 public:
  explicit CpuLoad(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      spinners_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Using x after the loop keeps the arithmetic from being optimised away.
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    // Must come before the joins, which would otherwise never return.
    stop_ = true;
    for (auto& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> sink_ = 0;
  std::vector<std::thread> spinners_;
};

// "" when `got` is `want`; otherwise where they part and how much is missing.
std::string compare(const char* stream, const std::string& got, const std::string& want, std::uint64_t& missing) {
  if (got == want) return "";
  // Given both ends, mismatch stops at the shorter string, so output that is merely cut off parts
  // at got.size().
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(differ.first - got.begin());
  // Only a shortfall in length counts: wrong bytes at full length are a fault but add nothing
  // here.
  if (want.size() > got.size()) missing += want.size() - got.size();
  return fmt::format(" {}: {} of {} bytes, the first difference at byte {} (line {}){}", stream, got.size(),
                     want.size(), at, at / 64 + 1, at == got.size() ? ", the rest missing" : "");
}

}  // namespace

FloodReport runFloods(const FloodPlan& plan) {
  FloodReport report;
  // Declared before the rig, whose callback refers to it, so that it is destroyed after the rig.
  Collector collector;
  Rig rig(StorageMode::Working, [&](const wire::RunnerToServer& m) { collector.onMessage(m); });
  const int workers = static_cast<int>(shapes().size());
  std::unique_ptr<RunnerProcess> runner;
  // The runner's limit of ten minutes is longer than the five that take waits, so a stuck task is
  // reported as having no final status.
  if (rig.ready()) runner = rig.startRunner({.concurrency = workers, .memory = "256m", .taskTimeoutMs = 600000});
  if (!runner) {
    report.ready = false;
    return report;
  }

  // What each shape's program writes, made once.
  std::string all, odd, even;
  for (int i = 1; i <= plan.linesPerTask; ++i) {
    const std::string l = line(i);
    all += l;
    (i % 2 ? odd : even) += l;
  }

  const auto began = Clock::now();
  const CpuLoad load(plan.loadCpus);
  for (int round = 1; round <= plan.rounds; ++round) {
    std::vector<std::string> ids;
    for (const auto& shape : shapes()) {
      ids.push_back(newTaskID());
      collector.follow(ids.back());
      rig.assign(ids.back(), shape.code(plan.linesPerTask), shape.language);
    }
    auto results = collector.take(ids, std::chrono::minutes(5));
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const Shape& shape = shapes()[k];
      const auto& task = results[ids[k]];
      ++report.tasks;
      report.bytesWritten += all.size();
      std::string fault;
      if (!task.final) {
        fault = " no final status";
      } else if (task.final->status() != wire::JOB_STATUS_COMPLETED) {
        fault = fmt::format(" ended {} ({})", static_cast<int>(task.final->status()), task.final->error());
      }
      fault += compare("stdout", task.out, shape.alternates ? odd : all, report.bytesMissing);
      // A shape that does not alternate must leave stderr empty; stray text there is a fault.
      fault += compare("stderr", task.err, shape.alternates ? even : std::string(), report.bytesMissing);
      if (fault.empty()) {
        ++report.whole;
      } else {
        report.faults.push_back(fmt::format("round {}, {}, task {}:{}", round, shape.name, ids[k], fault));
      }
    }
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return report;
}

}  // namespace ombrel::reliability
