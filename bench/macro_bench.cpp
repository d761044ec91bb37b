// ombrel-bench-macro: end-to-end figures of the runner against the real engine,
// each beside a baseline measured in the same run and interleaved with it.
// Prints progress to stderr and a Markdown report to the file given by -out.
//
//   ombrel-bench-macro -ombrel PATH -out FILE [-work DIR] [-quick] [-only a,b]
//
// Sections: startup, overhead, steps, throughput, memory, concurrency, stop, zip, artifacts, backlog, runtime.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench_harness.h"
#include "common/artifact_folder_storage/folder_files.h"
#include "common/artifact_folder_storage/zip_dir.h"
#include "common/base/context.h"
#include "engine_floor.h"
#include "engine_proxy.h"

namespace ombrel::bench {
namespace {

using namespace std::chrono_literals;

// Image of the `docker run` and engine-floor baselines. dockerRunArgs takes it as its default; the
// Python row of the warm starts is the one that passes another image.
constexpr const char* kImage = "ombrel-test/busybox:1";
// 64 MiB, that is 67,108,864 bytes. The throughput and memory headings say "64 MiB" as fixed text,
// so a change here needs the same change there.
constexpr std::uint64_t kStreamBytes = 64ull << 20;
// 1 GiB. The texts of the upload section name this size literally, so they do not follow a change
// here.
constexpr std::uint64_t kArtifactBytes = 1ull << 30;
// 256 MiB. The backlog texts derive their figure from it with `bytes >> 20`, so they do follow a
// change here.
constexpr std::uint64_t kBacklogBytes = 256ull << 20;
constexpr double kMiB = 1024.0 * 1024;

// Command-line settings, filled by parseOptions. `ombrel` and `out` must be non-empty by the time
// it returns; the others keep these defaults when not given.
struct Options {
  std::string ombrel, out, work = "/tmp/ombrel-bench";
  bool quick = false;
  std::set<std::string> only;
  // An empty set means that no filter was given, so every section runs. Names are compared exactly
  // with those in main's table; one that is not there selects nothing and raises no error.
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

// The Markdown report, written as the sections finish.
class Report {
 public:
  explicit Report(std::string path) : path_(std::move(path)) {}
  // Adds one line and rewrites the file from the full text kept in memory. The report on disk is
  // therefore complete up to the last line, even if a later section ends the program.
  void line(const std::string& s = "") {
    text_ += s + "\n";
    // The stream is a temporary: it truncates the file on opening, and is flushed and closed at
    // the end of this statement, before the next line can be added.
    std::ofstream(path_) << text_;
  }
  // Progress goes to stderr only, so nothing passed here ends up in the Markdown report.
  void note(const std::string& s) { std::fprintf(stderr, "bench: %s\n", s.c_str()); }
  // Keeps a finished table row in memory instead of writing it, because the sections produce their
  // verdicts between their own tables. A `|` in `what` or `detail` would split the cell.
  void verdict(const std::string& what, bool met, const std::string& detail) {
    verdicts_.push_back(fmt::format("| {} | {} | {} |", what, met ? "met" : "**missed**", detail));
  }
  // Writes the collected rows as one table, in the order the sections added them. main calls it
  // once, after the last section; a row added later would not be printed.
  void verdicts() {
    line("## Budgets");
    line();
    line("| budget | result | figure |");
    line("|---|---|---|");
    for (const auto& v : verdicts_) line(v);
    line();
  }

