#include "internal/executor/stage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "common/base/logger.h"
#include "common/base/text.h"
#include "common/base/thread_tally.h"
#include "common/base/uuid.h"
#include "internal/executor/output_forwarding.h"
#include "internal/executor/process_limits.h"
#include "internal/executor/workspace.h"

namespace ombrel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNamePrefix = "solvarin-code-";
constexpr std::string_view kDepsSuffix = "-deps";
constexpr int kCancelGraceSeconds = 10;
constexpr int kCleanupGraceSeconds = 5;
// After the removal the engine ends the stream; this bounds the wait when it does not.
constexpr auto kStreamEndAfterRemoval = 2s;
// With a disk cap, the shell and what it starts ignore SIGXFSZ, so that a
// write past the per-file cap fails with EFBIG inside the program instead of
// killing it.
constexpr std::string_view kIgnoreFileSizeSignal = "trap '' XFSZ; ";

std::int64_t nanoCPUs(double cpus) {
  double n = std::trunc(cpus * 1e9);
  if (!(n > 0)) return 0;  // also NaN: no CPU limit rather than undefined behaviour
  if (n >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(n);
}

// Every container of a stage goes with its volumes, running or not.
constexpr RemoveOptions kRemoveAll{.force = true, .removeVolumes = true};

std::optional<std::string> canonicalUUID(std::string_view s) {
  auto u = parseUUID(s);
  if (!u) return std::nullopt;
  return formatUUID(*u);
}

// One stage past its create: owns the container and the stage's threads (the
// forwarder, and a stopper when the task ends first). Its destructor is the
// way out of every path: clean-up, joins.
class StageRun {
 public:
  StageRun(std::shared_ptr<ContainerEngine> engine, std::string id, const LogCallback& cb,
           std::shared_ptr<OutputCap> cap, Clock::duration outputSilence)
      : engine_(std::move(engine)),
        id_(std::move(id)),
        cb_(std::make_shared<const LogCallback>(cb)),
        cap_(std::move(cap)),
        outputSilence_(outputSilence) {}
  // Hands the container, under `name`, to `removals` once its exit was seen;
  // call before run.
  void removeLater(std::shared_ptr<Removals> removals, std::string name) {
    removals_ = std::move(removals);
    name_ = std::move(name);
  }
  // Measures `workspace` plus the container's layer against `caps` while the
  // stage runs; call before run.
  void watchDisk(std::string workspace, DiskCaps caps) { disk_.emplace(engine_, id_, std::move(workspace), caps); }
  StageRun(const StageRun&) = delete;
  StageRun& operator=(const StageRun&) = delete;
  ~StageRun();

  Result<std::int64_t> run(const Context& ctx);
  // Set by run when the container exited non-zero and the engine reports a memory kill.
  bool memoryKilled() const { return memoryKilled_; }
  // Whether, and for which cap, the disk watcher stopped the container.
  DiskWatcher::Kill diskKill() const { return disk_ ? disk_->kill() : DiskWatcher::Kill::None; }
  // Whether the output stream was given up at the silence bound.
  bool outputCut() const { return outputCut_; }

 private:
  void startWatcher(const Context& ctx);
  void startForwarder();
  Result<std::int64_t> awaitExit(const Context& ctx);

  const std::shared_ptr<ContainerEngine> engine_;
  const std::string id_;
  const std::shared_ptr<const LogCallback> cb_;
  const std::shared_ptr<OutputCap> cap_;  // may be null
  const Clock::duration outputSilence_;
  std::shared_ptr<Removals> removals_;  // may be null
  std::string name_;
  bool memoryKilled_ = false;
  bool outputCut_ = false;
  const std::shared_ptr<Event> outputDone_ = std::make_shared<Event>();
  // Bytes the forwarder has read, so that a slow stream is told from a stalled one.
  const std::shared_ptr<std::atomic<std::uint64_t>> progress_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ContainerOutput> conn_;
  bool exited_ = false;  // the engine reported the container's exit
  // Starts watcher_ when the task ends before the stage; dropped first on the
  // way out, after which watcher_ no longer changes.
  std::optional<EventCallback> onTaskEnd_;
  std::thread watcher_;
  std::thread forwarder_;
  std::optional<DiskWatcher> disk_;
};

Result<std::int64_t> StageRun::run(const Context& ctx) {
  // Attached before the start and without the log replay: an attach to a
  // running container joins the replay and the live stream with a gap or an
  // overlap, losing or doubling output. Before the start nothing is missed.
  auto conn = engine_->attachOutput(ctx, id_);
  if (!conn) return fail(Error::wrap("docker attach failed: ", conn.error()));
  conn_ = std::move(*conn);
  if (auto st = engine_->containerStart(ctx, id_); !st) return fail(Error::wrap("docker start failed: ", st.error()));
  startWatcher(ctx);
  startForwarder();
  if (disk_) disk_->start();
  return awaitExit(ctx);
}

void StageRun::startWatcher(const Context& ctx) {
  // A thread only when the task ends first, since the stop may take a while and
  // the callback runs on whichever thread ended the task; most stages end on
  // their own and never start one.
  onTaskEnd_.emplace(ctx.done(), [this] {
    // Bounded by the client; the clean-up follows anyway.
    auto stop = [this] { (void)engine_->containerStop(Context::background(), id_, kCancelGraceSeconds); };
    try {
      watcher_ = std::thread([stop] {
        const ThreadTally counted;
        stop();
      });
    } catch (const std::system_error&) {
      stop();  // no thread to be had: the ender waits instead
    }
  });
}

void StageRun::startForwarder() {
  // Shares what it touches, so nothing it uses can go away under it.
  forwarder_ =
      std::thread([conn = conn_, sink = cappedOutput(cb_, cap_), outputDone = outputDone_, progress = progress_] {
        const ThreadTally counted;
        forwardOutput(*conn, sink, *progress);
        outputDone->set();
      });
}

Result<std::int64_t> StageRun::awaitExit(const Context& ctx) {
  auto code = engine_->containerWait(ctx, id_);
  // Past the exit nothing more is written, and a late measure must not claim a kill.
  if (disk_) disk_->end();
  if (code) {
    exited_ = true;
    // The engine ends the stream once it has copied the last byte; a busy one
    // may pause on the way, so only a long silence or the task's end cut it.
    outputCut_ = !awaitOutputEnd(ctx, *outputDone_, *progress_, outputSilence_) && !ctx.isDone();
    conn_->close();
    if (ctx.isDone()) return fail(*ctx.err());
    // Only a failed stage is asked about: a success needs no explanation and
    // costs no extra engine call. Without an answer nothing is said.
    if (*code != 0) {
      if (auto exit = engine_->containerExit(ctx, id_)) memoryKilled_ = exit->oomKilled;
    }
    return *code;
  }
  if (ctx.isDone()) return fail(*ctx.err());
  Error e = code.error().message().empty() ? Error("unknown docker wait error") : code.error();
  return fail(Error::wrap("docker wait failed: ", e));
}

StageRun::~StageRun() {
  onTaskEnd_.reset();
  if (disk_) disk_->end();
  if (exited_ && removals_) {
    // The exit was seen and the output read to its end: nothing runs there
    // any more, so the removal can follow the task's status.
    if (watcher_.joinable()) watcher_.join();
    if (forwarder_.joinable()) {
      conn_->close();
      forwarder_.join();
    }
    removals_->add({.containerId = id_, .name = name_});
    return;
  }
  // Results are ignored: the container may already be stopped or gone. The
  // client bounds both, so a silent engine delays the way out but cannot stop it.
  // A container whose exit was seen has nothing left to stop.
  if (!exited_) (void)engine_->containerStop(Context::background(), id_, kCleanupGraceSeconds);
  (void)engine_->containerRemove(Context::background(), id_, kRemoveAll);
  if (watcher_.joinable()) watcher_.join();
  if (forwarder_.joinable()) {
    outputDone_->waitFor(kStreamEndAfterRemoval);
    conn_->close();
    forwarder_.join();
  }
}

}  // namespace

