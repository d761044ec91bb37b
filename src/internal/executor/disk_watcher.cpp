#include "internal/executor/disk_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/base/logger.h"
#include "common/base/paths.h"
#include "common/base/thread_tally.h"
#include "common/base/unique_fd.h"
#include "internal/executor/disk_usage.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// The shortest pause between measures; a measure that took long stretches the
// pause to this many times its length, so that the walks take at most a fifth
// of a core, but never beyond the ceiling, so that a task cannot buy itself
// long unwatched spells by making the measure slow.
constexpr auto kPollPause = 250ms;
constexpr int kPollDutyFactor = 4;
constexpr auto kPollPauseCeiling = 1s;
// A measure that takes longer than this counts as past the cap. A walk stops
// at the caps, so within them it takes a fraction of this (see the README).
constexpr auto kMeasureBound = 10s;
// A file filled up to the cap costs a little more than the cap: its extent
// blocks, the directories. That much past the cap (a fraction of it) is the
// file system's and does not stop the task.
constexpr std::int64_t kOverheadShare = 32;
constexpr std::int64_t kBytesPerFile = 4096;

bool readableDir(const std::string& path) {
  if (path.empty()) return false;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid();
}

std::int64_t remaining(std::int64_t cap, std::int64_t used) {
  if (cap <= 0) return 0;
  return std::max<std::int64_t>(1, cap - used);
}

}  // namespace

std::int64_t filesCap(std::int64_t diskBytes, std::int64_t fileLimit) {
  if (fileLimit > 0) return fileLimit;
  return diskBytes > 0 ? std::max<std::int64_t>(1, diskBytes / kBytesPerFile) : 0;
}

std::string layerMeasureMode(ContainerEngine& engine) {
  const auto store = engine.layerStore(Context::background());
  if (!store || !isOverlayDriver(store->driver) || store->rootDir.empty()) return "engine";
  return readableDir(joinPath(store->rootDir, store->driver)) ? "host" : "engine";
}

DiskWatcher::DiskWatcher(std::shared_ptr<ContainerEngine> engine, std::string id, std::string workspace, DiskCaps caps)
    : engine_(std::move(engine)), id_(std::move(id)), workspace_(std::move(workspace)), caps_(caps) {}

DiskWatcher::~DiskWatcher() { end(); }

// The workspace on the host, then the writable layer: walked on the host
// when its upper directory can be read, else as the engine sizes it (bytes
// only). The second walk gets what the first left of the caps.
DiskWatcher::Measure DiskWatcher::measure(const Context& ctx, const std::string& upperDir) const {
  const auto deadline = Clock::now() + kMeasureBound;
  const std::int64_t byteCap = caps_.bytes > 0 ? caps_.bytes + caps_.bytes / kOverheadShare : 0;
  const DiskUsage workspace =
      measureTree(ctx, workspace_, {.bytes = byteCap, .files = caps_.files, .deadline = deadline});
  if (!workspace.complete)
    return {.known = false, .why = "the workspace could not be measured whole (unreadable, too deep or out of time)"};
  Measure m{.bytes = workspace.bytes, .files = workspace.files};
  if (judge(m) != Kill::None) return m;
  if (!upperDir.empty()) {
    const DiskUsage layer = measureTree(
        ctx, upperDir,
        {.bytes = remaining(byteCap, m.bytes), .files = remaining(caps_.files, m.files), .deadline = deadline});
    // The engine removes the directory with the container; until then it is there.
    if (!layer.complete)
      return {.known = false, .why = "the layer could not be measured whole (unreadable, too deep or out of time)"};
    m.bytes += layer.bytes;
    m.files += layer.files;
    return m;
  }
  if (caps_.bytes <= 0) return m;
  const auto [bounded, cancel] = Context::withDeadline(ctx, deadline);
  const auto size = engine_->containerLayerSize(bounded, id_);
  cancel();
  if (!size) return {.known = false, .why = "the engine gave no size of the layer: " + size.error().message()};
  m.bytes += *size;
  return m;
}

DiskWatcher::Kill DiskWatcher::judge(const Measure& m) const {
  // What cannot be measured is past whichever cap there is.
  if (!m.known) return caps_.bytes > 0 ? Kill::Disk : Kill::Files;
  if (caps_.bytes > 0 && m.bytes > caps_.bytes + caps_.bytes / kOverheadShare) return Kill::Disk;
  if (caps_.files > 0 && m.files > caps_.files) return Kill::Files;
  return Kill::None;
}

void DiskWatcher::start() {
  if (caps_.bytes <= 0 && caps_.files <= 0) return;
  thread_ = std::thread([this] {
    const ThreadTally counted;
    const Context& ctx = end_.first;
    // Asked once: the directory stays the container's for its life. Where it
    // cannot be read, the engine's size is the fallback.
    std::string upperDir = engine_->containerUpperDir(ctx, id_).value_or(std::string());
    if (!readableDir(upperDir)) upperDir.clear();
    for (auto pause = Clock::duration(kPollPause); !ctx.sleepFor(pause);) {
      const auto began = Clock::now();
      const Measure m = measure(ctx, upperDir);
      // Past the exit a late measure must not claim a kill.
      if (ctx.isDone()) return;
      if (const Kill k = judge(m); k != Kill::None) {
        if (m.known)
          logf("code-exec: container_id={} stopped by the disk watcher: {} bytes, {} files", id_, m.bytes, m.files);
        else logf("code-exec: container_id={} stopped by the disk watcher: {}", id_, m.why);
        kill_ = k;
        (void)engine_->containerStop(ctx, id_, 0);
        return;
      }
      pause = std::clamp<Clock::duration>(kPollDutyFactor * (Clock::now() - began), kPollPause, kPollPauseCeiling);
    }
  });
}

void DiskWatcher::end() {
  end_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ombrel
