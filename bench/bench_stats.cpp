#include "bench_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace ombrel::bench {

namespace {

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto idx = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.n = samples.size();
  // The median of an even count is the mean of the middle two.
  const std::size_t mid = s.n / 2;
  s.median = s.n % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  s.p10 = percentile(samples, 0.1);
  s.p90 = percentile(samples, 0.9);
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

std::string formatSeconds(double s) {
  if (s < 1e-3) return fmt::format("{:.1f} µs", s * 1e6);
  if (s < 1) return fmt::format("{:.1f} ms", s * 1e3);
  return fmt::format("{:.2f} s", s);
}

std::string formatRatio(double value, double baseline) {
  if (baseline <= 0) return "n/a";
  return fmt::format("{:.2f}x", value / baseline);
}

double spreadPercent(const Summary& s) { return s.median > 0 ? (s.p90 - s.p10) / s.median * 100 : 0; }

MachineLoad machineLoad() {
  MachineLoad m;
  double loads[3] = {};
  if (getloadavg(loads, 3) > 0) m.load1 = loads[0];
  m.cpus = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  return m;
}

}  // namespace ombrel::bench
