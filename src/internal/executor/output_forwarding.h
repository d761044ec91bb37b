// How a container's output reaches the task: the output of an attach or an
// exec comes with its two streams apart; each piece takes its share of the
// task's output cap, and what is kept goes to the task's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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

}  // namespace ombrel
