/*
 * Checks the figures of MetricsCollector against a small made-up process tree and, where time
 * matters, a clock moved by hand. Tests write the tree's files, call collect and compare the
 * response with sums worked out from those files, while disk space, CPU count and thread counts
 * come from the real system. A cache lifetime of zero makes every collect measure afresh; longer
 * ones show what is kept between calls and what is not. The order of writing and collecting
 * matters, because the CPU share compares two successive readings of the same file.
 */
#include "common/metrics/metrics_collector.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/base/event.h"
#include "common/base/thread_tally.h"

extern char** environ;

using namespace ombrel;
using namespace std::chrono_literals;
namespace wire = solvarin::runner::v1;
namespace fs = std::filesystem;

namespace {

// Process times in the stat file are in clock ticks and sizes in statm are in pages. Both units
// are asked of the system, so the expected values hold on machines with other settings.
const long kTick = sysconf(_SC_CLK_TCK);
const long kPage = sysconf(_SC_PAGESIZE);

// A process-information tree in a temp dir, with this process's directory.
class FakeProc {
 public:
  // The process ID and a counter keep trees of parallel test programs and of successive tests
  // apart. The directories must exist before the first write, since opening a file for output does
  // not create them.
  FakeProc()
      : root_(fs::path(testing::TempDir()) / ("proc-" + std::to_string(getpid()) + "-" + std::to_string(next_++))) {
    fs::remove_all(root_);
    fs::create_directories(pidDir());
    // User, system, idle and I/O wait add up to 1000 ticks, 150 of them busy; the 30 guest ticks
    // are already part of the 100 user ticks.
    write("stat", "cpu  100 0 50 800 50 0 0 0 30 0\ncpu0 100 0 50 800 50 0 0 0 30 0\n");
    write("loadavg", "0.52 1.25 2.00 3/456 7890\n");
    write("meminfo",
          "MemTotal:       16000 kB\nMemFree:         4000 kB\nMemAvailable:    9000 kB\nBuffers:          500 kB\n"
          "Cached:          3000 kB\nActive(file):    1000 kB\nInactive(file):  2000 kB\nSReclaimable:     700 kB\n");
    write("uptime", "20.00 35.50\n");
    // The second number is the resident size, 250 pages.
    write(pidRel() + "/statm", "1000 250 100 10 0 200 0\n");
    write(pidRel() + "/stat", processStat());
  }
  ~FakeProc() { fs::remove_all(root_); }

  std::string root() const { return root_.string(); }
  std::string pidRel() const { return std::to_string(getpid()); }
  fs::path pidDir() const { return root_ / pidRel(); }
  // Replaces the whole file. The temporary stream is flushed and closed at the end of the
  // statement, so the next collect reads the complete text.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(root_ / rel) << text; }
  void remove(const std::string& rel) const { fs::remove_all(root_ / rel); }

 private:
  // utime 3 s, stime 1 s, block-I/O delay 1 s, started 10 s after boot.
  static std::string processStat() {
    std::vector<long> f(50, 0);  // fields 3.. of the stat line; field n at index n-3
    f[14 - 3] = 3 * kTick;
    f[15 - 3] = kTick;
    f[22 - 3] = 10 * kTick;
    f[42 - 3] = kTick;
    // The name holds spaces and parentheses, so a parser has to look for the last closing
    // parenthesis before it counts fields. The S after it is field 3, which is why the loop below
    // starts at index 1.
    std::string s = "4242 (odd) name (x)) S";
    for (std::size_t i = 1; i < f.size(); ++i) s += " " + std::to_string(f[i]);
    return s + "\n";
  }

  static inline int next_ = 0;
  fs::path root_;
};

// A steady clock that moves only when told.
struct FakeClock {
  // Shared with the functions that fn() returns, so they stay valid after the clock itself is
  // gone, as in FakeClock().fn(). Atomic because collecting threads may read it at the same time.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> t =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  // Load and store are two steps, so one thread at a time may advance the clock.
  void advance(std::chrono::nanoseconds d) { t->store(t->load() + d); }
  MetricsCollector::SteadyNow fn() const {
    return [t = t] { return t->load(); };
  }
};

wire::TelemetryResponse collect(MetricsCollector& c, std::int64_t running = 0, std::int64_t queued = 0,
                                std::int64_t total = 0, std::int64_t failed = 0) {
  return c.Collect(running, queued, total, failed);
}

void expectCounts(const wire::TelemetryResponse& r, int running, int queued, int total, int failed) {
  EXPECT_EQ(r.tasks_running(), running);
  EXPECT_EQ(r.tasks_queued(), queued);
  EXPECT_EQ(r.tasks_total(), total);
  EXPECT_EQ(r.tasks_failed(), failed);
}

// Counts the CPUs this thread may run on, which can be fewer than the machine has, for example
// under taskset.
int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

}  // namespace

