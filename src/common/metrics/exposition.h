// The metrics endpoint's answer in the Prometheus text exposition format
// (version 0.0.4): the runner's figures and the standard process_* ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/metrics/runner_stats.h"

namespace ombrel {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A figure that could not be read is left out of the answer.
struct ProcessFigures {
  std::optional<double> cpuSeconds;
  std::optional<std::int64_t> residentBytes;
  std::optional<std::int64_t> openFds;
  std::optional<double> startTime;  // seconds since the Unix epoch
};

// This process's figures, from the proc file system.
ProcessFigures readOwnProcessFigures();

std::string renderExposition(const RunnerStatsSnapshot& stats, const ProcessFigures& process, std::string_view version);

}  // namespace ombrel
