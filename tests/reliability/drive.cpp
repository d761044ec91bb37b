// The long reliability runs, one per sub-command, each printing what it
// measured and ending non-zero when something did not hold:
//   reliability_drive soak [TASKS]          TASKS (default 300) mixed tasks through one
//                                           runner with two workers and a server restart
//   reliability_drive engine-restart        dockerd killed and restarted under a task
//   reliability_drive big-output [MIB]      a task printing MIB (default 500) MiB
//   reliability_drive big-env               the runner's memory for environments of 0.9 and 8 MB
//   reliability_drive floods [ROUNDS]       ROUNDS (default 20) rounds of four tasks writing
//                                           4 MiB each at once, under CPU load
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/base/context.h"
#include "reliability/floods.h"
#include "reliability/proc_stats.h"
#include "reliability/rig.h"
#include "support/engine_fixture.h"

namespace ombrel::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the sub-commands through check. A process runs just one of them, so the count starts
// at zero and is never reset.
int failures = 0;

// Records a result without stopping the run, so one failure does not hide the later ones. The
// flush makes each line visible at once even when the output goes to a pipe or a file.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "HELD  " : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Returns a count and not a yes or no, so that a repeated final status can be told from a single
// one.
std::size_t countFinals(Rig& rig, const std::string& id) {
  std::size_t n = 0;
  for (const auto& s : rig.statuses(id)) n += isFinal(s) ? 1 : 0;
  return n;
}

// Containers named after any of the tasks (other test runs may share the engine).
std::size_t containersLeft(const std::vector<std::string>& ids) {
  auto cli = testing::engineClient();
  if (!cli) return 0;
  auto names = cli->containerNames(Context::background(), testing::kContainerPrefix);
  if (!names) return 0;
  const std::set<std::string> ours(ids.begin(), ids.end());
  std::size_t n = 0;
  for (std::string name : *names) {
    // Removes the prefix and, if present, the five characters of "-deps", so both names a task's
    // containers can have reduce to its id.
    name.erase(0, testing::kContainerPrefix.size());
    if (name.ends_with("-deps")) name.resize(name.size() - 5);
    n += ours.contains(name) ? 1 : 0;
  }
  return n;
}

// The task of the soak with number `i`, and how it should end.
struct SoakTask {
  std::string code;
  wire::JobStatus expected;
  // Set for tasks that run until told to stop; soak then asks for the stop 700 ms after assigning
  // them.
  bool stopIt = false;
};

// Of every ten tasks, six just print and complete, and one each exits with 3, outlasts the time
// limit, waits to be stopped, and writes an artifact. A run of 300 therefore has 30 of each
// special kind.
SoakTask soakTask(int i) {
  switch (i % 10) {
    case 5: return {"echo failing >&2; exit 3", wire::JOB_STATUS_FAILED};
    case 6: return {"echo slow; sleep 30", wire::JOB_STATUS_FAILED};  // ends by the task time-out
    // The shell runs its trap only once the current sleep has ended, so the short sleep keeps the
    // reaction to SIGTERM within about 0.2 s.
    case 7:
      return {"trap 'exit 143' TERM; echo started; while true; do sleep 0.2; done", wire::JOB_STATUS_STOPPED, true};
    case 8: return {"echo " + std::to_string(i) + " > \"$ARTIFACT_DIR/result.txt\"", wire::JOB_STATUS_COMPLETED};
    default: return {"echo task " + std::to_string(i) + "; echo note >&2", wire::JOB_STATUS_COMPLETED};
  }
}