std::size_t callbackWriter::Write(std::string_view block) const {
  if (block.empty() || !cb || !*cb) return block.size();
  // The callback takes a string; one per thread, reused, spares an allocation
  // (and its page faults, for large frames) on every frame.
  thread_local std::string chunk;
  thread_local const std::string kNoArtifact;
  chunk.assign(block);
  (*cb)(chunk, stream, kNoArtifact);
  return block.size();
}

std::string containerName(std::string_view stageName) {
  if (auto id = canonicalUUID(stageName)) return std::string(kNamePrefix) + *id;
  if (stageName.ends_with(kDepsSuffix)) {
    if (auto id = canonicalUUID(stageName.substr(0, stageName.size() - kDepsSuffix.size()))) {
      return std::string(kNamePrefix) + *id + std::string(kDepsSuffix);
    }
  }
  std::string name(stageName);
  std::replace(name.begin(), name.end(), ' ', '-');
  return std::string(kNamePrefix) + name;
}

StageContainer stageContainer(const StageLimits& limits, const StageSpec& plan) {
  StageContainer c;
  c.config.Image = plan.image;
  c.config.Cmd = {"sh", "-lc", plan.command};
  c.host.Ulimits = processRlimits();
  if (limits.diskBytes > 0) {
    c.config.Cmd.back().insert(0, kIgnoreFileSizeSignal);
    c.host.Ulimits.push_back({.Name = "fsize", .Soft = limits.diskBytes, .Hard = limits.diskBytes});
  }
  c.config.WorkingDir = "/workspace";
  c.config.Env = plan.env;
  c.config.Tty = false;  // keeps stdout and stderr apart in the attach stream
  if (!isBlank(limits.user)) c.config.User = limits.user;
  c.config.Labels = {{std::string(kWorkspaceLabel), plan.workspace}};
  c.host.Binds = {plan.workspace + ":/workspace"};
  c.host.NetworkMode = plan.network;
  c.host.Runtime = plan.runtime;
  c.host.AutoRemove = false;
  // The output is read through the attach; a log copy would be the engine's
  // own unbounded file on the host, written at the task's pace.
  c.host.logType = "none";
  c.host.CapDrop = {"ALL"};
  c.host.SecurityOpt = {"no-new-privileges"};
  c.host.Memory = limits.memoryBytes;
  c.host.NanoCPUs = nanoCPUs(limits.cpus);
  c.host.PidsLimit = limits.pidsLimit;
  return c;
}

