// How a container's output reaches the task: the output of an attach or an
// exec comes with its two streams apart; each piece takes its share of the
// task's output cap, and what is kept goes to the task's callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/context.h"
#include "common/base/event.h"
#include "common/runner/executor.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/output_cap.h"

namespace ombrel {

// The sink that hands each piece to `cb`, stdout or stderr by its side, after
// the cap's share; the piece that crosses the cap is cut there and the cap's
// notice follows it on stderr. `cb` and `cap` may be null.
ContainerOutput::Sink cappedOutput(const std::shared_ptr<const LogCallback>& cb, std::shared_ptr<OutputCap> cap);

// Reads `conn` to its end (or its close) through `sink`, adding the bytes read
// to `progress` so that a slow stream can be told from a stalled one. An
// exception stops the forwarding with a log line; none leaves.
void forwardOutput(ContainerOutput& conn, const ContainerOutput::Sink& sink, std::atomic<std::uint64_t>& progress);

// How long the engine may send nothing, once the program has ended, before
// its output stream is given up. The engine ends the stream once it has
// copied the last byte, and a busy host can pause it for seconds; a stream
// that stays silent this long is held open by something else.
inline constexpr Clock::duration kOutputSilenceBound = std::chrono::seconds(30);

// Waits, once the program has ended, until `outputDone` (the stream's end) is
// raised. Gives up only when `ctx` ends or no byte came for `silence`; true
// when the stream ended.
bool awaitOutputEnd(const Context& ctx, const Event& outputDone, const std::atomic<std::uint64_t>& progress,
                    Clock::duration silence);

// The last line of the task's stderr when the stream was given up at the silence bound.
std::string outputCutNotice(Clock::duration silence);

}  // namespace ombrel