 private:
  std::string path_, text_;
  std::vector<std::string> verdicts_;
};

// Builds the argument list for a `docker run` of a shell script. The first two elements have to
// stay "docker" and "run": sectionStop inserts `-d` at index 2 to get a detached container.
std::vector<std::string> dockerRunArgs(const std::string& script, const std::string& runtime = "",
                                       const std::string& image = kImage) {
  std::vector<std::string> args = {"docker",     "run", "--rm",           "--network",        "none",
                                   "--cap-drop", "ALL", "--security-opt", "no-new-privileges"};
  // An empty runtime leaves the option out altogether, so the engine picks its default.
  if (!runtime.empty()) args.insert(args.end(), {"--runtime", runtime});
  // Whatever follows the image is the command inside the container, so further docker options must
  // be added before this point.
  args.insert(args.end(), {image, "sh", "-c", script});
  return args;
}

// Prints the sample count next to the spread because failed runs are dropped from the samples:
// "n=28" in a section of 30 rounds shows that two gave no figure.
std::string summaryCell(const Summary& s) {
  return fmt::format("{} (p10 {}, p90 {}, n={})", formatSeconds(s.median), formatSeconds(s.p10), formatSeconds(s.p90),
                     s.n);
}

// A section's heading, then the head of its table: `columns` as "| a | b |".
void tableHead(Report& r, const std::string& heading, const std::string& columns) {
  r.line("## " + heading);
  r.line();
  r.line(columns);
  std::string rule = "|";
  // Counts the pipes to get the number of columns: "| a | b |" has three, the loop runs twice, and
  // the rule becomes "|---|---|". A pipe inside a cell's text would add a column too many.
  for (auto n = std::count(columns.begin(), columns.end(), '|'); n > 1; --n) rule += "---|";
  r.line(rule);
}

// Takes a signed count, so that a difference such as peak minus idle may come out negative instead
// of wrapping round. The overload for unsigned counts further down returns text.
double mib(long long bytes) { return static_cast<double>(bytes) / kMiB; }

// Runs one trivial task through the runner: assignment sent to final status.
std::optional<double> runnerTask(Harness& h, const std::string& code, TaskRecord* out = nullptr,
                                 const std::map<std::string, std::string>& vars = {}, Clock::duration timeout = 120s) {
  const auto id = h.assign(code, vars);
  auto rec = h.waitFinal(id, timeout);
  // No final status within the timeout: the caller gets no figure, and `out` stays as it was.
  if (!rec) return std::nullopt;
  // Filled before the status is checked, so a caller that passes `out` also gets the record of a
  // task that failed.
  if (out) *out = *rec;
  // Only a completed task gives a time. One that failed early would otherwise enter the samples as
  // a very quick run.
  if (*rec->final != wire::JOB_STATUS_COMPLETED) {
    std::fprintf(stderr, "bench: task ended %s: %s\n", wire::JobStatus_Name(*rec->final).c_str(), rec->error.c_str());
    return std::nullopt;
  }
  // Both times come from the harness's record, so the delay until this thread wakes up in
  // waitFinal is not part of the figure.
  return secondsBetween(rec->assigned, rec->finished);
}

// An empty vector gives 0 instead of a division by zero. The start value 0.0 makes accumulate add
// in double; an integer 0 would cut each partial sum to a whole number.
double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Wall-clock time of `fn`, or nothing when it returns false. Callers push only a present value,
// which keeps failed runs out of the medians.
std::optional<double> timed(const std::function<bool()>& fn) {
  const auto t0 = Clock::now();
  if (!fn()) return std::nullopt;
  return secondsBetween(t0, Clock::now());
}

// What each section function receives. The options are a copy, while the harness and the report
// are references to main's objects and must outlive it.
struct Env {
  Options opt;
  Harness& h;
  Report& r;
};

// A runner connected to the harness, with its start time and hello time.
struct LiveRunner {
  std::unique_ptr<RunnerProcess> proc;
  // Seconds from the process start to the arrival of its Hello. It is worked out once in
  // startRunner; the two time points themselves are not kept.
  double startup = 0;
};

// Starts a runner process and waits until it has said Hello, so callers can assign tasks straight
// away. On failure it notes the reason and returns nothing, and the calling section gives up.
std::optional<LiveRunner> startRunner(Env& e, const RunnerSettings& s) {
  LiveRunner lr;
  lr.proc = std::make_unique<RunnerProcess>(e.opt.ombrel, e.h.workDir());
  std::string error;
  // Read before the process starts. Sections start several runners against one harness, so after
  // six earlier Hellos this run has to wait for the seventh; a count read after the start could
  // already include the new one.
  const std::size_t seen = e.h.hellos();
  auto t0 = lr.proc->start(s, error);
  if (!t0) {
    e.r.note("cannot start ombrel: " + error);
    return std::nullopt;
  }
  // Without a Hello the runner's log is copied into the note, since the process object is
  // destroyed on return.
  auto hello = e.h.waitHello(seen + 1, 30s);
  if (!hello) {
    std::ifstream log(lr.proc->logPath());
    e.r.note("ombrel sent no hello within 30 s; its log:\n" +
             std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()));
    return std::nullopt;
  }
  lr.startup = secondsBetween(*t0, *hello);
  return lr;
}

// Starts a fresh process for each sample, because start-up happens once per process, and times an
// engine ping after each one as a yardstick from the same minutes.
void sectionStartup(Env& e) {
  e.r.note("start-up: process start to Hello");
  std::vector<double> samples, pings;
  const int n = e.opt.quick ? 3 : 7;
  for (int i = 0; i < n; ++i) {
    auto lr = startRunner(e, {e.h.directURL(), 1, ""});
    // A single failed start ends the section without writing to the report; the samples taken so
    // far are dropped.
    if (!lr) return;
    samples.push_back(lr->startup);
    // The runner is stopped before the ping is timed, so the two do not compete for the machine or
    // the engine.
    lr->proc->stop();
    // The engine's own answer time, which the start-up waits for once.
    if (auto t = timed([] {
          return runQuiet({"curl", "-sf", "--unix-socket", "/var/run/docker.sock", "http://docker/_ping"}) == 0;
        }))
      pings.push_back(*t);
  }
  const auto s = summarize(samples);
  const auto p = summarize(pings);
  e.r.line("## Start-up");
  e.r.line();
  // The ratio is taken against 0.050 s, so a median of 25 ms shows as half of the budget.
  e.r.line(fmt::format("- Process start to `Hello` received: {} — {} of the 50 ms budget.", summaryCell(s),
                       formatRatio(s.median, 0.050)));
  e.r.line(
      fmt::format("- For scale, an engine `_ping` by the curl program (process start included): {}.", summaryCell(p)));
  e.r.verdict("start-up to Hello ≤ 50 ms", s.median <= 0.050, formatSeconds(s.median));
}

// Names an engine call by what it does, for the per-step table.
std::string stepName(const EngineCall& c) {
  // The tests run from top to bottom and the first match wins, so their order is part of the
  // result.
  const auto& p = c.path;
  if (p.find("/_ping") != std::string::npos) return "ping";
  if (p.find("/version") != std::string::npos) return "version";
  // Has to come before the "/json" test: an inspect of an image, such as `/images/NAME/json`,
  // contains both parts and would otherwise be counted as a container inspect.
  if (p.find("/images/") != std::string::npos) return "image inspect";
  if (p.find("/containers/create") != std::string::npos) return "create";
  if (p.find("/attach") != std::string::npos) return "attach";
  if (p.find("/start") != std::string::npos) return "start";
  if (p.find("/wait") != std::string::npos) return "wait";
  if (p.find("/stop") != std::string::npos) return "stop";
  if (p.find("/json") != std::string::npos) return "container inspect";
  // Removing a container has no action word in its path, so it is recognised by the method once
  // the tests above have failed.
  if (c.method == "DELETE") return "remove";
  // Anything else keeps its method and its path without the query, so calls that differ only in
  // parameters share a row. With no `?`, find returns npos and substr takes the whole path.
  return c.method + " " + p.substr(0, p.find('?'));
}

// Each round runs one runner task, one `docker run` and one engine floor in turn, so a slow spell
// of the machine falls on all three paths. The report is written after the rounds, from their
// medians.
void sectionOverhead(Env& e) {
  const int n = e.opt.quick ? 8 : 30;
  e.r.note(
      fmt::format("per-task overhead: {} trivial tasks, each interleaved with docker run and the engine floor", n));
  auto lr = startRunner(e, {e.h.directURL(), 1, ""});
  if (!lr) return;
  runnerTask(e.h, "exit 0");  // warm-up: first image inspect, first connection
  std::vector<double> runner, cli, floor, runnerCpu, cliCpu, floorCpu;
  const auto cliArgs = dockerRunArgs("exit 0");
  // The floor runs the same image and command as the `docker run` baseline but talks to the
  // engine's socket itself, without a client process.
  FloorOptions fo{"/var/run/docker.sock", kImage, {"sh", "-c", "exit 0"}};
  std::vector<double> loads;
  for (int i = 0; i < n; ++i) {
    // The runner is one long-lived process, so its cost per task is the difference of its CPU
    // clock before the assignment and once the final status is in.
    const double cpuBefore = lr->proc->cpuSeconds();
    if (auto t = runnerTask(e.h, "exit 0")) {
      runner.push_back(*t);
      runnerCpu.push_back(lr->proc->cpuSeconds() - cpuBefore);
    }
    // Set by runQuiet to the client process's own CPU time. What the container and the engine
    // spend on the run is not in it.
    double cpu = 0;
    if (auto t = timed([&] { return runQuiet(cliArgs, nullptr, &cpu) == 0; })) {
      cli.push_back(*t);
      cliCpu.push_back(cpu);
    }
    std::string err;
    FloorFigures ff;
    if (auto t = timed([&] { return runEngineFloor(fo, err, &ff) == 0; })) {
      floor.push_back(*t);
      // The floor works with two threads, one for the calls and one for the output; their clocks
      // are added so that the sum compares with the whole process of the runner.
      floorCpu.push_back(ff.callsCpuSeconds + ff.outputCpuSeconds);
    } else {
      e.r.note("engine floor failed: " + err);
    }
    // One load reading per round, so the report can show how busy the machine was while these very
    // samples were taken.
    loads.push_back(machineLoad().load1);
  }
  lr->proc->stop();
  const auto sr = summarize(runner), sc = summarize(cli), sf = summarize(floor), sl = summarize(loads);
  e.r.line("## Per-task overhead (trivial task, `exit 0` in busybox)");
  e.r.line();
  e.r.line("| path | median (spread) | runner ÷ this |");
  e.r.line("|---|---|---|");
  e.r.line(fmt::format("| runner: assignment sent → final status received | {} | 1.00x |", summaryCell(sr)));
  e.r.line(fmt::format("| `docker run --rm --network none --cap-drop ALL --security-opt no-new-privileges` | {} | {} |",
                       summaryCell(sc), formatRatio(sr.median, sc.median)));
  e.r.line(fmt::format("| engine floor: create, attach, start, wait, remove over the socket | {} | {} |",
                       summaryCell(sf), formatRatio(sr.median, sf.median)));
  e.r.line();
  e.r.line(
      fmt::format("Samples interleaved one by one (runner, CLI, floor); load average during the section {:.2f} "
                  "median, {:.2f} max; spreads (p90−p10)/median: runner {:.0f}%, CLI {:.0f}%, floor {:.0f}%.",
                  sl.median, sl.max, spreadPercent(sr), spreadPercent(sc), spreadPercent(sf)));
  e.r.line();
  // CPU time (user + system) hardly moves with the machine's other work,
  // unlike the wall-clock figures above.
  const double rcMean = mean(runnerCpu), ccMean = mean(cliCpu), fcMean = mean(floorCpu);
  e.r.line(fmt::format(
      "- The runner's own CPU time per task (user + system, the ombrel process's CPU clock, over "
      "the {} tasks): {} mean, {} median (budget 2 ms); the `docker run` client's own CPU time per "
      "run (wait4): {} mean ({}); the engine floor's, its two threads' CPU clocks: {} mean ({}).",
      runnerCpu.size(), formatSeconds(rcMean), formatSeconds(summarize(runnerCpu).median), formatSeconds(ccMean),
      formatRatio(rcMean, ccMean), formatSeconds(fcMean), formatRatio(rcMean, fcMean)));
  e.r.line();
  // Judged on the mean, while the wall-clock budgets below use medians.
  e.r.verdict("runner CPU per task ≤ 2 ms", rcMean <= 0.002, formatSeconds(rcMean));
  e.r.verdict("per-task ≤ 1.0x docker run", sr.median <= sc.median, formatRatio(sr.median, sc.median));
  // The allowance is 15 percent over the floor: with a floor of 200 ms the runner may take up to
  // 230 ms.
  e.r.verdict("per-task ≤ 1.15x engine floor", sr.median <= 1.15 * sf.median, formatRatio(sr.median, sf.median));
}

// Engine calls of one task (or one floor run) as offsets from its start.
struct StepSample {
  // Both maps are keyed by step name and filled together, so a step has as many offsets as
  // latencies. The values are vectors because a task may make the same kind of call more than
  // once.
  std::map<std::string, std::vector<double>> latency, offset;
  double total = 0, tail = 0;  // tail: last engine answer to the final status
};

// Turns the calls logged between two moments into latencies and offsets. A call sent 5 ms after
// `begin` and answered at 30 ms has offset 5 and latency 25; if the task ends at 40 ms, the tail
// is 10.
StepSample stepsOf(const std::vector<EngineCall>& calls, Clock::time_point begin, Clock::time_point end) {
  StepSample s;
  s.total = secondsBetween(begin, end);
  // Starting from `begin` makes the tail equal to the total when no call was logged.
  Clock::time_point lastAnswer = begin;
  for (const auto& c : calls) {
    auto name = stepName(c);
    s.latency[name].push_back(secondsBetween(c.sent, c.answered));
    s.offset[name].push_back(secondsBetween(begin, c.sent));
    // Calls overlap, for instance a wait that stays open while others are answered, so the last
    // one in the list need not be the last answered.
    lastAnswer = std::max(lastAnswer, c.answered);
  }
  s.tail = secondsBetween(lastAnswer, end);
  return s;
}

// Runs the runner and the floor through one logging proxy and splits each task's time by engine
// call. The proxy's delay falls on both, so these times compare with each other, not with those of
// the overhead section.
void sectionSteps(Env& e) {
  const int n = e.opt.quick ? 5 : 15;
  e.r.note(fmt::format("per-step breakdown: {} tasks through a logging proxy in front of the engine", n));
  EngineProxy proxy(e.h.workDir() + "/engine-proxy.sock", "/var/run/docker.sock");
  std::string error;
  if (!proxy.start(error)) {
    e.r.note(error);
    return;
  }
  auto lr = startRunner(e, {e.h.directURL(), 1, "unix://" + proxy.path()});
  if (!lr) return;
  runnerTask(e.h, "exit 0");
  // Throws away what the warm-up task logged, so the first sample starts with an empty list.
  proxy.takeCalls();
  std::vector<StepSample> runner, floor;
  FloorOptions fo{proxy.path(), kImage, {"sh", "-c", "exit 0"}};
  for (int i = 0; i < n; ++i) {
    TaskRecord rec;
    if (runnerTask(e.h, "exit 0", &rec)) runner.push_back(stepsOf(proxy.takeCalls(), rec.assigned, rec.finished));
    // Drops calls that are still in the log: those that came in after the status, or those of a
    // task that failed and was not sampled. Left there, they would be counted in the floor's
    // sample.
    proxy.takeCalls();
    const auto t0 = Clock::now();
    std::string err;
    if (runEngineFloor(fo, err) == 0) floor.push_back(stepsOf(proxy.takeCalls(), t0, Clock::now()));
    // The same clearing after the floor, so that its leftovers do not enter the next task of the
    // runner.
    proxy.takeCalls();
  }
  // The runner goes first, so it does not lose its engine connection while it is still up.
  lr->proc->stop();
  proxy.stop();

  // Pools one step's values over all samples. Returns nothing when the step does not occur, which
  // the floor needs: it does not make every call the runner makes.
  auto median = [](const std::vector<StepSample>& v, const std::string& step, bool latency) {
    std::vector<double> all;
    for (const auto& s : v) {
      const auto& m = latency ? s.latency : s.offset;
      if (auto it = m.find(step); it != m.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    }
    return all.empty() ? std::optional<Summary>() : summarize(all);
  };
  // Reduces each sample to one number with `f`, then summarises those numbers over the tasks.
  auto perTask = [](const std::vector<StepSample>& v, const std::function<double(const StepSample&)>& f) {
    std::vector<double> all;
    for (const auto& s : v) all.push_back(f(s));
    return summarize(all);
  };
  // The rows are the runner's steps. A step that only the floor takes has no row.
  std::set<std::string> steps;
  for (const auto& s : runner)
    for (const auto& [k, _] : s.latency) steps.insert(k);
  std::vector<std::pair<double, std::string>> ordered;
  // The dereference holds because each name in `steps` comes from a runner sample, and stepsOf
  // records an offset with every latency.
  for (const auto& st : steps) ordered.emplace_back(median(runner, st, false)->median, st);
  // Sorts by the median time of sending, so the table reads in the order of a typical task; equal
  // times fall back to the name.
  std::sort(ordered.begin(), ordered.end());

  e.r.line("### Where the runner's time goes, per step");
  e.r.line();
  e.r.line(
      fmt::format("Engine calls timed by a logging proxy on a unix socket in front of dockerd (`docker_host`), "
                  "{} tasks; the floor's calls go through the same proxy. Latency = request line sent to first "
                  "byte of the answer (for `attach` the answer's head; `wait` spans the container's life).",
                  runner.size()));
  e.r.line();
  e.r.line("| step | sent at (median, from assignment) | runner latency | floor latency | calls per task |");
  e.r.line("|---|---|---|---|---|");
  for (const auto& [at, st] : ordered) {
    auto rl = median(runner, st, true);
    auto fl = median(floor, st, true);
    // Calls are summed over the tasks and divided by their number: 30 calls in 15 tasks print as
    // 2.0, and a step seen in only some tasks gives a fraction.
    std::size_t calls = 0;
    for (const auto& s : runner)
      if (auto it = s.latency.find(st); it != s.latency.end()) calls += it->second.size();
    e.r.line(fmt::format("| {} | {} | {} | {} | {:.1f} |", st, formatSeconds(at), formatSeconds(rl->median),
                         fl ? formatSeconds(fl->median) : "—", static_cast<double>(calls) / runner.size()));
  }
  // The smallest offset of any step. Starting from the total means that a task without logged
  // calls yields its whole duration.
  const auto firstCall = perTask(runner, [](const StepSample& s) {
    double first = s.total;
    for (const auto& [_, v] : s.offset) first = std::min(first, *std::min_element(v.begin(), v.end()));
    return first;
  });
  const auto tail = perTask(runner, [](const StepSample& s) { return s.tail; });
  const auto total = perTask(runner, [](const StepSample& s) { return s.total; });
  const auto ftotal = perTask(floor, [](const StepSample& s) { return s.total; });
  e.r.line();
  e.r.line(fmt::format("- Assignment to the first engine call (queue, workspace, variables): {}.",
                       formatSeconds(firstCall.median)));
  e.r.line(fmt::format("- Last engine answer to the final status received (clean-up, workspace removal, status): {}.",
                       formatSeconds(tail.median)));
  e.r.line(fmt::format("- Whole task through the proxy: runner {}, floor {} ({}).", formatSeconds(total.median),
                       formatSeconds(ftotal.median), formatRatio(total.median, ftotal.median)));
  e.r.line();
}

// busybox's `yes` writes a line per call and is slower than the engine; head
// and tr copy in whole buffers, so the engine and runner are measured.
std::string streamScript(std::uint64_t bytes) { return fmt::format("head -c {} /dev/zero | tr '\\0' a", bytes); }

// Measures rate, CPU and memory in one pass. It also writes the "Memory" heading under which
// sectionMemoryUpload adds its line, so main has to run it before that section.
void sectionThroughput(Env& e) {
  // Rates and CPU per MiB move with the engine's framing from run to run.
  const int n = e.opt.quick ? 1 : 5;
  e.r.note(fmt::format("output throughput: {} runs of 64 MiB to stdout, interleaved with docker run > /dev/null", n));
  auto lr = startRunner(e, {e.h.directURL(), 1, ""});
  if (!lr) return;
  std::this_thread::sleep_for(1s);
  // Read before the first task, one second after Hello, so that buffers grown by a task do not
  // count as idle memory.
  const long long idle = lr->proc->statusBytes("VmRSS");
  const long long idleAnon = lr->proc->statusBytes("RssAnon"), idleFile = lr->proc->statusBytes("RssFile");
  runnerTask(e.h, "exit 0");
  const std::string script = streamScript(kStreamBytes);
  std::vector<double> runnerRate, cliRate, msgRate, streamRate, cpuPerMiB, cpuPerMessage, cliCpuPerMiB;
  std::vector<double> relayCpuPerMiB, relayCpuPerFrame, relayFrameBytes;
  const FloorOptions relayOptions{"/var/run/docker.sock", kImage, {"sh", "-c", script}};
  long long peak = 0;
  for (int i = 0; i < n; ++i) {
    // Resets the kernel's high-water mark, so VmHWM after the run is the peak of this run alone.
    // The highest of the runs is kept in `peak`.
    lr->proc->resetPeak();
    const double cpuBefore = lr->proc->cpuSeconds();
    TaskRecord rec;
    // Streams through the runner with a longer timeout than the trivial tasks get. The record is
    // needed too: it holds the byte and message counts and the times of the first and last log.
    if (auto t = runnerTask(e.h, script, &rec, {}, 300s)) {
      // The executor's own progress lines come on top of the program's output.
      if (rec.logBytes < kStreamBytes) e.r.note(fmt::format("received {} bytes, not {}", rec.logBytes, kStreamBytes));
      // This rate covers the whole task, container start included, so it can be set beside a whole
      // `docker run`.
      runnerRate.push_back(static_cast<double>(rec.logBytes) / *t);
      // From the first to the last log message only, which leaves out the container's start and
      // its removal.
      const double streaming = secondsBetween(rec.firstLog, rec.lastLog);
      streamRate.push_back(static_cast<double>(rec.logBytes) / streaming);
      msgRate.push_back(static_cast<double>(rec.logMessages) / streaming);
      const double cpu = lr->proc->cpuSeconds() - cpuBefore;
      // The bytes are those the harness received, progress lines included, and the CPU time is
      // that of the whole task, so the fixed cost of a task is spread over its 64 MiB.
      cpuPerMiB.push_back(cpu / (static_cast<double>(rec.logBytes) / kMiB));
      if (rec.logMessages > 0) cpuPerMessage.push_back(cpu / static_cast<double>(rec.logMessages));
    }
    peak = std::max(peak, lr->proc->statusBytes("VmHWM"));
    double cliCpu = 0;
    if (auto t = timed([&] { return runQuiet(dockerRunArgs(script), nullptr, &cliCpu) == 0; })) {
      cliRate.push_back(static_cast<double>(kStreamBytes) / *t);
      cliCpuPerMiB.push_back(cliCpu / (static_cast<double>(kStreamBytes) / kMiB));
    }
    FloorFigures relay;
    std::string err;
    // In relay mode the floor also passes the output on, so it has a CPU cost for it. Requiring
    // frames above zero keeps a run without output from being divided by.
    if (runEngineFloor(relayOptions, err, &relay, /*relay=*/true) == 0 && relay.frames > 0) {
      relayCpuPerMiB.push_back(relay.outputCpuSeconds / (static_cast<double>(relay.bytes) / kMiB));
      relayCpuPerFrame.push_back(relay.outputCpuSeconds / static_cast<double>(relay.frames));
      relayFrameBytes.push_back(static_cast<double>(relay.bytes) / static_cast<double>(relay.frames));
    } else {
      e.r.note("relay floor failed: " + err);
    }
  }
  lr->proc->stop();
  const auto sr = summarize(runnerRate), sc = summarize(cliRate), sm = summarize(msgRate), ss = summarize(streamRate);
  e.r.line("## Output throughput (64 MiB to stdout)");
  e.r.line();
  e.r.line("| path | median rate | runner ÷ this |");
  e.r.line("|---|---|---|");
  e.r.line(fmt::format("| runner: bytes received by the server ÷ (assignment → final status) | {:.1f} MiB/s | 1.00x |",
                       sr.median / kMiB));
  e.r.line(fmt::format("| `docker run` of the same program, output to /dev/null | {:.1f} MiB/s | {} |",
                       sc.median / kMiB, formatRatio(sr.median, sc.median)));
  e.r.line();
  // Bytes per second over messages per second gives bytes per message: 640 MiB/s at 20,480
  // messages/s is 32 KiB each. The test for zero covers the case without samples.
  e.r.line(
      fmt::format("- While streaming (first to last `task_log`): {:.1f} MiB/s, {:.0f} messages/s "
                  "(mean {:.1f} KiB per message). {} runs each, interleaved.",
                  ss.median / kMiB, sm.median, sm.median > 0 ? ss.median / sm.median / 1024 : 0, n));
  // CPU time is far less sensitive to the machine's other work than rates are.
  const auto cpu = summarize(cpuPerMiB), cliCpu = summarize(cliCpuPerMiB);
  // The inverse of the cost is the rate at which one core would be full: 1 ms per MiB means 1000
  // MiB/s.
  e.r.line(
      fmt::format("- The runner's own CPU time (user + system): {} per MiB (budget 1 ms), i.e. one core would "
                  "carry {:.0f} MiB/s through it; the `docker run` client's own, writing to /dev/null: {} per MiB "
                  "({}).",
                  summaryCell(cpu), cpu.median > 0 ? 1 / cpu.median : 0, summaryCell(cliCpu),
                  formatRatio(cpu.median, cliCpu.median)));
  // The engine decides how the output is cut into frames, one message each, and
  // cuts finer or coarser from run to run: per message the cost is steadier.
  const auto perMessage = summarize(cpuPerMessage);
  e.r.line(fmt::format("- Per `task_log` message: {} of the runner's CPU time.", summaryCell(perMessage)));
  const auto relayMiB = summarize(relayCpuPerMiB), relayFrame = summarize(relayCpuPerFrame);
  e.r.line(
      fmt::format("- Floor: one thread that reads the attach stream and sends each frame's payload on a loopback "
                  "TCP connection, with no protocol around it: {} per MiB, {} per frame (mean {:.1f} KiB per "
                  "frame). Runner ÷ floor: {} per MiB, {} per message.",
                  summaryCell(relayMiB), summaryCell(relayFrame), summarize(relayFrameBytes).median / 1024,
                  formatRatio(cpu.median, relayMiB.median), formatRatio(perMessage.median, relayFrame.median)));
  e.r.line();
  e.r.verdict("runner CPU per MiB of output ≤ 1 ms", cpu.median <= 0.001, formatSeconds(cpu.median));
  e.r.verdict("stream rate ≥ 0.9x docker run", sr.median >= 0.9 * sc.median, formatRatio(sr.median, sc.median));
  // The memory section reads these.
  e.r.line("## Memory (VmRSS / VmHWM of the ombrel process)");
  e.r.line();
  e.r.line(
      fmt::format("- Idle after start-up (1 s after Hello): {:.1f} MiB (budget 16 MiB): {:.1f} MiB anonymous, "
                  "{:.1f} MiB mapped from files (the program and its shared libraries).",
                  mib(idle), mib(idleAnon), mib(idleFile)));
  e.r.line(fmt::format("- Peak while streaming 64 MiB: {:.1f} MiB = idle + {:.1f} MiB (budget idle + 16 MiB).",
                       mib(peak), mib(peak - idle)));
  // The shift binds tighter than the comparison, so this reads as idle against 16 MiB in bytes.
  e.r.verdict("idle RSS ≤ 16 MiB", idle <= 16ll << 20, fmt::format("{:.1f} MiB", mib(idle)));
  e.r.verdict("streaming peak ≤ idle + 16 MiB", peak - idle <= 16ll << 20,
              fmt::format("+{:.1f} MiB", mib(peak - idle)));
}

// Compares the peak resident memory during one large upload with the idle figure of the same
// process. The line it adds belongs under the heading that sectionThroughput writes.
void sectionMemoryUpload(Env& e) {
  e.r.note("memory while uploading a 1 GiB artifact");
  // Uses the harness's upload URL instead of the direct one of the other sections, because this
  // task has to hand over an artifact.
  auto lr = startRunner(e, {e.h.uploadURL(), 1, ""});
  if (!lr) return;
  std::this_thread::sleep_for(1s);
  const long long idle = lr->proc->statusBytes("VmRSS");
  lr->proc->resetPeak();
  // Random bytes, so that the archive (and the upload) is the full size.
  const std::string script = fmt::format("head -c {} /dev/urandom > \"$ARTIFACT_DIR/big.bin\"", kArtifactBytes);
  TaskRecord rec;
  auto t = runnerTask(e.h, script, &rec, {{"CODE_UPLOAD_ARTIFACTS", "true"}}, 900s);
  // Has to be read before stop, while the process still has its entry in /proc.
  const long long peak = lr->proc->statusBytes("VmHWM");
  lr->proc->stop();
  if (!t) {
    e.r.note("the 1 GiB artifact task failed; runner log: " + lr->proc->logPath());
    return;
  }
  // Stays 0 when the record carries no artifact ID, and the report then shows an archive of 0 MiB.
  std::uintmax_t stored = 0;
  if (!rec.artifactID.empty()) stored = std::filesystem::file_size(e.h.workDir() + "/store/" + rec.artifactID + ".zip");
  e.r.line(
      fmt::format("- Peak while zipping and uploading a 1 GiB artifact ({:.0f} MiB archive, task {}): "
                  "{:.1f} MiB = idle {:.1f} + {:.1f} MiB (budget idle + 32 MiB).",
                  static_cast<double>(stored) / kMiB, formatSeconds(*t), mib(peak), mib(idle), mib(peak - idle)));
  e.r.line();
  e.r.verdict("upload peak ≤ idle + 32 MiB", peak - idle <= 32ll << 20, fmt::format("+{:.1f} MiB", mib(peak - idle)));
}

// Whether the engine still holds the container of the task's run stage.
bool containerExists(const std::string& taskID) {
  std::string out;
  // `-a` includes containers that have stopped but are not removed yet, and `-q` prints only their
  // IDs. Output without any visible character therefore means the container is gone.
  runQuiet({"docker", "ps", "-aq", "--filter", "name=solvarin-code-" + taskID}, &out);
  return out.find_first_not_of(" \n") != std::string::npos;
}

// One backlog: memory and what arrived, for one setting of outbound_merge.
struct BacklogRun {
  // The high-water mark is not reset between the two readings, so `peak` is at least
  // `stalledPeak`. The first ends when the container is gone, the second at the final status.
  long long idle = 0, stalledPeak = 0, peak = 0;
  double drainCpu = 0;
  TaskRecord rec;
};

// Stalls the server side, lets a task write its whole output into the runner's queue, then reads
// on and measures the draining. Memory and message counts come back together, so the two settings
// of `merge` can be compared.
std::optional<BacklogRun> runBacklog(Env& e, bool merge) {
  RunnerSettings settings{e.h.directURL(), 1, ""};
  settings.outboundMerge = merge;
  auto lr = startRunner(e, settings);
  if (!lr) return std::nullopt;
  // One task before the idle reading, so that what a first task allocates for good is not charged
  // to the backlog.
  runnerTask(e.h, "exit 0");
  std::this_thread::sleep_for(1s);
  BacklogRun run;
  run.idle = lr->proc->statusBytes("VmRSS");
  lr->proc->resetPeak();
  // Reading stops before the assignment goes out, so the server takes none of this task's output
  // until resumeReading.
  e.h.pauseReading();
  const auto id = e.h.assign(streamScript(kBacklogBytes));
  // The stage's container is removed once all its output is in the runner's
  // queue: from then on the queue holds the whole backlog.
  const auto deadline = Clock::now() + 600s;
  // Right after the assignment the container does not exist yet. Without this flag the loop would
  // take that for the removal and end on its first pass.
  bool seen = false;
  while (Clock::now() < deadline) {
    const bool exists = containerExists(id);
    if (seen && !exists) break;
    seen = seen || exists;
    std::this_thread::sleep_for(200ms);
  }
  run.stalledPeak = lr->proc->statusBytes("VmHWM");
  // Taken just before reading resumes, so the difference holds the cost of sending the backlog and
  // not that of queuing it.
  const double cpuBefore = lr->proc->cpuSeconds();
  e.h.resumeReading();
  auto rec = e.h.waitFinal(id, 600s);
  run.drainCpu = lr->proc->cpuSeconds() - cpuBefore;
  run.peak = lr->proc->statusBytes("VmHWM");
  lr->proc->stop();
  if (!rec || *rec->final != wire::JOB_STATUS_COMPLETED) {
    e.r.note(fmt::format("the backlog task (outbound_merge {}) did not complete; runner log: {}", merge,
                         lr->proc->logPath()));
    return std::nullopt;
  }
  run.rec = *rec;
  return run;
}

void sectionBacklog(Env& e) {
  const std::uint64_t bytes = kBacklogBytes;
  e.r.note(fmt::format("memory and messages while the server stops reading and a task writes {} MiB", bytes >> 20));
  // The two settings run one after the other, each in a runner process of its own, so neither
  // starts with memory grown by the other.
  const auto merged = runBacklog(e, true);
  const auto unmerged = runBacklog(e, false);
  // The merged run carries the section: without it nothing is reported. The unmerged one only adds
  // a comparison and may be absent.
  if (!merged) return;
  // The test is "at least" because progress lines come on top of the program's own bytes. A count
  // below the script's size shows that output is missing.
  const auto received = [&](const BacklogRun& run) {
    return fmt::format("{} bytes in {} `task_log` messages ({}; draining cost the runner {} of CPU)", run.rec.logBytes,
                       run.rec.logMessages, run.rec.logBytes >= bytes ? "nothing lost" : "**bytes missing**",
                       formatSeconds(run.drainCpu));
  };
  e.r.line();  // the memory lines of the throughput section end without one
  e.r.line(fmt::format("## Backlog: the server stops reading while a task writes {} MiB", bytes >> 20));
  e.r.line();
  e.r.line(
      fmt::format("- Idle: {:.1f} MiB. Peak until the task's container was gone (all output queued, the "
                  "stream stalled): {:.1f} MiB = idle + {:.1f} MiB; peak to the final status after the server "
                  "read on: idle + {:.1f} MiB (budget idle + 32 MiB).",
                  mib(merged->idle), mib(merged->stalledPeak), mib(merged->stalledPeak - merged->idle),
                  mib(merged->peak - merged->idle)));
  e.r.line("- Received, with merging (the default): " + received(*merged) +
           ". The output includes the executor's progress lines.");
  if (unmerged) {
    e.r.line(fmt::format("- Received, with `outbound_merge: false`: {}; peak to the final status: idle + {:.1f} MiB.",
                         received(*unmerged), mib(unmerged->peak - unmerged->idle)));
  }
  e.r.line();
  // Met only if the memory stays in bounds and the bytes arrived, since dropping output would be
  // an easy way to keep memory low.
  e.r.verdict(fmt::format("backlog peak ({} MiB, server not reading) ≤ idle + 32 MiB", bytes >> 20),
              merged->peak - merged->idle <= 32ll << 20 && merged->rec.logBytes >= bytes,
              fmt::format("+{:.1f} MiB", mib(merged->peak - merged->idle)));
  // Dividing needs at least one merged message. For example, 16,384 messages without merging
  // against 1,024 with it make 16×, which meets the budget.
  if (unmerged && merged->rec.logMessages > 0) {
    const double fewer = static_cast<double>(unmerged->rec.logMessages) / static_cast<double>(merged->rec.logMessages);
    e.r.verdict("backlog with merging: ≥ 8× fewer `task_log` messages than without", fewer >= 8,
                fmt::format("{:.0f}× ({} vs {})", fewer, merged->rec.logMessages, unmerged->rec.logMessages));
  }
}

// Keeps up to 2 × concurrency tasks at the runner (its queue's capacity plus
// nothing more), sending the next as each one ends.
std::optional<double> feedTasks(Env& e, int concurrency, int tasks) {
  std::vector<std::string> ids;
  int sent = 0, done = 0;
  const auto t0 = Clock::now();
  const auto deadline = t0 + 600s;
  while (done < tasks) {
    // With a concurrency of 2, up to four tasks are unfinished at a time: enough that a free slot
    // finds the next task waiting at the runner.
    while (sent < tasks && sent - done < 2 * concurrency) {
      ids.push_back(e.h.assign("exit 0"));
      ++sent;
    }
    const auto seen = e.h.finishedCount();
    e.h.waitFinishedChange(seen, 1s);
    // Counted afresh from the records in each round instead of being added up, so it does not
    // matter how many tasks ended during one wait.
    done = 0;
    for (const auto& id : ids)
      if (e.h.record(id).final) ++done;
    // After ten minutes the whole batch is given up, because the time of a part of the tasks would
    // not compare with the others.
    if (Clock::now() > deadline) return std::nullopt;
  }
  // Each record has a final status here, as the loop ends only when `done` reaches `tasks`. A task
  // that did not complete is noted, but the batch keeps its time.
  for (const auto& id : ids)
    if (*e.h.record(id).final != wire::JOB_STATUS_COMPLETED) e.r.note("a concurrency task did not complete");
  return secondsBetween(t0, Clock::now());
}

// The engine floor with `parallel` containers in flight at a time: what the
// engine and the machine allow, whoever drives them.
// `workspace` empty: the bare container of the per-task figures; else the
// runner's own container settings with that folder bound.
std::optional<double> floorTasks(int parallel, int tasks, const std::string& workspace = "") {
  // The drivers share this counter as their work list. With 40 tasks the values 0 to 39 each start
  // one container, and a thread stops at the first value beyond them.
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> drivers;
  for (int p = 0; p < parallel; ++p)
    drivers.emplace_back([&] {
      // Each thread has its own options and error text; only the two atomics are shared for
      // writing.
      FloorOptions fo{"/var/run/docker.sock", kImage, {"sh", "-c", "exit 0"}, workspace};
      std::string err;
      while (next++ < tasks)
        if (runEngineFloor(fo, err) != 0) ++failed;
    });
  // The threads hold references to locals of this function, so they must be joined on the way to
  // either return.
  for (auto& d : drivers) d.join();
  // One failure discards the figure: a container that did not run would make the batch look
  // faster.
  if (failed > 0) return std::nullopt;
  return secondsBetween(t0, Clock::now());
}

// Compares one batch of tasks at concurrency 1 and 2, for the runner and for two engine floors.
// The floors show how much of the gain from a second slot the engine itself allows.
void sectionConcurrency(Env& e) {
  const int tasks = e.opt.quick ? 12 : 40, rounds = e.opt.quick ? 1 : 2;
  e.r.note(fmt::format("concurrency: {} trivial tasks at 1 and at 2, {} rounds interleaved", tasks, rounds));
  std::vector<double> one, two, floorOne, floorTwo, limitedOne, limitedTwo;
  const auto workspace = (std::filesystem::path(e.opt.work) / "floor-workspace").string();
  std::filesystem::create_directories(workspace);
  for (int r = 0; r < rounds; ++r) {
    for (int c : {1, 2}) {
      // The concurrency is fixed when a runner starts, so each setting needs a new process,
      // followed by its own warm-up task.
      auto lr = startRunner(e, {e.h.directURL(), c, ""});
      if (!lr) return;
      runnerTask(e.h, "exit 0");
      if (auto t = feedTasks(e, c, tasks)) (c == 1 ? one : two).push_back(*t);
      lr->proc->stop();
      if (auto t = floorTasks(c, tasks)) (c == 1 ? floorOne : floorTwo).push_back(*t);
      if (auto t = floorTasks(c, tasks, workspace)) (c == 1 ? limitedOne : limitedTwo).push_back(*t);
    }
  }
  const auto s1 = summarize(one), s2 = summarize(two), f1 = summarize(floorOne), f2 = summarize(floorTwo);
  const auto l1 = summarize(limitedOne), l2 = summarize(limitedTwo);
  e.r.line(fmt::format("## Concurrency ({} trivial tasks, at most 2 × concurrency at the runner)", tasks));
  e.r.line();
  e.r.line(fmt::format("- Concurrency 1: {}; concurrency 2: {}; ratio {} (budget ≤ 0.60x).", summaryCell(s1),
                       summaryCell(s2), formatRatio(s2.median, s1.median)));
  // The last figure is a ratio of ratios. If the runner falls from 60 s to 33 s (0.55) and the
  // floor from 50 s to 25 s (0.50), the runner is at 1.1 times what the engine allows. The check
  // for zero covers a floor without figures.
  e.r.line(
      fmt::format("- Baseline, the engine floor driven directly with 1 and then 2 containers in flight: {}; {}; "
                  "ratio {}. The runner's ratio ÷ the engine's: {}.",
                  summaryCell(f1), summaryCell(f2), formatRatio(f2.median, f1.median),
                  formatRatio(s2.median / s1.median, f1.median > 0 ? f2.median / f1.median : 0)));
  e.r.line(
      fmt::format("- The engine floor with the runner's container settings (workspace bound at /workspace, "
                  "512 MiB, one CPU, 256 processes): {}; {}; ratio {}. The runner's ratio ÷ this: {}.",
                  summaryCell(l1), summaryCell(l2), formatRatio(l2.median, l1.median),
                  formatRatio(s2.median / s1.median, l1.median > 0 ? l2.median / l1.median : 0)));
  e.r.line();
  e.r.verdict("wall time at 2 ≤ 0.6x at 1", s2.median <= 0.6 * s1.median, formatRatio(s2.median, s1.median));
}

// Times a stop on a task that is known to be running, then the same for a detached container with
// `docker stop`.
void sectionStop(Env& e) {
  const int n = e.opt.quick ? 1 : 2;
  e.r.note(fmt::format("stop: {} runs of a task sleeping 600 s, interleaved with docker stop", n));
  auto lr = startRunner(e, {e.h.directURL(), 1, ""});
  if (!lr) return;
  // Set before the first assignment, so that the text echoed by the script is already being looked
  // for when it arrives.
  e.h.setMarker("bench-started");
  std::vector<double> runner, cli;
  for (int i = 0; i < n; ++i) {
    const auto id = e.h.assign("echo bench-started; sleep 600");
    // The stop is sent only once the script's echo has come back. A stop during the container's
    // creation would measure something else.
    if (e.h.waitMarker(id, 60s)) {
      const auto t0 = Clock::now();
      e.h.stopTask(id);
      auto rec = e.h.waitFinal(id, 120s);
      // Only a task that ended as stopped counts; one that finished in some other way says nothing
      // about the time a stop takes.
      if (rec && *rec->final == wire::JOB_STATUS_STOPPED) runner.push_back(secondsBetween(t0, rec->finished));
      else e.r.note("the stopped task did not end as stopped");
    }
    std::string cid;
    auto args = dockerRunArgs("sleep 600");
    // `-d` goes right after "docker run". The client then returns at once with the container's ID
    // on its output while the sleep goes on.
    args.insert(args.begin() + 2, "-d");
    if (runQuiet(args, &cid) == 0) {
      // Cuts the newline after the ID, which would otherwise become part of the argument to
      // `docker stop`.
      cid.erase(cid.find_last_not_of("\n") + 1);
      if (auto t = timed([&] { return runQuiet({"docker", "stop", cid}) == 0; })) cli.push_back(*t);
    }
  }
  lr->proc->stop();
  const auto sr = summarize(runner), sc = summarize(cli);
  e.r.line("## Stop");
  e.r.line();
  e.r.line(
      fmt::format("- Stop request sent to final \"stopped\" status received, task running `sleep 600`: {}; "
                  "`docker stop` of the same container: {} ({}).",
                  summaryCell(sr), summaryCell(sc), formatRatio(sr.median, sc.median)));
  e.r.line(
      "  The shell is the container's process 1 and has no SIGTERM handler, so the kernel ignores the "
      "signal: the container ends only at the SIGKILL that follows the stop's grace period.");
  e.r.line();
}

// A folder of mixed content: text that compresses, random bytes that do not,
// and many small files.
void makeZipFolder(const std::string& dir) {
  // Starts from an empty folder, so that files of an earlier call do not change the sizes being
  // compared.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/logs");
  std::filesystem::create_directories(dir + "/data/small");
  {
    // The braces close the stream at their end, so the log is fully on disk before the folder is
    // archived.
    std::ofstream log(dir + "/logs/run.log");
    // The value varies from line to line, but repeatably: step 2 gives 15838 % 10007 = 5831. The
    // LL is needed because the last product, 399,999 × 7919, is above 3.1 billion and would
    // overflow a 32-bit int.
    for (int i = 0; i < 400000; ++i)
      log << "2026/01/01 12:00:" << (i % 60) << " step " << i << " finished with value " << (i * 7919LL % 10007)
          << "\n";
  }
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::vector<char> buf(16 << 20);
    rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::ofstream(dir + "/data/blob.bin", std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  // With the log and the random file these make 502 files, a number sectionZip prints as fixed
  // text.
  for (int i = 0; i < 500; ++i)
    std::ofstream(fmt::format("{}/data/small/f{:03}.json", dir, i))
        << fmt::format("{{\"index\": {}, \"name\": \"item-{}\", \"ok\": true}}\n", i, i);
}

// Archives one folder with the project's writer and with the zip program in turn, and reports time
// and size of both.
void sectionZip(Env& e) {
  const int n = e.opt.quick ? 2 : 5;
  e.r.note(fmt::format("archive writer against zip -9 -r, {} runs interleaved", n));
  const std::string dir = e.h.workDir() + "/zip-src", ours = e.h.workDir() + "/ours.zip",
                    theirs = e.h.workDir() + "/theirs.zip";
  makeZipFolder(dir);
  std::vector<double> a, b;
  for (int i = 0; i < n; ++i) {
    if (auto t = timed([&] { return zipDirBestCompression(dir, ours).has_value(); })) a.push_back(*t);
    // Given an existing archive, zip updates it instead of writing a new one, so the second run
    // would do other work than the first.
    std::filesystem::remove(theirs);
    if (auto t = timed([&] {
          std::string out;
          // Changes into the folder first, so the names in the archive are relative to it.
          return runQuiet({"sh", "-c", "cd '" + dir + "' && zip -q -9 -r '" + theirs + "' ."}, &out) == 0;
        }))
      b.push_back(*t);
  }
  const auto sa = summarize(a), sb = summarize(b);
  // Adds up the regular files' lengths only; folders have a size of their own, which is no input
  // to the archive.
  const auto inSize = [&] {
    std::uintmax_t total = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
      if (f.is_regular_file()) total += f.file_size();
    return total;
  }();
  const auto oursSize = std::filesystem::file_size(ours), theirsSize = std::filesystem::file_size(theirs);
  e.r.line("## Archive writer against `zip -9 -r`");
  e.r.line();
  e.r.line(fmt::format("Folder: {:.1f} MiB in 502 files (a text log, 16 MiB of random bytes, 500 small JSON files).",
                       static_cast<double>(inSize) / kMiB));
  e.r.line();
  e.r.line("| writer | median time | size | ours ÷ this (time) |");
  e.r.line("|---|---|---|---|");
  e.r.line(
      fmt::format("| ours (deflate level 9, data descriptors) | {} | {} bytes | 1.00x |", summaryCell(sa), oursSize));
  e.r.line(fmt::format("| `zip -9 -r` | {} | {} bytes | {} |", summaryCell(sb), theirsSize,
                       formatRatio(sa.median, sb.median)));
  e.r.line();
  std::filesystem::remove_all(dir);
}

// Bytes of disk the files below `dir` take (blocks, so holes cost nothing).
std::uintmax_t diskUse(const std::string& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the file system's block size: a file of 30
    // bytes in a 4 KiB block has 8 of them and counts as 4096. lstat measures a symbolic link
    // itself, not its target.
    if (::lstat(f.path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// The artifact phase without its upload, as it was (every file copied into a
// folder, then the folder zipped) and as it is (zipped where it lies). Both
// leave their temporary files until the end, so the disk they hold then is
// their peak.
struct PhaseFigure {
  double seconds = 0;
  std::uintmax_t tempDisk = 0;
};

// The slower of the two ways: every regular file is copied below `tmp`, then the copy is archived.
// Returns nothing as soon as one copy or the archive fails.
std::optional<PhaseFigure> copyThenZip(const std::string& src, const std::string& tmp) {
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp + "/copy");
  // The clock starts after the old files are cleared, so that work is not part of the phase.
  const auto t0 = Clock::now();
  for (const auto& f : std::filesystem::recursive_directory_iterator(src)) {
    if (!f.is_regular_file()) continue;
    // The path below `src`, such as `d003/f0007.json`, is repeated below the copy, so both
    // archives hold the same tree.
    const std::string rel = std::filesystem::relative(f.path(), src).string();
    if (!copyRegularFile(f.path().string(), tmp + "/copy/" + rel)) return std::nullopt;
  }
  if (!zipDirBestCompression(tmp + "/copy", tmp + "/a.zip")) return std::nullopt;
  // Values in braces are evaluated from left to right, so the time is taken before diskUse walks
  // the folder. With the order turned round, that walk would be timed too.
  PhaseFigure fig{secondsBetween(t0, Clock::now()), diskUse(tmp)};
  std::filesystem::remove_all(tmp);
  return fig;
}

// Archives `src` directly, so the archive is the only thing below `tmp` when its disk use is read.
// The steps otherwise match copyThenZip, which keeps the two figures comparable.
std::optional<PhaseFigure> zipInPlace(const std::string& src, const std::string& tmp) {
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  const auto t0 = Clock::now();
  if (!zipDir(Context::background(), src, tmp + "/a.zip")) return std::nullopt;
  PhaseFigure fig{secondsBetween(t0, Clock::now()), diskUse(tmp)};
  std::filesystem::remove_all(tmp);
  return fig;
}

// Chosen by argument type: an unsigned size gives text with its unit, a signed one a bare number.
// A plain int would fit both equally well and not compile.
std::string mib(std::uintmax_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB); }

// Compares the two ways of making the archive, with the zip program as a yardstick: first on many
// tiny files, where the work per file dominates, then on one large file, where disk space does.
void sectionArtifacts(Env& e) {
  const int files = e.opt.quick ? 20000 : 200000;
  const std::string src = e.h.workDir() + "/art-src", tmp = e.h.workDir() + "/art-tmp",
                    theirs = e.h.workDir() + "/art-theirs.zip";
  e.r.note(fmt::format("artifact phase: {} small files, copy-then-zip against zip-in-place and zip -9 -r", files));
  std::filesystem::remove_all(src);
  // Files are made in folders of 1000, so 200,000 of them fill 200 folders. A total that is not a
  // multiple of 1000 would be rounded down here while the report prints the full number.
  for (int d = 0; d < files / 1000; ++d) {
    const std::string dir = fmt::format("{}/d{:03}", src, d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 1000; ++i)
      std::ofstream(fmt::format("{}/f{:04}.json", dir, i)) << fmt::format("{{\"dir\": {}, \"index\": {}}}\n", d, i);
  }
  const std::uintmax_t srcDisk = diskUse(src);
  // One run each: the copy alone takes minutes.
  const int n = 1;
  std::vector<double> before, after, zipR;
  std::uintmax_t beforeDisk = 0, afterDisk = 0;
  for (int i = 0; i < n; ++i) {
    // The comma makes both assignments the body of the `if`, so time and disk use are recorded
    // together or not at all.
    if (auto f = copyThenZip(src, tmp)) before.push_back(f->seconds), beforeDisk = f->tempDisk;
    if (auto f = zipInPlace(src, tmp)) after.push_back(f->seconds), afterDisk = f->tempDisk;
    std::filesystem::remove(theirs);
    if (auto t = timed([&] {
          std::string out;
          return runQuiet({"sh", "-c", "cd '" + src + "' && zip -q -9 -r '" + theirs + "' ."}, &out) == 0;
        }))
      zipR.push_back(*t);
  }
  // Clears the small files before the large one is made, so they take no space during the second
  // part and `src` starts empty again.
  std::filesystem::remove(theirs);
  std::filesystem::remove_all(src);
  const auto sb = summarize(before), sa = summarize(after), sz = summarize(zipR);
  e.r.line("## Artifact phase: many small files, and temporary disk");
  e.r.line();
  e.r.line(
      fmt::format("{} files of about 30 bytes in {} folders ({} of disk). The upload is left out: it is the "
                  "same in both. Temporary disk is what the phase holds at its end, its peak.",
                  files, files / 1000, mib(srcDisk)));
  e.r.line();
  e.r.line("| path | median time | temporary disk | this ÷ `zip -9 -r` (time) |");
  e.r.line("|---|---|---|---|");
  e.r.line(fmt::format("| before: copy every file, then zip the copy | {} | {} | {} |", summaryCell(sb),
                       mib(beforeDisk), formatRatio(sb.median, sz.median)));
  e.r.line(fmt::format("| now: zip in place (descriptor-relative walk) | {} | {} | {} |", summaryCell(sa),
                       mib(afterDisk), formatRatio(sa.median, sz.median)));
  e.r.line(fmt::format("| `zip -q -9 -r` of the same folder | {} | — | 1.00x |", summaryCell(sz)));
  e.r.line();
  // The quick run ends here, without the 2 GiB file.
  if (e.opt.quick) return;

  // One large file that does not compress: before, the copy and the archive
  // each took its size again.
  std::filesystem::create_directories(src);
  if (runQuiet({"sh", "-c", "head -c 2G /dev/urandom > '" + src + "/random.bin'"}) != 0) return;
  // While this runs, the source, its copy and the archive lie side by side, about 6 GiB in the
  // work folder. copyThenZip clears its part before returning, so zipInPlace starts without it.
  const auto big0 = copyThenZip(src, tmp);
  const auto big1 = zipInPlace(src, tmp);
  std::filesystem::remove_all(src);
  if (!big0 || !big1) return;
  e.r.line(fmt::format(
      "- One 2 GiB random file: before {} and {} of temporary disk (the copy and the archive); "
      "now {} and {} (the archive only).",
      formatSeconds(big0->seconds), mib(big0->tempDisk), formatSeconds(big1->seconds), mib(big1->tempDisk)));
  e.r.line();
}

// Reads the arguments from left to right, so a repeated option keeps its last value, except that
// `-only` adds to the set.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves the loop past it. At the end of the line it gives an
    // empty string, which for `-ombrel` and `-out` is caught by the check below.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-ombrel") o.ombrel = next();
    else if (a == "-out") o.out = next();
    else if (a == "-work") o.work = next();
    else if (a == "-quick") o.quick = true;
    else if (a == "-only") {
      std::stringstream ss(next());
      // "zip,stop" puts two names into the set. They are not checked against the sections here.
      for (std::string s; std::getline(ss, s, ',');) o.only.insert(s);
    } else {
      std::fprintf(stderr, "usage: ombrel-bench-macro -ombrel PATH -out FILE [-work DIR] [-quick] [-only a,b]\n");
      std::exit(2);
    }
  }
  // Both are needed before any work starts: one is the program to measure, the other the place for
  // the report.
  if (o.ombrel.empty() || o.out.empty()) {
    std::fprintf(stderr, "ombrel-bench-macro: -ombrel and -out are required\n");
    std::exit(2);
  }
  return o;
}

// The per-task time under gVisor beside the engine's default runtime: each
// runtime's runner interleaved with `docker run` on that runtime.
void sectionRuntime(Env& e) {
  const int n = e.opt.quick ? 6 : 20;
  e.r.note(fmt::format("runtimes: {} trivial tasks per runtime, each beside a docker run on it", n));
  // One table row: the same task through the runner and through `docker run`, both on the runtime
  // in `name`.
  struct Row {
    std::string name;
    Summary runner, cli;
  };
  std::vector<Row> rows;
  for (const std::string runtime : {"", "runsc"}) {
    // The runtime is a setting of the whole runner, so each one gets its own process. If the
    // runner cannot start, the section ends without a table.
    auto lr = startRunner(e, {.url = e.h.directURL(), .concurrency = 1, .runtime = runtime});
    if (!lr) return;
    runnerTask(e.h, "exit 0");  // warm-up
    std::vector<double> runner, cli;
    // The baseline uses the same runtime, so the ratio shows the runner's share and not the cost
    // of the runtime.
    const auto cliArgs = dockerRunArgs("exit 0", runtime);
    for (int i = 0; i < n; ++i) {
      if (auto t = runnerTask(e.h, "exit 0")) runner.push_back(*t);
      if (auto t = timed([&] { return runQuiet(cliArgs) == 0; })) cli.push_back(*t);
    }
    lr->proc->stop();
    rows.push_back({runtime.empty() ? "runc (the engine's default)" : runtime, summarize(runner), summarize(cli)});
  }
  tableHead(e.r, "Per-task time by runtime (trivial task, `exit 0` in busybox)",
            "| runtime | runner: assignment → final status | `docker run` on the same runtime | runner ÷ docker run |");
  for (const auto& row : rows) {
    e.r.line(fmt::format("| {} | {} | {} | {} |", row.name, summaryCell(row.runner), summaryCell(row.cli),
                         formatRatio(row.runner.median, row.cli.median)));
  }
  e.r.line();
  if (rows.size() == 2) {
    // The difference of the two runner medians: 150 ms on the default and 400 ms on the other give
    // 250 ms added.
    e.r.line(fmt::format("- gVisor adds {} per task through the runner ({} of the default runtime's time).",
                         formatSeconds(rows[1].runner.median - rows[0].runner.median),
                         formatRatio(rows[1].runner.median, rows[0].runner.median)));
    e.r.line();
  }
}

// CPU time of the engine's processes (dockerd, containerd and the shims), read
// from /proc every 10 ms while a step runs. A shim that ends between two looks loses what it spent since the
// last one.
class EngineCpu {
 public:
  EngineCpu() {
    // The first look runs before the thread exists and records what the engine has already spent,
    // so that only what comes after counts.
    look(true);
    sampler_ = std::thread([this] {
      while (!done_) {
        std::this_thread::sleep_for(10ms);
        look(false);
      }
    });
  }
  ~EngineCpu() { stop(); }
  // The sampler thread holds `this`, so a copy would leave it working on the wrong object.
  EngineCpu(const EngineCpu&) = delete;
  EngineCpu& operator=(const EngineCpu&) = delete;

  // The seconds spent since the start.
  double stop() {
    // The thread is joinable only until the first stop, so a second call, such as the
    // destructor's, skips this and returns the same sum.
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
      // Runs after the join, so `seen_` is still touched by one thread at a time and needs no
      // lock. It picks up what was spent since the sampler's last look.
      look(false);
    }
    double sum = 0;
    for (const auto& [pid, span] : seen_) sum += span.second - span.first;
    return sum;
  }

 private:
  void look(bool start) {
    // Linux keeps at most 15 characters of a process's name in comm. "containerd-shim" has exactly
    // 15, so it also matches shims whose program name goes on after that.
    static const std::set<std::string> kNames = {"dockerd", "containerd", "containerd-shim"};
    // /proc/PID/stat counts in clock ticks; with 100 ticks per second one tick is 10 ms, the
    // finest step this reading can show.
    static const double kTick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      // /proc also holds entries that are not processes; only names made of digits are process
      // IDs.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm;
      std::getline(std::ifstream(entry.path() / "comm"), comm);
      if (!kNames.contains(comm)) continue;
      std::string stat;
      std::getline(std::ifstream(entry.path() / "stat"), stat);
      // Fields after the command's closing parenthesis; utime is the 14th of the line.
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
      if (fields.size() < 15) continue;
      double ticks = 0;
      // utime and stime: a shim's children's times (cutime, cstime) hold the
      // task's own program, which it reaps, and the runc calls, one set per task.
      for (int i = 11; i <= 12; ++i) ticks += std::stod(fields[i]);
      const double seconds = ticks / kTick;
      // A process found by the first look starts from its present total; one that appears later
      // starts from 0, so its whole life counts. An engine daemon going from 100.0 s to 100.4 s
      // adds 0.4 s, and a new shim at 0.03 s adds 0.03 s.
      auto [it, fresh] = seen_.try_emplace(pid, start ? seconds : 0.0, seconds);
      if (!fresh) it->second.second = std::max(it->second.second, seconds);
    }
  }

