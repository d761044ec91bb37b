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

namespace ombrel {

// Called with the program's exit code as soon as the engine has it, before
// the rest of its output is drained, and whether the output has ended: when
// it has not, something the program left running holds it open.
using ExecExitHook = std::function<void(std::int64_t code, bool outputEnded)>;

// The exec's exit code, or an error: "docker exec failed: ..." or the
// context's own error once it has ended. An ended context does not end the
// program: the caller ends it by stopping the container. Processes the program
// left behind are not waited for: the output they still write after its exit
// (past a short drain) is dropped, unless `onExit` ends them. The function's
// thread has ended when it returns.
Result<std::int64_t> runExec(const std::shared_ptr<ContainerEngine>& engine, const Context& ctx,
                             std::string_view containerId, const ExecConfig& config,
                             std::shared_ptr<OutputCap> cap /* null: no cap */,
                             const LogCallback& cb /* may be empty */, const ExecExitHook& onExit /* may be empty */);

}  // namespace ombrel
