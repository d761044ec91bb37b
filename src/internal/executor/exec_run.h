// A program run in a container that is already running, through an exec: its
// output goes to the task's callback through the task's output cap, as a
// stage's does, and its exit code comes from the engine's record of the exec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/runner/executor.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/output_cap.h"
#include "internal/executor/output_forwarding.h"

namespace ombrel {

// Called with the program's exit code as soon as the engine has it, before
// the rest of its output is drained, and whether the output has ended: when
// it has not, something the program left running holds it open.
using ExecExitHook = std::function<void(std::int64_t code, bool outputEnded)>;

// The exec's exit code, or an error: "docker exec failed: ..." or the
// context's own error once it has ended. An ended context does not end the
// program: the caller ends it by stopping the container. After the exit the
// output is read until it ends; processes the program left behind and that
// hold it open are for `onExit` to end. Should no byte come for
// `outputSilence`, the stream is given up and the task's stderr ends with
// outputCutNotice. The function's thread has ended when it returns. `config`
// is moved into the engine's request: an environment may be megabytes.
Result<std::int64_t> runExec(const std::shared_ptr<ContainerEngine>& engine, const Context& ctx,
                             std::string_view containerId, ExecConfig config,
                             std::shared_ptr<OutputCap> cap /* null: no cap */,
                             const LogCallback& cb /* may be empty */, const ExecExitHook& onExit /* may be empty */,
                             Clock::duration outputSilence = kOutputSilenceBound);

}  // namespace ombrel
