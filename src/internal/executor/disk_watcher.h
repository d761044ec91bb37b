// Watches the disk a running program fills, its workspace and its
// container's writable layer, and stops the container (no grace) once they
// pass the disk cap by more than the file system's own overhead, or hold more
// files than the files cap. The watcher cannot be outrun: a measure that fails
// or takes longer than a bound counts as past the cap, the pause between
// measures has a ceiling, and a walk stops as soon as it is past a cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/base/context.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

struct DiskCaps {
  std::int64_t bytes = 0;  // 0: none
  std::int64_t files = 0;  // files and directories the task makes; 0: none
};

// The files cap that goes with a disk cap: `fileLimit` when set (> 0), else
// one file per 4 KiB of `diskBytes`; 0 when neither is set.
std::int64_t filesCap(std::int64_t diskBytes, std::int64_t fileLimit);

// How the writable layer of a container of `engine` can be measured: "host"
// when the engine keeps layers as overlay upper directories this process can
// read, "engine" (its SizeRw, which counts no files) otherwise. For the
// start-up line; the watcher decides per container, falling back likewise.
std::string layerMeasureMode(ContainerEngine& engine);

class DiskWatcher {
 public:
  // Which cap the watcher stopped the container for.
  enum class Kill { None, Disk, Files };

  // Watches nothing when both caps are 0.
  DiskWatcher(std::shared_ptr<ContainerEngine> engine, std::string id, std::string workspace, DiskCaps caps);
  // Ends the watch.
  ~DiskWatcher();
  DiskWatcher(const DiskWatcher&) = delete;
  DiskWatcher& operator=(const DiskWatcher&) = delete;

  // Once, before end().
  void start();
  // Ends the pause and the measure in progress, and joins; safe to call twice.
  void end();
  // Whether, and for which cap, the watcher stopped the container.
  bool killed() const { return kill_.load() != Kill::None; }
  Kill kill() const { return kill_.load(); }

 private:
  struct Measure {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    bool known = true;  // false: failed or out of time, which counts as past the cap
    std::string why;    // when not known
  };
  Measure measure(const Context& ctx, const std::string& upperDir) const;
  Kill judge(const Measure& m) const;

  const std::shared_ptr<ContainerEngine> engine_;
  const std::string id_;
  const std::string workspace_;
  const DiskCaps caps_;
  std::atomic<Kill> kill_{Kill::None};
  const std::pair<Context, CancelFunc> end_ = Context::withCancel(Context::background());
  std::thread thread_;
};

}  // namespace ombrel