Result<std::int64_t> runStage(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                              const Context& ctx, StageSpec plan, const LogCallback& cb) {
  std::vector<std::string> env = std::move(plan.env);
  plan.env.clear();
  auto c = stageContainer(limits, plan);
  c.config.Env = std::move(env);
  const std::string name = containerName(plan.name);
  // A task ID run again: its earlier container may still wait for removal.
  if (plan.removals) plan.removals->freeName(name);
  // The create is let finish even when the task ends meanwhile: cut short, it
  // may still complete on the engine and leave a container nobody removes. The
  // client's own bound keeps a silent engine from holding it forever.
  auto id = engine->containerCreate(Context::background(), name, std::move(c.config), c.host);
  // Nothing was created, so there is nothing to clean up.
  if (!id) return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker create failed: ", id.error()));
  if (ctx.isDone()) {
    (void)engine->containerRemove(Context::background(), *id, kRemoveAll);
    return fail(*ctx.err());
  }
  logf("code-exec: stage={} container_id={} network={}", plan.name, *id, plan.network);
  bool memoryKilled = false;
  auto diskKill = DiskWatcher::Kill::None;
  bool outputCut = false;
  auto code = [&] {
    StageRun stage(engine, *id, cb, plan.outputCap, limits.outputSilence);
    if (plan.removals) stage.removeLater(plan.removals, name);
    stage.watchDisk(plan.workspace, {.bytes = limits.diskBytes, .files = limits.fileCount});
    auto exit = stage.run(ctx);
    memoryKilled = stage.memoryKilled();
    diskKill = stage.diskKill();
    outputCut = stage.outputCut();
    return exit;
  }();
  // Here the forwarder has ended, so the notices come after all the output.
  if (outputCut && cb) cb(outputCutNotice(limits.outputSilence), OutputStream::StderrNotice, std::string());
  if (memoryKilled && !plan.memoryKillNotice.empty() && cb)
    cb(plan.memoryKillNotice, OutputStream::StderrNotice, std::string());
  if (const std::string& notice = plan.killNotice(diskKill); !notice.empty() && cb)
    cb(notice, OutputStream::StderrNotice, std::string());
  return code;
}

}  // namespace ombrel
