// A warm sandbox's way to its program without the engine on the task's path.
// The sandbox's only process is a shell, running as the program's user, that
// first writes its own start environment into a FIFO of a folder the runner
// made and mounted read-only into the container, then waits to open two more:
// the runner's opening them is the go. The shell then
// runs the task's command with the task's environment, writes the exit code
// into a third FIFO and ends, and the container ends with it as a cold
// stage's does, taking along whatever the program left running. The output's
// end is the FIFOs' end, which the runner sees at once; the engine reports a
// container's end only some 100 ms later.
//
// The host must pass FIFOs through the mount, as runc does and gVisor does not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/event.h"
#include "common/base/unique_fd.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

// Where the channel's folder is mounted in the sandbox.
inline constexpr std::string_view kChannelMount = "/run/ombrel";
// The waiting process's program (its argv[0]).
inline constexpr std::string_view kChannelShell = "sh";

// Makes the folder `dir` (mode 0755, so that the program's user can pass it)
// with its FIFOs, which every user can write and only the runner can read.
Status makeChannel(const std::string& dir);

// The command of a sandbox's main process that waits on the channel mounted
// at `mount`.
std::vector<std::string> channelWaitCommand(std::string_view mount = kChannelMount);

// A channel whose program has been started.
class TaskChannel {
 public:
  // Writes the task into `dir`, `command` run with `env` alone, then opens
  // the FIFOs: the program starts.
  static Result<TaskChannel> start(const std::string& dir, const std::vector<std::string>& env,
                                   const std::vector<std::string>& command);

  // The program's output, stdout and stderr apart, until every process of
  // the container has closed it: once the container has ended.
  const std::shared_ptr<ContainerOutput>& output() const { return output_; }
  // The program's exit code as the waiting shell wrote it; nullopt when it
  // wrote none (it was killed: a stop, the memory limit). Read after the
  // output's end.
  std::optional<std::int64_t> exitCode() const;

 private:
  TaskChannel(std::shared_ptr<ContainerOutput> output, UniqueFd status)
      : output_(std::move(output)), status_(std::move(status)) {}
  std::shared_ptr<ContainerOutput> output_;
  UniqueFd status_;
};

// What the waiting shell runs: `command`, with the output FIFOs as its stdout
// and stderr and the environment `env` alone, set by env(1), so that what the shell itself adds to its own (SHLVL, PWD)
// never reaches the program, and every name a task may set does as it is.
std::string channelTask(const std::vector<std::string>& env, const std::vector<std::string>& command);

// The environment the waiting shell of the channel in `dir` was started
// with, as the engine composed it from the image and the container: the shell
// writes it first, before it waits for the go. Nullopt when nothing came
// within `patience` (an image without cat, or FIFOs that do not pass).
std::optional<std::vector<std::string>> startEnvironment(const std::string& dir, Clock::duration patience);

// The exit code in what the status FIFO held: its last line, a number from 0
// to 255. The program can write there too, but it chooses its exit code anyway.
std::optional<std::int64_t> channelExitCode(std::string_view written);

}  // namespace ombrel