  std::map<std::string, std::pair<double, double>> seen_;  // pid -> (at the start, last seen)
  // Atomic because stop sets it on the caller's thread while the sampler reads it in its loop.
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// What the host spends on each MiB of a task's output: the runner and the
// engine (cold, and warm through the sandbox's channel) against the docker
// client and the engine for `docker run`. The same task at two sizes, so that
// what a task costs whatever its output (its container, a sandbox's
// refill) drops out of the difference.
void sectionOutputCost(Env& e) {
  const int n = e.opt.quick ? 1 : 3;
  constexpr std::uint64_t kSmall = 8ULL << 20;
  constexpr std::uint64_t kLarge = 64ULL << 20;
  e.r.note(fmt::format("output cost: host CPU for 8 and 64 MiB of output, {} runs each", n));
  const std::map<std::string, std::string> vars = {{"CODE_LANGUAGE", "bash"}};
  // One way of running the task, with its samples. An empty `warm` means a runner without a pool
  // of sandboxes.
  struct Path {
    std::string name, warm;
    std::vector<double> cpu[2], engine[2];  // by size: small, large; own + engine, engine alone
  };
  // `docker run` has to stay last: its cost is taken with `paths.back()` as the divisor for all
  // rows. The names matter as well, since a leading "`docker" selects the client instead of a
  // runner.
  std::vector<Path> paths = {{"runner, cold", "", {}}, {"runner, warm", "bash=1", {}}, {"`docker run`", "", {}}};
  for (int i = 0; i < n; ++i) {
    for (auto& path : paths) {
      const bool cli = path.name.starts_with("`docker");
      std::optional<LiveRunner> lr;
      if (!cli) {
        lr = startRunner(e, {.url = e.h.directURL(), .concurrency = 1, .warmContainers = path.warm});
        if (!lr) return;
        runnerTask(e.h, "exit 0", nullptr, vars);  // warm-up; a warm runner's pool refills
        // Gives the clean-up of the warm-up task and the refill of the pool time to end, so they
        // do not fall into the first measured size.
        std::this_thread::sleep_for(2s);
      }
      for (int size = 0; size < 2; ++size) {
        const std::string script = streamScript(size == 0 ? kSmall : kLarge);
        // Created just before the task, so its first look is the starting point for this size
        // alone.
        EngineCpu engine;
        double own = 0;
        bool ok = false;
        if (cli) {
          ok = runQuiet(dockerRunArgs(script), nullptr, &own) == 0;
        } else {
          const double before = lr->proc->cpuSeconds();
          ok = runnerTask(e.h, script, nullptr, vars, 300s).has_value();
          // What follows the status (the removal, a sandbox's refill) is
          // counted whole at both sizes, so that it leaves the difference.
          std::this_thread::sleep_for(2s);
          own = lr->proc->cpuSeconds() - before;
        }
        // Stopped after the pause above, so the engine's work that follows the status is part of
        // the figure.
        const double engineSeconds = engine.stop();
        if (ok) {
          path.cpu[size].push_back(own + engineSeconds);
          path.engine[size].push_back(engineSeconds);
        }
      }
      if (lr) lr->proc->stop();
    }
  }
  tableHead(e.r, "Output cost: host CPU per MiB of output (64 MiB − 8 MiB, ÷ 56)",
            "| path | CPU per MiB: own + engine | of which the engine | ÷ `docker run` |");
  // The cost per MiB is the difference of the medians over 56 MiB. With 0.06 s for 8 MiB and 0.30
  // s for 64 MiB that is 0.24 s / 56, about 4.3 ms, and the cost that both sizes share cancels
  // out.
  const auto slope = [](const std::vector<double>(&bySize)[2]) {
    return (summarize(bySize[1]).median - summarize(bySize[0]).median) / (static_cast<double>(kLarge - kSmall) / kMiB);
  };
  const auto perMiB = [&](const Path& p) { return slope(p.cpu); };
  const double cliPerMiB = perMiB(paths.back());
  for (const auto& path : paths) {
    e.r.line(fmt::format("| {} | {} | {} | {} |", path.name, formatSeconds(perMiB(path)),
                         formatSeconds(slope(path.engine)), formatRatio(perMiB(path), cliPerMiB)));
  }
  e.r.line();
  e.r.line(
      "- Own: the runner's CPU clock, or the docker client's rusage. Engine: dockerd, containerd and the shims "
      "(their own time: what a shim reaps, the task's program and the runc calls, is left out), read from /proc "
      "every 10 ms, until 2 s after the status. The control server (in the bench) and the program itself are not "
      "counted; `docker run` writes to /dev/null.");
  e.r.line();
  for (const auto& path : paths) {
    if (path.name.starts_with("`docker")) continue;
    e.r.verdict(fmt::format("host CPU per MiB of output, {} ≤ 0.7x docker run", path.name),
                perMiB(path) <= 0.7 * cliPerMiB, formatRatio(perMiB(path), cliPerMiB));
  }
}

// The per-task time on Podman's Docker-compatible service beside dockerd's:
// one runner per engine, their tasks taken in turns. Skipped when Podman does
// not answer on its socket (scripts/start-podman).
void sectionEngines(Env& e) {
  constexpr const char* kPodmanSocket = "/run/podman/podman.sock";
  // With `-f` curl also fails on an HTTP error status, so only a service that answers the ping
  // properly counts as present.
  if (runQuiet({"curl", "-sf", "--unix-socket", kPodmanSocket, "http://podman/_ping"}) != 0) {
    e.r.note(fmt::format("engines: skipped, nothing answers on {}", kPodmanSocket));
    return;
  }
  // Four blocks of five make 20 tasks per engine. Short blocks in turns spread a slow spell of the
  // machine over both engines.
  const int blocks = 4, perBlock = e.opt.quick ? 2 : 5;
  e.r.note(fmt::format("engines: {} trivial tasks per engine, in {} blocks taken in turns", blocks * perBlock, blocks));
  // An empty address leaves the runner at its default engine. `times` runs parallel to this list
  // by index, and the first entry is the one the ratios are taken against.
  const std::vector<std::pair<std::string, std::string>> engines = {
      {"dockerd", ""}, {"Podman (`podman system service`)", fmt::format("unix://{}", kPodmanSocket)}};
  std::vector<std::vector<double>> times(engines.size());
  for (int block = 0; block < blocks; ++block) {
    for (std::size_t i = 0; i < engines.size(); ++i) {
      // One runner at a time, so that each task goes to the engine meant.
      auto lr = startRunner(e, {.url = e.h.directURL(), .concurrency = 1, .dockerHost = engines[i].second});
      if (!lr) return;
      runnerTask(e.h, "exit 0");  // warm-up: the first image inspect and connection
      for (int k = 0; k < perBlock; ++k)
        if (auto t = runnerTask(e.h, "exit 0")) times[i].push_back(*t);
      lr->proc->stop();
    }
  }
  tableHead(e.r, "Per-task time by engine (trivial task, `exit 0` in busybox)",
            "| engine | runner: assignment → final status | ÷ dockerd |");
  const Summary first = summarize(times[0]);
  for (std::size_t i = 0; i < engines.size(); ++i) {
    const Summary s = summarize(times[i]);
    e.r.line(fmt::format("| {} | {} | {} |", engines[i].first, summaryCell(s), formatRatio(s.median, first.median)));
  }
  e.r.line();
}

// Tasks that start in a sandbox made ahead of time, each beside a `docker
// run` of the same program; the pool refills while the `docker run` goes on.
void sectionWarm(Env& e) {
  const int n = e.opt.quick ? 6 : 20;
  e.r.note(fmt::format("warm starts: {} trivial tasks per row, each beside a docker run of the same program", n));
  // `code` goes to the runner and `cli` to the shell of the `docker run`, so both must describe
  // the same program. `goal` is the highest ratio to `docker run` that still meets the budget.
  struct Row {
    std::string name, runtime, language, code, cli, image;
    double goal;
    Summary runner, docker;
  };
  // The values are given by position, so a new field in Row has to be added to each entry at the
  // same place.
  std::vector<Row> rows = {
      {"bash `exit 0`, runc", "", "bash", "exit 0", "exit 0", kImage, 0.1, {}, {}},
      {"python `print(1)`, runc",
       "",
       "python",
       "print(1)",
       "python3 -c 'print(1)'",
       "ombrel-test/python:1",
       0.15,
       {},
       {}},
      {"bash `exit 0`, runsc", "runsc", "bash", "exit 0", "exit 0", kImage, 0.12, {}, {}},
  };
  for (auto& row : rows) {
    auto lr = startRunner(
        e, {.url = e.h.directURL(), .concurrency = 1, .runtime = row.runtime, .warmContainers = row.language + "=1"});
    if (!lr) return;
    const std::map<std::string, std::string> vars = {{"CODE_LANGUAGE", row.language}};
    std::vector<double> runner, cli;
    const auto cliArgs = dockerRunArgs(row.cli, row.runtime, row.image);
    for (int i = 0; i < n; ++i) {
      // Gives the pool its time to make the next sandbox, as an idle moment would.
      if (auto t = timed([&] { return runQuiet(cliArgs) == 0; })) cli.push_back(*t);
      if (auto t = runnerTask(e.h, row.code, nullptr, vars)) runner.push_back(*t);
    }
    lr->proc->stop();
    row.runner = summarize(runner);
    row.docker = summarize(cli);
  }
  tableHead(e.r, "Warm starts (a pool of one sandbox per language)",
            "| task | runner, warm: assignment → final status | `docker run` of the same | runner ÷ docker run |");
  for (const auto& row : rows) {
    e.r.line(fmt::format("| {} | {} | {} | {} |", row.name, summaryCell(row.runner), summaryCell(row.docker),
                         formatRatio(row.runner.median, row.docker.median)));
    // The count is tested as well, so a row without a single completed task cannot pass as a fast
    // one.
    e.r.verdict(fmt::format("warm {} ≤ {}x docker run", row.name, row.goal),
                row.runner.n > 0 && row.runner.median <= row.goal * row.docker.median,
                formatRatio(row.runner.median, row.docker.median));
  }
  e.r.line();

  // Back to back at concurrency 2, and the idle memory of the runner that
  // keeps the pool, each against the same runner without one.
  const int tasks = e.opt.quick ? 40 : 200;
  // Indexed by the bool `warm` below: element 0 is the runner without a pool, element 1 the one
  // with it.
  double rate[2] = {0, 0};
  long long idle[2] = {0, 0};
  for (const bool warm : {false, true}) {
    // This first runner only serves the idle reading, with a pool of four; the rate is then
    // measured on a second process with a pool of two.
    auto lr = startRunner(e, {.url = e.h.directURL(), .concurrency = 2, .warmContainers = warm ? "bash=4" : ""});
    if (!lr) return;
    // Time for the pool to fill and the process to settle.
    std::this_thread::sleep_for(10s);
    idle[warm] = lr->proc->statusBytes("VmRSS");
    lr->proc->stop();
    lr = startRunner(e, {.url = e.h.directURL(), .concurrency = 2, .warmContainers = warm ? "bash=2" : ""});
    if (!lr) return;
    std::this_thread::sleep_for(5s);
    // The rate stays 0 when feedTasks gives up. As an example, 200 tasks in 50 s are 4 tasks/s.
    if (auto t = feedTasks(e, 2, tasks)) rate[warm] = tasks / *t;
    lr->proc->stop();
  }
  e.r.line(
      fmt::format("- {} trivial tasks back to back at concurrency 2: {:.2f} tasks/s with a pool of 2, {:.2f} "
                  "without; ratio {}.",
                  tasks, rate[1], rate[0], formatRatio(rate[1], rate[0])));
  e.r.line(fmt::format("- Idle VmRSS of the runner: {:.1f} MiB with a pool of 4, {:.1f} MiB without.", mib(idle[1]),
                       mib(idle[0])));
  e.r.line();
  e.r.verdict("tasks/s at concurrency 2, pool of 2 ≥ 1.5x without", rate[1] >= 1.5 * rate[0],
              formatRatio(rate[1], rate[0]));
  // Allows 2,097,152 bytes more than the runner without a pool, for four sandboxes kept ready.
  e.r.verdict("idle RSS with a pool of 4 ≤ without + 2 MiB", idle[1] <= idle[0] + 2 * (1 << 20),
              fmt::format("+{:.1f} MiB", mib(idle[1] - idle[0])));
}

}  // namespace
}  // namespace ombrel::bench