// Keeps at most four tasks open while assigning, takes a resource baseline before task number 50,
// restarts the server half way, then waits for the rest and compares final statuses, leftovers and
// resource use. Returns 2 when the rig or the runner could not start and 1 when a check failed.
int soak(int total) {
  Rig rig;
  if (!rig.ready()) return 2;
  // Long enough for a container start on a loaded machine, short enough to keep the run brief.
  auto runner = rig.startRunner({.concurrency = 2, .taskTimeoutMs = 5000});
  if (!runner) return 2;
  std::printf("soak: %d tasks, runner pid %d, base %s\n", total, runner->pid(), rig.base().c_str());

  std::vector<std::string> ids;
  std::map<std::string, SoakTask> tasks;
  std::set<std::string> open;  // assigned, no final status seen yet
  // Maps a task id to the earliest moment at which its stop may be sent.
  std::map<std::string, Clock::time_point> stopAt;
  long rssAfter50 = 0;
  std::size_t fdsAfter50 = 0, threadsAfter50 = 0;
  bool restarted = false;
  // Bounds the assigning loop and both waits together. If it passes early, the remaining tasks are
  // never assigned and the check on their number fails.
  const auto deadline = Clock::now() + std::chrono::minutes(30);

  // Makes one pass without waiting: it forgets tasks that have a final status, then sends the
  // stops that are due. Both wait loops must keep calling it, since nothing else sends stops.
  // Taking the iterator that erase returns keeps each loop valid while it removes entries.
  auto settle = [&] {
    for (auto it = open.begin(); it != open.end();) {
      it = countFinals(rig, *it) > 0 ? open.erase(it) : std::next(it);
    }
    for (auto it = stopAt.begin(); it != stopAt.end();) {
      if (Clock::now() < it->second) {
        ++it;
        continue;
      }
      rig.stopTask(it->first);
      it = stopAt.erase(it);
    }
  };
  // A task waiting to be stopped stays in the open set until its final status arrives, so its stop
  // is still sent from here.
  auto drain = [&] {
    while (!open.empty() && Clock::now() < deadline) {
      settle();
      std::this_thread::sleep_for(50ms);
    }
  };

  for (int i = 0; i < total && Clock::now() < deadline; ++i) {
    // The queue holds twice the workers: keep within it so that none is dropped.
    while (open.size() >= 4 && Clock::now() < deadline) {
      settle();
      std::this_thread::sleep_for(20ms);
    }
    if (i == 50) {
      // Empties the runner first, so that the baseline is taken idle, like the figures at the end
      // it is compared with.
      drain();
      rssAfter50 = residentKiB(runner->pid());
      fdsAfter50 = openFds(runner->pid());
      threadsAfter50 = threadCount(runner->pid());
      std::printf("soak: after 50 tasks: rss %ld KiB, %zu fds, %zu threads\n", rssAfter50, fdsAfter50, threadsAfter50);
    }
    if (i == total / 2 && !restarted) {
      std::printf("soak: restarting the control server with %zu tasks open\n", open.size());
      // Counted before the shutdown, so that waiting for one more stream can only be met by a new
      // connection.
      const std::size_t streams = rig.control().streams().size();
      rig.control().shutdown();
      // Messages from tasks that are still open have to outlast this gap.
      std::this_thread::sleep_for(1500ms);
      rig.control().restart();
      check(rig.control().waitForStreams(streams + 1, 30s), "the runner reconnected after the server restart");
      restarted = true;
    }
    const std::string id = newTaskID();
    SoakTask task = soakTask(i);
    if (!rig.assign(id, task.code)) {
      // Stops assigning but not the run: the checks below still cover the tasks assigned so far.
      check(false, "assigning task " + std::to_string(i));
      break;
    }
    if (task.stopIt) stopAt[id] = Clock::now() + 700ms;
    ids.push_back(id);
    // Moves the task away, so stopIt has to be read before this.
    tasks[id] = std::move(task);
    open.insert(id);
  }
  drain();
  std::this_thread::sleep_for(1s);  // lets the last clean-ups finish

  std::size_t wrongCount = 0, wrongStatus = 0;
  // A task with no final status or with several adds one to wrongCount. A wrong status is counted
  // per message, so a task with two wrong ones adds two to wrongStatus.
  for (const auto& id : ids) {
    const auto n = countFinals(rig, id);
    if (n != 1) ++wrongCount;
    for (const auto& s : rig.statuses(id)) {
      if (isFinal(s) && s.status() != tasks[id].expected) {
        ++wrongStatus;
        std::printf("soak: task %s ended %d (%s), expected %d\n", id.c_str(), s.status(), s.error().c_str(),
                    tasks[id].expected);
      }
    }
  }
  // Read while the runner is still alive; SIGTERM is sent only after these figures have been
  // compared.
  const long rssEnd = residentKiB(runner->pid());
  const std::size_t fdsEnd = openFds(runner->pid()), threadsEnd = threadCount(runner->pid());
  std::printf("soak: at the end: rss %ld KiB (peak %ld), %zu fds, %zu threads\n", rssEnd,
              peakResidentKiB(runner->pid()), fdsEnd, threadsEnd);
  check(ids.size() == static_cast<std::size_t>(total), std::to_string(ids.size()) + " tasks assigned");
  check(wrongCount == 0, "every task has exactly one final status (" + std::to_string(wrongCount) + " do not)");
  check(wrongStatus == 0, "every task ended as its kind should (" + std::to_string(wrongStatus) + " did not)");
  check(containersLeft(ids) == 0, "no container named solvarin-code-* is left");
  check(workspacesIn(rig.base()).empty(), "no workspace is left");
  // Descriptors and threads may not grow at all over the baseline, while memory below is allowed
  // some growth.
  check(fdsEnd <= fdsAfter50,
        "no descriptor leaked (" + std::to_string(fdsAfter50) + " -> " + std::to_string(fdsEnd) + ")");
  check(threadsEnd <= threadsAfter50,
        "no thread leaked (" + std::to_string(threadsAfter50) + " -> " + std::to_string(threadsEnd) + ")");
  // Whole-number form of a 10% limit: a baseline of 20000 KiB allows up to 22000 KiB at the end.
  check(rssEnd * 10 <= rssAfter50 * 11, "resident memory within 10% of the value after 50 tasks");
  runner->signal(SIGTERM);
  check(runner->wait(60s) == 0, "the runner exits 0 on SIGTERM");
  return failures == 0 ? 0 : 1;
}