TEST(Metrics, HostAndProcessFiguresFromTree) {
  FakeProc proc;
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  auto r = collect(c, 2, 3, 10, 1);

  EXPECT_EQ(r.request_id(), "");
  EXPECT_GT(r.collected_at().seconds(), 0);
  EXPECT_EQ(r.cpu_cores(), affinityCount());
  EXPECT_DOUBLE_EQ(r.load_1m(), 0.52);
  EXPECT_DOUBLE_EQ(r.load_5m(), 1.25);
  EXPECT_DOUBLE_EQ(r.load_15m(), 2.00);
  // used = total - free - buffers - (cached + reclaimable slab)
  EXPECT_EQ(r.memory_total_bytes(), 16000u * 1024);
  EXPECT_EQ(r.memory_available_bytes(), 9000u * 1024);
  // 16000 - 4000 - 500 - (3000 + 700) = 7800 kB.
  EXPECT_EQ(r.memory_used_bytes(), 7800u * 1024);
  EXPECT_DOUBLE_EQ(r.memory_percent(), 7800.0 / 16000 * 100);
  EXPECT_EQ(r.process_rss_bytes(), 250 * kPage);
  // User 3 s, system 1 s and block-I/O delay 1 s; the life is the uptime of 20 s less the start at
  // 10 s.
  EXPECT_DOUBLE_EQ(r.process_cpu_percent(), 50);  // 5 s of CPU over 10 s of life

  struct statvfs st {};
  ASSERT_EQ(statvfs("/", &st), 0);
  EXPECT_EQ(r.disk_total_bytes(), st.f_blocks * st.f_frsize);
  // A file system can hold blocks back from ordinary users, so the two may add up to less than the
  // total.
  EXPECT_LE(r.disk_used_bytes() + r.disk_available_bytes(), r.disk_total_bytes());
  EXPECT_GT(r.disk_percent(), 0);
  EXPECT_LE(r.disk_percent(), 100);

  EXPECT_EQ(r.status(), wire::RUNNER_STATUS_BUSY);
  expectCounts(r, 2, 3, 10, 1);
  EXPECT_GE(r.goroutines(), 1);
}

// Each fresh measurement compares with the previous one; guest time is already
// inside user time and must not count twice.
TEST(Metrics, CpuShareAgainstPreviousSample) {
  // In the first case busy time grows from 150 to 300 and the total from 1000 to 1900, hence 150
  // of 900; counting guest time again would give 210 of 960. In the capped case busy grows by 300
  // while the total grows by 100, which would be 300 percent.
  struct Case {
    std::string prev, cur;
    double want;
  } cases[] = {
      {"cpu 100 0 50 800 50 0 0 0 30 0", "cpu 200 0 100 1500 100 0 0 0 90 0", 150.0 / 900 * 100},
      {"cpu 100 0 0 900 0 0 0 0 0 0", "cpu 100 0 0 1900 0 0 0 0 0 0", 0},     // busy did not grow
      {"cpu 100 0 0 900 0 0 0 0 0 0", "cpu 200 0 0 800 0 0 0 0 0 0", 100},    // total did not grow
      {"cpu 100 0 0 900 0 0 0 0 0 0", "cpu 400 0 0 700 0 0 0 0 0 0", 100},    // capped
      {"cpu 10 0 0 90 0", "cpu 20 0 10 160 0", 20.0 / 90 * 100},             // short line, older kernel
  };
  FakeProc proc;
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cur);
    // The first collect of a round only sets the baseline and its result is dropped; without it
    // the share would be measured against the previous case's last line.
    proc.write("stat", k.prev + "\n");
    collect(c);
    proc.write("stat", k.cur + "\n");
    EXPECT_NEAR(collect(c).cpu_percent(), k.want, 1e-9);
  }
  proc.write("stat", "garbage\n");
  EXPECT_EQ(collect(c).cpu_percent(), 0);
}

TEST(Metrics, MemoryEstimateWithoutMemAvailable) {
  FakeProc proc;
  proc.write("meminfo",
             "MemTotal: 8000 kB\nMemFree: 1000 kB\nBuffers: 100 kB\nCached: 2000 kB\nActive(file): 300 kB\n"
             "Inactive(file): 400 kB\nSReclaimable: 50 kB\n");
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  auto r = collect(c);
  // The estimate is free memory, both file lists and reclaimable slab, 1750 kB here; Cached plays
  // no part in it but does lower the used figure below.
  EXPECT_EQ(r.memory_available_bytes(), (1000u + 300 + 400 + 50) * 1024);
  EXPECT_EQ(r.memory_used_bytes(), (8000u - 1000 - 100 - 2050) * 1024);
}

