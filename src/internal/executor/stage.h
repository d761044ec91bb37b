// A stage: one shell command run in one fresh, locked-down container. The
// container's output goes to the task's log callback as it arrives, the
// container is stopped when the task's context ends, and it is always removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/runner/executor.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/disk_watcher.h"
#include "internal/executor/output_cap.h"
#include "internal/executor/output_forwarding.h"
#include "internal/executor/removals.h"

namespace ombrel {

struct StageLimits {
  std::string user;  // blank: the image's own user
  double cpus = 1;
  std::int64_t pidsLimit = 256;
  std::int64_t memoryBytes = 0;
  // Disk the task may fill: its workspace and the container's writable layer
  // (where /tmp lies) together; 0: no cap. Each file is capped there by the
  // kernel (EFBIG), and a watcher stops the container when the sum passes it.
  std::int64_t diskBytes = 0;
  // How long the engine may fall silent after the program's exit before its
  // output stream is given up (then the task's stderr says so).
  Clock::duration outputSilence = kOutputSilenceBound;
  // Files and directories the task may make there (filesCap); 0: no cap.
  std::int64_t fileCount = 0;
};

struct StageSpec {
  std::string name;  // stage name as used in logs: the task ID as received, or ID + "-deps"
  std::string image, command, network, workspace;
  std::string runtime;  // empty: the engine's default runtime
  std::vector<std::string> env;
  // Shared by the stages of one task; null: the output is not capped.
  std::shared_ptr<OutputCap> outputCap;
  // Goes to the stderr side after all the output when the container exited
  // non-zero and the engine says it killed it for its memory limit; empty: nothing.
  std::string memoryKillNotice;
  // Goes to the stderr side after all the output when the disk watcher stopped
  // the container; empty: nothing.
  std::string diskKillNotice;
  // Where a container whose exit was seen goes to be removed, after the
  // task's status; null: it is removed before runStage returns.
  std::shared_ptr<Removals> removals;
  // The same, when it stopped the container for the files cap.
  std::string filesKillNotice;

  // The notice for the watcher's kill; empty for none.
  const std::string& killNotice(DiskWatcher::Kill kill) const {
    static const std::string kNone;
    if (kill == DiskWatcher::Kill::Disk) return diskKillNotice;
    return kill == DiskWatcher::Kill::Files ? filesKillNotice : kNone;
  }
};

// The container's exit code, whatever it is, or an error: "docker create
// failed: ...", "docker start failed: ...", "docker attach failed: ...",
// "docker wait failed: ..." or the context's own error once it has ended.
// The stage's threads have ended when this returns, and the container is gone
// or, with `plan.removals`, handed to them. A container of the same name that
// the removals still hold is removed first. Past the output cap, frames are
// still read from the engine but dropped; the frame that crosses it is cut
// there and the cap's notice follows on stderr. The environment is moved
// into the create.
Result<std::int64_t> runStage(const std::shared_ptr<ContainerEngine>& engine, const StageLimits& limits,
                              const Context& ctx, StageSpec plan, const LogCallback& cb /* may be empty */);

// "solvarin-code-" and the stage name with spaces as hyphens; a task ID (with
// or without "-deps") is written in its canonical UUID form, since the engine
// refuses names with the braces or colons of the other forms.
std::string containerName(std::string_view stageName);

// The container create settings of a stage.
struct StageContainer {
  ContainerConfig config;
  HostConfig host;
};
StageContainer stageContainer(const StageLimits& limits, const StageSpec& plan);

// The sink of one output stream: hands each non-empty block to the callback.
struct callbackWriter {
  std::shared_ptr<const LogCallback> cb;  // may be empty or hold an empty callback
  OutputStream stream = OutputStream::Stdout;

  // Always takes the whole block, so that forwarding never stops for the callback.
  std::size_t Write(std::string_view block) const;
};

}  // namespace ombrel