int main(int argc, char** argv) {
  using namespace ombrel::bench;
  // Writing to a socket whose other end has closed then returns an error instead of ending the
  // whole benchmark by signal.
  signal(SIGPIPE, SIG_IGN);
  const Options opt = parseOptions(argc, argv);
  // The work folder is emptied here and removed at the end, so `-work` must not name a folder
  // whose content is to be kept, and the `-out` file must not lie in it.
  std::filesystem::remove_all(opt.work);
  std::filesystem::create_directories(opt.work);
  Harness h(opt.work);
  std::string error;
  if (!h.start(error)) {
    std::fprintf(stderr, "ombrel-bench-macro: %s\n", error.c_str());
    return 1;
  }
  Report r(opt.out);
  Env e{opt, h, r};
  // The sections run in this order, whatever the order after `-only`. "throughput" has to stay
  // before "memory", as it writes the heading for both.
  const std::vector<std::pair<std::string, void (*)(Env&)>> sections = {{"startup", sectionStartup},
                                                                        {"overhead", sectionOverhead},
                                                                        {"steps", sectionSteps},
                                                                        {"throughput", sectionThroughput},
                                                                        {"memory", sectionMemoryUpload},
                                                                        {"concurrency", sectionConcurrency},
                                                                        {"stop", sectionStop},
                                                                        {"zip", sectionZip},
                                                                        {"artifacts", sectionArtifacts},
                                                                        {"backlog", sectionBacklog},
                                                                        {"runtime", sectionRuntime},
                                                                        {"warm", sectionWarm},
                                                                        {"outputcost", sectionOutputCost},
                                                                        {"engines", sectionEngines}};
  for (const auto& [name, fn] : sections)
    if (opt.wants(name)) fn(e);
  // Comes after the loop, when the sections have added their verdicts, so the table of budgets
  // closes the report.
  r.verdicts();
  std::filesystem::remove_all(opt.work);
  // The exit status says that the run came to its end; missed budgets appear only in the report.
  return 0;
}