// One failed reading leaves only its own fields at zero.
TEST(Metrics, FailedReadingsLeaveOnlyTheirFieldsZero) {
  FakeProc proc;
  proc.remove("meminfo");
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  // Sets the baseline for the CPU share, so that the next reading has something to grow from.
  collect(c);
  proc.write("stat", "cpu  200 0 100 1500 100 0 0 0 90 0\n");
  auto r = collect(c);
  EXPECT_EQ(r.memory_total_bytes(), 0u);
  EXPECT_EQ(r.memory_available_bytes(), 0u);
  EXPECT_EQ(r.memory_used_bytes(), 0u);
  EXPECT_EQ(r.memory_percent(), 0);
  EXPECT_GT(r.cpu_percent(), 0);
  EXPECT_DOUBLE_EQ(r.load_1m(), 0.52);
  EXPECT_GT(r.disk_total_bytes(), 0u);
  EXPECT_EQ(r.process_rss_bytes(), 250 * kPage);

  // Without loadavg the system information call still gives the host's load.
  proc.remove("loadavg");
  proc.remove(proc.pidRel() + "/statm");
  r = collect(c);
  EXPECT_EQ(r.process_rss_bytes(), 0);
  // Still 50, because CPU time comes from the stat file, which is left in place.
  EXPECT_DOUBLE_EQ(r.process_cpu_percent(), 50);
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  // The kernel gives loads as fixed-point numbers scaled by 65536. The tolerance allows for a
  // change between the two calls, and the 15-minute figure moves slowest.
  EXPECT_NEAR(r.load_15m(), si.loads[2] / 65536.0, 0.05);
}

// The process is looked up once; if it is missing then, it stays unmeasured.
TEST(Metrics, MissingProcessIsNotRetried) {
  FakeProc proc;
  proc.remove(proc.pidRel());
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  auto r = collect(c);
  EXPECT_EQ(r.process_rss_bytes(), 0);
  EXPECT_EQ(r.process_cpu_percent(), 0);
  EXPECT_GT(r.memory_total_bytes(), 0u);

  fs::create_directories(proc.pidDir());
  // A fresh lookup would now find 250 pages, so the zero below shows that the directory's return
  // goes unnoticed.
  proc.write(proc.pidRel() + "/statm", "1000 250 100 10 0 200 0\n");
  EXPECT_EQ(collect(c).process_rss_bytes(), 0);
}

TEST(Metrics, CacheServesHostFiguresWithCurrentCounts) {
  FakeProc proc;
  FakeClock clock;
  MetricsCollector c(1s, proc.root(), clock.fn());
  // Separates the start of the uptime from the moment of the first measurement, so the checks
  // below can tell which of the two a figure follows.
  clock.advance(900ms);
  auto first = collect(c, 0, 5, 7, 1);
  EXPECT_EQ(first.status(), wire::RUNNER_STATUS_IDLE) << "queued tasks alone do not make the runner busy";
  EXPECT_EQ(first.uptime_seconds(), 0);

  // A new measurement would report 1024 bytes in total, so the old total below proves that the
  // cache answered.
  proc.write("meminfo", "MemTotal: 1 kB\nMemFree: 1 kB\n");
  clock.advance(200ms);  // 1.1 s since start, 0.2 s since the measurement
  auto second = collect(c, 1, 2, 8, 2);
  EXPECT_EQ(second.collected_at().seconds(), first.collected_at().seconds());
  EXPECT_EQ(second.collected_at().nanos(), first.collected_at().nanos());
  EXPECT_EQ(second.memory_total_bytes(), first.memory_total_bytes());
  EXPECT_EQ(second.cpu_percent(), first.cpu_percent());
  EXPECT_EQ(second.status(), wire::RUNNER_STATUS_BUSY);
  expectCounts(second, 1, 2, 8, 2);
  // Uptime is worked out for each call even when the host figures are cached, and is cut to whole
  // seconds: 1.1 s gives 1.
  EXPECT_EQ(second.uptime_seconds(), 1);

  clock.advance(800ms - 1ns);  // 1 ns short of the lifetime since the measurement
  auto third = collect(c);
  EXPECT_EQ(third.memory_total_bytes(), first.memory_total_bytes());
  EXPECT_EQ(third.uptime_seconds(), 1);

  clock.advance(1ns);  // exactly the lifetime; 1.9 s since start
  auto fourth = collect(c);
  EXPECT_EQ(fourth.memory_total_bytes(), 1024u);
  EXPECT_EQ(fourth.uptime_seconds(), 1);
  EXPECT_EQ(fourth.tasks_running(), 0);
  // The handed-out responses are the caller's.
  EXPECT_EQ(first.memory_total_bytes(), 16000u * 1024);
}

