// Small statistics and text helpers shared by the benchmark drivers: medians of
// interleaved samples, ratios against a baseline and the machine's noise.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ombrel::bench {

using Clock = std::chrono::steady_clock;

// Seconds between two points, as a double.
double secondsBetween(Clock::time_point from, Clock::time_point to);

struct Summary {
  std::size_t n = 0;
  double median = 0, p10 = 0, p90 = 0, min = 0, max = 0;
};
Summary summarize(std::vector<double> samples);

// "12.3 ms" / "1.23 s" for seconds.
std::string formatSeconds(double s);
// "1.23x"; "n/a" when the baseline is not positive.
std::string formatRatio(double value, double baseline);
// Relative spread of the samples, (p90 - p10) / median, in percent.
double spreadPercent(const Summary& s);

// One-minute load average and the number of CPUs online, for the noise note.
struct MachineLoad {
  double load1 = 0;
  int cpus = 1;
};
MachineLoad machineLoad();

}  // namespace ombrel::bench