// Gives 0 when the file is absent or does not start with a number.
int dockerdPid() {
  std::ifstream in("/var/run/docker.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

// Takes the engine away under a running task, expects that task to be reported as failed, then
// starts the engine and gives the same runner process another task.
int engineRestart() {
  Rig rig;
  if (!rig.ready()) return 2;
  auto runner = rig.startRunner();
  if (!runner) return 2;
  const std::string id = newTaskID();
  rig.assign(id, "echo started; sleep 60");
  // Waits for the task's own output, so that the daemon is killed while the container is really
  // running.
  check(rig.control()
            .waitForMessage(
                [&](const wire::RunnerToServer& m) { return m.has_task_log() && m.task_log().data() == "started\n"; },
                30s)
            .has_value(),
        "the task started");
  const int pid = dockerdPid();
  check(pid > 0, "dockerd's pid is known");
  std::printf("engine-restart: killing dockerd (pid %d)\n", pid);
  ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only tests whether the process exists. The loop waits up to 30
  // s, 300 rounds of 100 ms.
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  // Waited for before the engine is started again, so the failure has to be reported without it.
  const auto final = rig.waitFinal(id, 90s);
  check(final.has_value() && final->status() == wire::JOB_STATUS_FAILED,
        "the task failed: " + (final ? final->error() : std::string("no final status")));
  // The macro must be a string literal, as it is joined to the path at compile time.
  const int started = std::system(OMBREL_SOURCE_DIR "/scripts/start-engine");
  check(started == 0, "scripts/start-engine brought the engine back");
  // A zero wait only polls; nullopt means that the process has not exited.
  check(runner->wait(0s) == std::nullopt, "the runner is still up");
  const std::string next = newTaskID();
  rig.assign(next, "echo after");
  const auto ok = rig.waitFinal(next, 60s);
  check(ok && ok->status() == wire::JOB_STATUS_COMPLETED && rig.output(next) == "after\n",
        "the next task ran normally" + (ok ? ": " + ok->error() : std::string()));
  return failures == 0 ? 0 : 1;
}

// Has a task print an exact number of bytes, 524288000 for 500 MiB, and adds up the log data that
// reached the server. Memory figures are printed for reading and not checked.
int bigOutput(long mib) {
  Rig rig;
  if (!rig.ready()) return 2;
  // The same 15 minutes as the wait for the final status below.
  auto runner = rig.startRunner({.taskTimeoutMs = 15 * 60 * 1000});
  if (!runner) return 2;
  const long rssBefore = residentKiB(runner->pid());
  const std::string id = newTaskID();
  const auto begun = Clock::now();
  rig.assign(id, "yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz | head -c " +
                     std::to_string(mib * 1024 * 1024));
  const auto final = rig.waitFinal(id, 15min);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count();
  std::size_t bytes = 0;
  for (const auto& m : rig.control().allMessages()) {
    // Counts only this task's log payload, not the size of the messages around it.
    if (m.has_task_log() && m.task_log().task_id() == id) bytes += m.task_log().data().size();
  }
  std::printf("big-output: %zu bytes of log in %lld s; runner rss before %ld KiB, peak %ld KiB, after %ld KiB\n", bytes,
              static_cast<long long>(took), rssBefore, peakResidentKiB(runner->pid()), residentKiB(runner->pid()));
  check(final && final->status() == wire::JOB_STATUS_COMPLETED, "the task completed");
  check(bytes >= static_cast<std::size_t>(mib) * 1024 * 1024, "all output reached the server");
  check(runner->wait(0s) == std::nullopt, "the runner is still up");
  return failures == 0 ? 0 : 1;
}

// The runner's memory while it takes tasks with large environments: one just
// within the limits, which runs, and one of 8 MB, which is refused before any
// container. Each figure is above the runner's idle resident size.
int bigEnv() {
  Rig rig;
  if (!rig.ready()) return 2;
  auto runner = rig.startRunner();
  if (!runner) return 2;
  // The first task's own costs (threads, connections) are not the environment's.
  for (const int entries : {0, 7, 64}) {
    std::map<std::string, std::string> vars;
    // With its short name each value stays under the 128 KiB that Linux allows for one environment
    // string, so only the total grows. Seven entries make 889 KiB and 64 make 8128 KiB.
    for (int i = 0; i < entries; ++i) vars[fmt::format("V{}", i)] = std::string(127 * 1024, 'x');
    const long before = residentKiB(runner->pid());
    const std::string id = newTaskID();
    rig.assign(id, "echo ran", "bash", vars);
    const auto final = rig.waitFinal(id, 60s);
    const long size = entries * 127;
    std::printf("big-env: %ld KiB of variables: %s %s; runner rss before %ld KiB, peak %ld KiB, after %ld KiB\n", size,
                final ? wire::JobStatus_Name(final->status()).c_str() : "no status",
                final ? final->error().c_str() : "", before, peakResidentKiB(runner->pid()),
                residentKiB(runner->pid()));
    // Asks only that some final status came; whether the task ran or was refused can be read in
    // the line printed above.
    check(final.has_value(), "the task got a final status");
  }
  return failures == 0 ? 0 : 1;
}

// The verdict rests on the number of tasks that arrived whole. The faults are printed to explain a
// shortfall and do not count as failures themselves.
int floods(int rounds) {
  const FloodReport r = runFloods({.rounds = rounds});
  if (!r.ready) return 2;
  std::printf("floods: %d tasks in %d rounds, %.1f s; %llu bytes written, %llu missing\n", r.tasks, rounds, r.seconds,
              static_cast<unsigned long long>(r.bytesWritten), static_cast<unsigned long long>(r.bytesMissing));
  for (const auto& f : r.faults) std::printf("floods: %s\n", f.c_str());
  check(r.whole == r.tasks, std::to_string(r.whole) + " of " + std::to_string(r.tasks) + " tasks arrived whole");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ombrel::reliability

// Exits with 0 when all checks held, 1 when one failed, and 2 when the run could not be carried
// out.
int main(int argc, char** argv) {
  using namespace ombrel::reliability;
  const std::string mode = argc > 1 ? argv[1] : "";
  // Text that is not a number gives 0, and zero or negative values fall back to the default of the
  // sub-command.
  const long n = argc > 2 ? std::atol(argv[2]) : 0;
  // Comes before the mode is looked at, so without an engine even an unknown mode ends here and
  // not at the usage text.
  if (!ombrel::testing::engineClient()) {
    std::fprintf(stderr, "reliability_drive: no container engine answers\n");
    return 2;
  }
  if (mode == "soak") return soak(n > 0 ? static_cast<int>(n) : 300);
  if (mode == "engine-restart") return engineRestart();
  if (mode == "big-output") return bigOutput(n > 0 ? n : 500);
  if (mode == "big-env") return bigEnv();
  if (mode == "floods") return floods(n > 0 ? static_cast<int>(n) : 20);
  std::fprintf(
      stderr,
      "usage: reliability_drive soak [TASKS] | engine-restart | big-output [MIB] | big-env | floods [ROUNDS]\n");
  return 2;
}