// Callers that find the cache stale together wait for a single measurement.
TEST(Metrics, ConcurrentCallersShareOneMeasurement) {
  FakeProc proc;
  FakeClock clock;
  MetricsCollector c(1s, proc.root(), clock.fn());
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // is moved.
  std::vector<wire::TelemetryResponse> got(8);
  {
    // The threads are joined when this vector goes at the end of the block, so every result is
    // written before it is compared.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = collect(c, static_cast<std::int64_t>(i)); });
    }
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Equal times down to the nanosecond point to one shared measurement, while the running count
    // stays that of the caller.
    EXPECT_EQ(got[i].collected_at().nanos(), got[0].collected_at().nanos());
    EXPECT_EQ(got[i].collected_at().seconds(), got[0].collected_at().seconds());
    EXPECT_EQ(got[i].tasks_running(), static_cast<std::int32_t>(i));
  }
}

TEST(Metrics, GoroutinesCountLiveThreads) {
  FakeProc proc;
  MetricsCollector c(0ns, proc.root(), FakeClock().fn());
  const auto before = collect(c).goroutines();
  EXPECT_GE(before, 1);
  // Declared outside the block so that it outlives the threads waiting on it. The check inside is
  // an EXPECT, since an early return would skip the set and leave the joins waiting forever.
  Event release;
  {
    std::vector<std::jthread> threads;
    threads.reserve(3);
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { release.wait(); });
    // At least: sanitizer runtimes may start helper threads of their own meanwhile.
    EXPECT_GE(collect(c).goroutines(), before + 3);
    release.set();
  }
}

// Between fresh measurements the count follows the runner's own threads.
TEST(Metrics, CachedGoroutinesFollowRunnerThreads) {
  FakeProc proc;
  // With a lifetime of an hour and a clock that stands still, the later calls are answered from
  // the cache.
  MetricsCollector c(1h, proc.root(), FakeClock().fn());
  const auto before = collect(c).goroutines();
  Event release;
  {
    std::vector<std::jthread> threads;
    Event started[3];
    for (auto& s : started)
      threads.emplace_back([&] {
        // Must come before the signal: once the test has seen all three signals, all three threads
        // are in the tally.
        const ThreadTally counted;
        s.set();
        release.wait();
      });
    for (auto& s : started) s.wait();
    EXPECT_EQ(collect(c).goroutines(), before + 3);
    release.set();
  }
  // The threads are joined by now and their tallies gone, so the cached answer falls back as well.
  EXPECT_EQ(collect(c).goroutines(), before);
}

// The tree is named by HOST_PROC, read when the collector is made.
TEST(Metrics, TreeFromHostProcVariable) {
  FakeProc proc;
  ASSERT_EQ(setenv("HOST_PROC", proc.root().c_str(), 1), 0);
  MetricsCollector c(0ns);
  // Cleared before the first collect, so a collector that read the variable only when measuring
  // would miss the tree.
  unsetenv("HOST_PROC");
  auto r = collect(c);
  EXPECT_EQ(r.memory_total_bytes(), 16000u * 1024);
  EXPECT_EQ(r.process_rss_bytes(), 250 * kPage);
}

// The first share covers the time since program start: a child process starts
// with the tree's first sample, then the test changes it and measures.
TEST(Metrics, FirstShareCoversTimeSinceStart) {
  // The same test body serves parent and child; this variable, set by the parent alone, selects
  // the child's part and keeps it from spawning another.
  if (std::getenv("OMBREL_METRICS_CHILD") != nullptr) {
    const std::string root = std::getenv("HOST_PROC");
    std::ofstream(root + "/stat") << "cpu  200 0 100 1500 100 0 0 0 90 0\n";
    MetricsCollector c;
    EXPECT_NEAR(collect(c).cpu_percent(), 150.0 / 900 * 100, 1e-9);
    return;
  }
  FakeProc proc;  // its stat is the start-up sample
  std::vector<std::string> env = {"OMBREL_METRICS_CHILD=1", "HOST_PROC=" + proc.root()};
  for (char** e = environ; *e != nullptr; ++e) {
    // The list already has its own HOST_PROC; an inherited second entry would leave it open which
    // one the child reads.
    if (std::string_view(*e).starts_with("HOST_PROC=")) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers lead into the strings of env, which must stay unchanged until the child has
  // been spawned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Limits the child to this test; otherwise it would run the whole program again.
  std::string filter = "--gtest_filter=Metrics.FirstShareCoversTimeSinceStart";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, so 0 is success.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // Waiting here also keeps the tree in place until the child has finished with it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The test program exits with a non-zero status when a check fails, and death by a signal fails
  // WIFEXITED, so both show up here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child test failed";
}
